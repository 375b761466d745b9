// Driver pools of the device families and the model lists' test override.
#include "lumeko/server/DeviceKeywords.h"

#include <map>
#include <mutex>

#include "lumeko/framework/Trace.h"

namespace lumeko::server {

DriverPool::DriverPool(std::string family) : family_(std::move(family)) {}

void DriverPool::goOffline() {
    lumeko::framework::trace(family_ + " driver pool goOffline");
    // Clears the flag that DeviceKeywordProvider reads for its "online" keyword.
    online_ = false;
}

namespace {
// Guards overrides: familyModels and setFamilyModelsForTesting can run on different threads.
std::mutex overridesMutex;
std::map<std::string, std::vector<std::string>> overrides;
}  // namespace

std::vector<std::string> familyModels(const std::string& family, const std::vector<std::string>& defaults) {
    std::lock_guard lock(overridesMutex);
    auto it = overrides.find(family);
    // Returns a copy. An override replaces the defaults, even when the override list is empty.
    return it == overrides.end() ? defaults : it->second;
}

void setFamilyModelsForTesting(const std::string& family, std::vector<std::string> models) {
    std::lock_guard lock(overridesMutex);
    // A second call for the same family replaces the earlier list.
    overrides[family] = std::move(models);
}

}  // namespace lumeko::server
