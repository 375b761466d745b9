// Change sets: nlohmann-json's diff from the root, or a full replacement.
#include "ChangeSet.h"

namespace lumeko::services {

nlohmann::json changeSet(const nlohmann::json& previousResult, const nlohmann::json& currentResult) {
    if (previousResult.is_null())
        return nlohmann::json::array({{{"op", "replace"}, {"path", ""}, {"value", currentResult}}});
    return nlohmann::json::diff(previousResult, currentResult);
}

}  // namespace lumeko::services
