// The JSON Patch that turns the state a front end last received into the current one.
#pragma once

#include <nlohmann/json.hpp>

namespace lumeko::services {

// previousResult null (nothing sent yet): one "replace" of the root with the whole result.
nlohmann::json changeSet(const nlohmann::json& previousResult, const nlohmann::json& currentResult);

}  // namespace lumeko::services
