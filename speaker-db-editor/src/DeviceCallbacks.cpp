// Driver change signals: each copies the new value from the driver into its record
// under the backend mutex (and so makes the record's device object be built again).
// A handler finds its record by the driver's serial, so a record that lost its
// driver, or left the list, is simply not updated. A driver keeps its serial and its
// handlers for as long as it stays in its record, so none of its reports is lost.
#include <algorithm>
#include <exception>
#include <vector>

#include <QDebug>

#include "Private.h"
#include "lumeko/devices/LumekoDevice.h"

namespace lumeko::services {

DeviceInfo* Private::recordWithDriver(std::uint64_t serial) {
    for (auto& record : devices)
        if (record->driver && record->driverSerial == serial) return record.get();
    return nullptr;
}

template <typename Body>
auto Private::deviceHandler(const char* name, std::uint64_t serial, Body body) {
    return [gate = gate_, self = this, name, serial, body](auto&&... args) {
        HandlerGate::Pass pass(*gate);
        if (!pass) return;
        try {
            std::lock_guard lock(self->deviceMutex);
            if (DeviceInfo* record = self->recordWithDriver(serial)) {
                record->markChanged();
                body(*record, *record->driver, args...);
            }
        } catch (const std::exception& e) {
            qWarning() << "Device update" << name << "failed:" << e.what();
        }
    };
}

void Private::addConnections(DeviceInfo& record, devices::LumekoDevice& driver, std::uint64_t serial) {
    record.stateConnection = driver.onDeviceStateChanged(deviceHandler(
        "state", serial, [](DeviceInfo& r, devices::LumekoDevice&, devices::common::State state, const std::string&,
                            float progress) { applyDeviceState(r, state, progress); }));
    record.powerConnection = driver.onIsPoweredChanged(deviceHandler(
        "power", serial, [](DeviceInfo& r, devices::LumekoDevice& d) { r.power = d.getIsPowered(); }));
    for (int channel = 0; channel < record.channels; ++channel) {
        record.muteConnections[static_cast<std::size_t>(channel)] = driver.onUserMuteChanged(
            channel, deviceHandler("mute", serial, [channel](DeviceInfo& r, devices::LumekoDevice& d) {
                if (channel < static_cast<int>(r.mute.size()))
                    r.mute[static_cast<std::size_t>(channel)] = d.getUserMute(channel);
            }));
    }
    record.supermeterConnection =
        driver.onSupermeterChanged(deviceHandler("gain reduction", serial, [](DeviceInfo& r, devices::LumekoDevice& d) {
            r.gainreductionPeak = d.getGainReductionPeak();
            r.gainreductionRms = d.getGainReductionRms();
            r.gainreductionAmpGr = d.getGainReductionAmp();
        }));
    for (int channel = 0; channel < record.channels; ++channel) {
        record.selectionConnections[static_cast<std::size_t>(channel)] = driver.onChannelSettingSourceSettingSelectionChanged(
            channel, deviceHandler("inputs", serial, [channel](DeviceInfo& r, devices::LumekoDevice& d) {
                const auto ch = static_cast<std::size_t>(channel);
                if (ch >= r.analogInputs.size()) return;
                r.analogInputs[ch] = d.getSelectedAnalogInputs(channel);
                r.aesInputs[ch] = d.getSelectedAesInputs(channel);
                r.danteInputs[ch] = d.getSelectedDanteInputs(channel);
            }));
    }
}

namespace {

// Every stored subscription of a record (connection objects are handles).
std::vector<boost::signals2::connection> connectionsOf(const DeviceInfo& record) {
    std::vector<boost::signals2::connection> all{record.stateConnection, record.powerConnection,
                                                 record.supermeterConnection};
    all.insert(all.end(), record.muteConnections.begin(), record.muteConnections.end());
    all.insert(all.end(), record.selectionConnections.begin(), record.selectionConnections.end());
    return all;
}

bool fullySubscribed(const DeviceInfo& record) {
    const auto all = connectionsOf(record);
    return std::all_of(all.begin(), all.end(), [](const auto& c) { return c.connected(); });
}

}  // namespace

std::shared_ptr<devices::LumekoDevice> Private::attachDriver(DeviceInfo& record) {
    auto driver = record.createDriver();
    if (!driver) return nullptr;
    const bool sameDriver = record.driver == driver && record.driverSerial != 0;
    // The driver the record already has stays subscribed as it is: a report of it that is on its
    // way (a handler waiting for the mutex) still finds the record by the serial, and no report
    // can slip between old handlers going and new ones coming.
    if (sameDriver && fullySubscribed(record)) return driver;
    const std::uint64_t serial = sameDriver ? record.driverSerial : nextDriverSerial_++;
    // A second subscription replaces the first instead of doubling every handler; the new
    // handlers are in place before the old ones go.
    const auto old = connectionsOf(record);
    try {
        addConnections(record, *driver, serial);
    } catch (...) {
        // Half a subscription is no subscription: forget the driver altogether.
        for (auto c : old) c.disconnect();
        record.markChanged();
        record.disconnectAll();
        record.driver.reset();
        record.driverSerial = 0;
        record.online = false;
        record.progress = 0.0f;
        throw;
    }
    for (auto c : old) c.disconnect();
    // Stored only once subscribed: a driver without handlers never sits in a record.
    record.driver = driver;
    record.driverSerial = serial;
    return driver;
}

}  // namespace lumeko::services
