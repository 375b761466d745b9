// A device found on the audio network: its full service name and model name.
#pragma once

#include <string>

#include "lumeko/devices/discovery/IDiscoveredDeviceInformation.h"

namespace lumeko::devices::discovery {

class ServiceInformation : public IDiscoveredDeviceInformation {
public:
    ServiceInformation(std::string fullservicename, std::string modelname, std::string deviceName);

    const std::string& fullservicename() const { return fullservicename_; }
    const std::string& modelname() const { return modelname_; }
    std::string getDeviceName() const override;

private:
    std::string fullservicename_;
    std::string modelname_;
    std::string deviceName_;
};

}  // namespace lumeko::devices::discovery
