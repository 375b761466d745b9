// Construction and shutdown of the backend's private state.
#include "Private.h"

namespace lumeko::services {

Private::Private() = default;

Private::~Private() = default;

nlohmann::json Private::deviceObjects() {
    std::lock_guard lock(deviceMutex);
    return nlohmann::json::array();
}

}  // namespace lumeko::services
