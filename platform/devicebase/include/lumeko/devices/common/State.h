// Connection state of an amplifier driver; 5 is online.
#pragma once

#include <cstdint>

namespace lumeko::devices::common {

enum class State : std::int32_t {
    Offline = 0,
    Connecting = 1,
    Authenticating = 2,
    Synchronizing = 3,
    ReadingParameters = 4,
    Online = 5,
    Error = 6,
};

}  // namespace lumeko::devices::common
