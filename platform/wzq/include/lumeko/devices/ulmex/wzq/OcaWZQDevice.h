// The WZQ family's AES70 driver object: it receives the device's identity and the audio-network
// service that reaches it, and hooks the family into that service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace lumeko::devices::ulmex {
class UlmexService;
}

namespace lumeko::devices::ulmex::wzq {

class WZQLumekoDevice;

class OcaWZQDevice {
public:
    // Hooks the WZQ family into the service; call before the service starts. Repeating it is harmless.
    static void registerDeviceHooks(UlmexService& service);

    // Set-up, in this order: name, model number, service name, service.
    // Throws std::invalid_argument for an unknown model number, std::logic_error once the device is gone.
    void setDeviceName(const std::string& name);
    void setModel(std::uint8_t model);
    void setServiceName(const std::string& serviceName);
    void setUlmexService(UlmexService& service);

    std::uint8_t getModel() const;
    UlmexService* getUlmexService() const;

    explicit OcaWZQDevice(WZQLumekoDevice* owner);
    ~OcaWZQDevice();

private:
    friend class WZQLumekoDevice;
    void detach();
    WZQLumekoDevice& owner() const;  // under mutex_

    mutable std::mutex mutex_;
    WZQLumekoDevice* owner_;
    std::uint8_t model_ = 0;
    UlmexService* service_ = nullptr;
};

}  // namespace lumeko::devices::ulmex::wzq
