// What a discovery source knows of a device it reports.
#pragma once

#include <string>

namespace lumeko::devices::discovery {

class IDiscoveredDeviceInformation {
public:
    virtual ~IDiscoveredDeviceInformation() = default;
    // The device's own name (may be empty).
    virtual std::string getDeviceName() const = 0;
};

}  // namespace lumeko::devices::discovery
