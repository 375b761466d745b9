// One amplifier as the editor knows it: what the front end sees, which driver family
// talks to it, and the driver object itself once a command asks for it. The record
// owns its driver (shared with commands that are calling it right now).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

namespace lumeko::devices {
class LumekoDevice;
namespace common {
enum class State : std::int32_t;
}
}  // namespace lumeko::devices

namespace lumeko::services {

struct ModelInfo {
    std::int32_t channels;
    std::int32_t model;
    std::int32_t analogInputs;
    std::int32_t aesInputs;
    std::int32_t danteInputs;
};

// Audio-network model names (WZQ family, driverType 0) and mDNS "ampType" texts
// (Quintor family, driverType 1); each key also under "JL" + key.
extern const std::map<std::string, ModelInfo> networkModelTable;
extern const std::map<std::string, ModelInfo> mdnsModelTable;

// One device object of the change sets, built from a record's values.
struct DeviceObject {
    nlohmann::json value;
    // It holds a NaN, which never equals itself: a diff reports that value as changed every time.
    bool unequalToItself = false;
};
using DeviceObjectPtr = std::shared_ptr<const DeviceObject>;

struct DeviceInfo {
    QString deviceName;
    QString serviceName;
    std::int32_t channels = 0;
    std::int32_t driverType = 0;  // 0: WZQ family, 1: Quintor family
    std::int32_t model = 0;
    bool online = false;
    float progress = 0.0f;
    bool power = false;
    std::vector<bool> mute;
    std::vector<float> gainreductionPeak;
    std::vector<float> gainreductionRms;
    std::vector<float> gainreductionAmpGr;
    std::vector<std::vector<bool>> analogInputs;
    std::vector<std::vector<bool>> aesInputs;
    std::vector<std::vector<bool>> danteInputs;
    std::shared_ptr<devices::LumekoDevice> driver;
    std::uint64_t driverSerial = 0;  // names the driver's subscriptions; handlers find the record by it
    boost::signals2::connection stateConnection;
    boost::signals2::connection powerConnection;
    std::vector<boost::signals2::connection> muteConnections;
    std::vector<boost::signals2::connection> selectionConnections;
    boost::signals2::connection supermeterConnection;

    DeviceInfo() = default;
    DeviceInfo(DeviceInfo&& other) noexcept;
    DeviceInfo& operator=(DeviceInfo&&) = delete;
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;
    ~DeviceInfo();

    // A record of a discovered device: sizes every per-channel field from the table entry.
    static DeviceInfo fromModel(const ModelInfo& entry, QString deviceName, QString serviceName, std::int32_t driverType);

    // The record's driver, or a new one (not stored: the caller stores it once subscribed);
    // null for an unknown driverType. Refreshes power, mutes and inputs from it and clears the
    // setting-source selections. Caller holds the backend mutex. Driver errors pass through.
    std::shared_ptr<devices::LumekoDevice> createDriver();

    // Takes the driver offline, cuts its subscriptions and releases it; the record is offline
    // with no progress afterwards (also when goOffline throws, which then passes through).
    void destroyDriver();

    // Cuts every stored driver subscription.
    void disconnectAll();

    // Every writer of a value the device object shows calls this (under the backend mutex)
    // before it writes: the object is built again on the next request.
    void markChanged() { object_.reset(); }
    // The device object of the current values, kept until markChanged. Under the backend mutex.
    const DeviceObjectPtr& currentObject();
    // The kept object, or null (for tests).
    const DeviceObjectPtr& keptObject() const { return object_; }

private:
    DeviceObjectPtr object_;
};

// A driver's state report: only a change between online (5) and not online counts; it
// brings the progress, rounded to two decimals (halves away from zero).
void applyDeviceState(DeviceInfo& record, devices::common::State state, float progress);

// The device object of the change sets, built afresh (keys sorted, single-precision values widened).
nlohmann::json deviceObject(const DeviceInfo& record);

}  // namespace lumeko::services
