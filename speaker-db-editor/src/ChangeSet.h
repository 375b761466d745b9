// The JSON Patch that turns the state a front end last received into the current one.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceInfo.h"

namespace lumeko::services {

// What a front end last received, as the device objects of that moment. A device whose object
// is the one sent last time is unchanged, so only changed devices are compared: the patch is the
// one nlohmann-json's diff of the whole {"services": [...]} documents gives, operation for
// operation.
class ChangeSetState {
public:
    // Nothing sent yet (or forgotten): the next patch replaces the root with the whole result.
    bool isNull() const { return !sent_; }
    void reset() { sent_.reset(); }

    // The patch from the last sent state to `current`, which becomes the last sent state.
    nlohmann::json advance(std::vector<DeviceObjectPtr> current);

    // The objects last sent (null when nothing was), for tests.
    const std::vector<DeviceObjectPtr>* sent() const { return sent_ ? &*sent_ : nullptr; }

private:
    std::optional<std::vector<DeviceObjectPtr>> sent_;
};

// The current result {"services": [device object, ...]} of a list of device objects.
nlohmann::json resultDocument(const std::vector<DeviceObjectPtr>& objects);

}  // namespace lumeko::services
