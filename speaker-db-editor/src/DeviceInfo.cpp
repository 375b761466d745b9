// Device records: the model tables, driver creation and release, and the device object.
#include "DeviceInfo.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <boost/uuid/random_generator.hpp>

#include "lumeko/devices/LumekoDevice.h"
#include "lumeko/devices/Quintor.h"
#include "lumeko/devices/common/State.h"
#include "lumeko/devices/ulmex/UlmexService.h"
#include "lumeko/devices/ulmex/wzq/OcaWZQDevice.h"
#include "lumeko/devices/ulmex/wzq/WZQLumekoDevice.h"

namespace lumeko::services {

namespace {

// Each model is also listed under "JL" + its key with the same info. For example, "RWA5:4" is
// found as "JLRWA5:4" too. emplace keeps an entry that already exists under the prefixed key.
std::map<std::string, ModelInfo> withJlKeys(std::map<std::string, ModelInfo> table) {
    std::map<std::string, ModelInfo> all = table;
    for (const auto& [key, info] : table) all.emplace("JL" + key, info);
    return all;
}

// thread_local gives each thread its own generator, so concurrent driver creation shares no
// generator state.
boost::uuids::uuid freshUuid() {
    thread_local boost::uuids::random_generator generate;
    return generate();
}

}  // namespace

const std::map<std::string, ModelInfo> networkModelTable = withJlKeys({
    {"RWA5:4", {4, 1, 4, 0, 8}},
    {"RWA10:8", {8, 2, 8, 0, 8}},
    {"RWA10:4", {4, 3, 4, 0, 8}},
    {"WZQ10", {4, 4, 4, 4, 8}},
    {"RWA20:4", {4, 5, 4, 0, 8}},
    {"WZQ20", {4, 6, 4, 4, 8}},
});

const std::map<std::string, ModelInfo> mdnsModelTable = withJlKeys({
    {"YB15:4", {4, 5, 4, 0, 8}},
    {"YB30:4", {4, 4, 4, 0, 8}},
    {"YB30:8", {8, 3, 8, 0, 8}},
    {"YB60:4", {4, 2, 4, 0, 8}},
    {"YB60:8", {8, 1, 8, 0, 8}},
});

// Scalars are reset to zero and the per-channel vectors are emptied. The moved-from record then
// reports no channels, and its destructor has no per-channel connections left to disconnect.
DeviceInfo::DeviceInfo(DeviceInfo&& o) noexcept
    : deviceName(std::move(o.deviceName)),
      serviceName(std::move(o.serviceName)),
      channels(std::exchange(o.channels, 0)),
      driverType(std::exchange(o.driverType, 0)),
      model(std::exchange(o.model, 0)),
      online(std::exchange(o.online, false)),
      progress(std::exchange(o.progress, 0.0f)),
      power(std::exchange(o.power, false)),
      mute(std::move(o.mute)),
      gainreductionPeak(std::move(o.gainreductionPeak)),
      gainreductionRms(std::move(o.gainreductionRms)),
      gainreductionAmpGr(std::move(o.gainreductionAmpGr)),
      analogInputs(std::move(o.analogInputs)),
      aesInputs(std::move(o.aesInputs)),
      danteInputs(std::move(o.danteInputs)),
      driver(std::move(o.driver)),
      driverSerial(std::exchange(o.driverSerial, 0)),
      stateConnection(std::move(o.stateConnection)),
      powerConnection(std::move(o.powerConnection)),
      muteConnections(std::move(o.muteConnections)),
      selectionConnections(std::move(o.selectionConnections)),
      supermeterConnection(std::move(o.supermeterConnection)),
      object_(std::move(o.object_)) {
    // A moved-from vector is valid but unspecified; clear makes it surely empty.
    o.mute.clear();
    o.muteConnections.clear();
    o.selectionConnections.clear();
}

// Disconnects every handler the record holds, so a driver that outlives the record stops reporting
// into it.
DeviceInfo::~DeviceInfo() { disconnectAll(); }

// Every per-channel vector gets entry.channels elements, and each input vector gets the model's
// count for that kind, all false. No driver is attached yet.
DeviceInfo DeviceInfo::fromModel(const ModelInfo& entry, QString deviceName, QString serviceName,
                                 std::int32_t driverType) {
    DeviceInfo record;
    record.deviceName = std::move(deviceName);
    record.serviceName = std::move(serviceName);
    record.driverType = driverType;
    record.channels = entry.channels;
    record.model = entry.model;
    const auto n = static_cast<std::size_t>(entry.channels);
    record.mute.assign(n, false);
    record.muteConnections.resize(n);
    record.selectionConnections.resize(n);
    record.analogInputs.assign(n, std::vector<bool>(static_cast<std::size_t>(entry.analogInputs), false));
    record.aesInputs.assign(n, std::vector<bool>(static_cast<std::size_t>(entry.aesInputs), false));
    record.danteInputs.assign(n, std::vector<bool>(static_cast<std::size_t>(entry.danteInputs), false));
    return record;
}

// Returns the record's existing driver rather than building a new one. Only driverType 1 and 0 are
// built; any other type gives null. The result is not stored in the record: attachDriver does that
// once it is subscribed.
std::shared_ptr<devices::LumekoDevice> DeviceInfo::createDriver() {
    std::shared_ptr<devices::LumekoDevice> device = driver;
    if (!device && driverType == 1) {
        auto quintor = std::make_shared<devices::Quintor>(freshUuid());
        quintor->init(static_cast<lumekolink::quintor::Model>(model));
        quintor->setName(deviceName.toStdString());
        quintor->setPhysicalDeviceId(serviceName.toStdString());
        device = std::move(quintor);
    } else if (!device && driverType == 0) {
        auto wzq = std::make_shared<devices::ulmex::wzq::WZQLumekoDevice>(freshUuid());
        wzq->getDriver()->setDeviceName(deviceName.toStdString());
        // setModel takes a byte, so only the low 8 bits of model are kept.
        wzq->getDriver()->setModel(static_cast<std::uint8_t>(model & 0xFF));
        wzq->getDriver()->setServiceName(serviceName.toStdString());
        wzq->getDriver()->setUlmexService(devices::ulmex::UlmexService::getInstance());
        device = std::move(wzq);
    }
    if (!device) return nullptr;

    markChanged();  // also when a getter throws halfway
    power = device->getIsPowered();
    for (int channel = 0; channel < channels; ++channel) {
        const auto ch = static_cast<std::size_t>(channel);
        mute[ch] = device->getUserMute(channel);
        // Both an existing and a new driver get their source selection cleared: slot 0 always, and
        // slot 1 when failover is supported. The record then reads back what the driver reports.
        auto selection = device->getChannelSettingSourceSettingSelectionVector(channel, 0);
        selection.assign(selection.size(), false);
        device->setChannelSettingSourceSettingSelectionVector(channel, 0, selection);
        if (device->isFailoverConfigSupported())
            device->setChannelSettingSourceSettingSelectionVector(channel, 1, selection);
        aesInputs[ch] = device->getSelectedAesInputs(channel);
        analogInputs[ch] = device->getSelectedAnalogInputs(channel);
        danteInputs[ch] = device->getSelectedDanteInputs(channel);
    }
    return device;
}

void DeviceInfo::disconnectAll() {
    stateConnection.disconnect();
    powerConnection.disconnect();
    for (auto& c : muteConnections) c.disconnect();
    for (auto& c : selectionConnections) c.disconnect();
    supermeterConnection.disconnect();
}

// A goOffline failure is held until the record is fully cleared, so the record never keeps a
// half-released driver.
void DeviceInfo::destroyDriver() {
    if (!driver) return;
    std::exception_ptr failure;
    try {
        driver->goOffline();
    } catch (...) {
        failure = std::current_exception();
    }
    markChanged();
    disconnectAll();
    driver.reset();
    driverSerial = 0;
    online = false;
    progress = 0.0f;
    if (failure) std::rethrow_exception(failure);
}

void applyDeviceState(DeviceInfo& r, devices::common::State state, float progress) {
    const bool onlineNow = state == devices::common::State::Online;
    // Only a change of the online flag is applied; a progress value that arrives while the flag
    // stays the same is dropped.
    if (onlineNow == r.online) return;
    r.markChanged();
    r.online = onlineNow;
    // The progress is rounded to two decimals, so 0.456 becomes 46 and then 0.46.
    const double scaled = std::round(static_cast<double>(progress) * 100.0);
    // A progress no int can hold (or NaN) would be undefined to convert: count it as none.
    r.progress = std::isfinite(scaled) && std::fabs(scaled) <= std::numeric_limits<int>::max()
                     ? static_cast<float>(static_cast<int>(scaled) / 100.0)
                     : 0.0f;
}

const DeviceObjectPtr& DeviceInfo::currentObject() {
    if (!object_) {
        // A NaN makes the JSON value compare unequal to itself. The flag tells ChangeSetState to
        // diff this object even when it is the one sent last time.
        bool nan = std::isnan(progress);
        for (const auto* values : {&gainreductionPeak, &gainreductionRms, &gainreductionAmpGr})
            nan = nan || std::any_of(values->begin(), values->end(), [](float v) { return std::isnan(v); });
        object_ = std::make_shared<const DeviceObject>(DeviceObject{deviceObject(*this), nan});
    }
    return object_;
}

// The keys are listed in alphabetical order, the same order nlohmann-json's default object keeps
// them in.
nlohmann::json deviceObject(const DeviceInfo& r) {
    return nlohmann::json{
        {"aesInputs", r.aesInputs},
        {"analogInputs", r.analogInputs},
        {"channels", r.channels},
        {"danteInputs", r.danteInputs},
        {"deviceName", r.deviceName.toStdString()},
        {"gainreductionAmpGr", r.gainreductionAmpGr},
        {"gainreductionPeak", r.gainreductionPeak},
        {"gainreductionRms", r.gainreductionRms},
        {"mute", r.mute},
        {"online", r.online},
        {"power", r.power},
        {"progress", static_cast<double>(r.progress)},
        {"serviceName", r.serviceName.toStdString()},
    };
}

}  // namespace lumeko::services
