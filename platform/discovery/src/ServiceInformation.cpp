// A device found on the audio network.
#include "lumeko/devices/discovery/ServiceInformation.h"

#include <utility>

namespace lumeko::devices::discovery {

// The strings are taken by value and moved into the members, so a caller passing temporaries
// causes no copy.
ServiceInformation::ServiceInformation(std::string fullservicename, std::string modelname, std::string deviceName)
    : fullservicename_(std::move(fullservicename)), modelname_(std::move(modelname)), deviceName_(std::move(deviceName))
{
}

std::string ServiceInformation::getDeviceName() const
{
    // Returns a copy, as the interface returns std::string by value. An empty name stays empty.
    return deviceName_;
}

}  // namespace lumeko::devices::discovery
