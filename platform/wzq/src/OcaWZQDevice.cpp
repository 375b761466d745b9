// Set-up of a WZQ device through its driver object; each step is logged like any driver call.
#include "lumeko/devices/ulmex/wzq/OcaWZQDevice.h"

#include <stdexcept>

#include "lumeko/devices/ulmex/UlmexService.h"
#include "lumeko/devices/ulmex/wzq/WZQLumekoDevice.h"

namespace lumeko::devices::ulmex::wzq {
namespace {

// A JSON text holding one string (the call log's argument list).
std::string jsonText(const std::string& s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

void OcaWZQDevice::registerDeviceHooks(UlmexService& service)
{
    service.registerDeviceHooks("wzq");
}

OcaWZQDevice::OcaWZQDevice(WZQLumekoDevice* owner) : owner_(owner) {}

OcaWZQDevice::~OcaWZQDevice() = default;

// Called from the WZQLumekoDevice destructor. Taking mutex_ makes it wait for a set-up call
// already running on another thread, and every later set-up call then throws from owner().
void OcaWZQDevice::detach()
{
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
}

WZQLumekoDevice& OcaWZQDevice::owner() const
{
    // Takes no lock itself: every caller already holds mutex_, which is not recursive.
    if (!owner_)
        throw std::logic_error("OcaWZQDevice: the device it belonged to is gone");
    return *owner_;
}

void OcaWZQDevice::setDeviceName(const std::string& name)
{
    std::lock_guard lock(mutex_);
    WZQLumekoDevice& device = owner();
    device.logCall("setDeviceName", "[" + jsonText(name) + "]");
    device.applyName(name);
}

void OcaWZQDevice::setModel(std::uint8_t model)
{
    std::lock_guard lock(mutex_);
    WZQLumekoDevice& device = owner();
    // Logged before the number is checked, so a refused model still leaves a log line. model_ and
    // the device's amplifier model change only after findModel succeeds, so a failing call keeps
    // the previous model.
    device.logCall("setModel", "[" + std::to_string(model) + "]");
    const AmplifierModel* info = WZQLumekoDevice::findModel(model);
    if (!info)
        throw std::invalid_argument("OcaWZQDevice::setModel: unknown model " + std::to_string(model));
    model_ = model;
    device.setAmplifierModel(*info);
}

void OcaWZQDevice::setServiceName(const std::string& serviceName)
{
    std::lock_guard lock(mutex_);
    WZQLumekoDevice& device = owner();
    device.applyPhysicalDeviceId(serviceName);  // first, so that the line names the new service
    device.logCall("setServiceName", "[" + jsonText(serviceName) + "]");
}

void OcaWZQDevice::setUlmexService(UlmexService& service)
{
    std::lock_guard lock(mutex_);
    WZQLumekoDevice& device = owner();
    // The service itself is not written to the log, so its argument list is empty.
    device.logCall("setUlmexService", "[]");
    service_ = &service;
}

std::uint8_t OcaWZQDevice::getModel() const
{
    std::lock_guard lock(mutex_);
    return model_;
}

UlmexService* OcaWZQDevice::getUlmexService() const
{
    std::lock_guard lock(mutex_);
    return service_;
}

}  // namespace lumeko::devices::ulmex::wzq
