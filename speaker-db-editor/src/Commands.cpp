// `send`: the JSON command protocol. A request {"id", "method", "params"} runs the
// command named by "method"; only "getChangeSet" answers, through `receive`.
// Driver calls are made after the device mutex is released, on a driver the command
// holds itself, so discovery may drop the record meanwhile. A malformed request, or one
// the driver fails, is not carried out and is logged once.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QDebug>

#include "LumekoServices.h"
#include "Private.h"
#include "ServiceUtils.h"
#include "lumeko/devices/LumekoDevice.h"
#include "lumeko/services/SpeakerSettingConversion.h"
#include "lumeko/services/SpeakerSettingModel.h"

namespace lumeko::services {

namespace {

using Command = void (*)(LumekoServices&, Private&, const nlohmann::json& request, const nlohmann::json& reply);

// Pairs a request's "method" text with the function that runs it; `send` scans these entries one
// by one.
struct CommandEntry {
    std::string_view method;
    Command run;
};

// A request that cannot be carried out as sent.
struct BadRequest : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Throws BadRequest when "params" is missing or is not an object, so every parameter helper below
// fails before any device is touched.
const nlohmann::json& params(const nlohmann::json& request) {
    const auto it = request.find("params");
    if (it == request.end() || !it->is_object()) throw BadRequest("\"params\" is not an object");
    return *it;
}

// A key that is present with a null value is returned, not treated as missing; each caller checks
// the type it needs.
const nlohmann::json& param(const nlohmann::json& request, const char* key) {
    const auto& p = params(request);
    const auto it = p.find(key);
    if (it == p.end()) throw BadRequest(std::string("missing \"") + key + "\"");
    return *it;
}

// Only a JSON string is accepted; a number is refused rather than converted to text.
std::string serviceParam(const nlohmann::json& request) {
    const auto& value = param(request, "service");
    if (!value.is_string()) throw BadRequest("\"service\" is not a string");
    return value.get<std::string>();
}

// Only a JSON boolean is accepted; 0 or 1 are refused.
bool boolParam(const nlohmann::json& request, const char* key) {
    const auto& value = param(request, key);
    if (!value.is_boolean()) throw BadRequest(std::string("\"") + key + "\" is not a boolean");
    return value.get<bool>();
}

// A whole number in the int range (the web channel may hand numbers over as doubles).
int channelParam(const nlohmann::json& request) {
    const auto& value = param(request, "channel");
    // nlohmann-json keeps unsigned, signed and float numbers as separate kinds, so each branch
    // checks the range for its own kind. For example, 3 and 3.0 give 3, while 3.5, -1 and 1e10
    // fall through to "channel out of range". A string or boolean throws "not a number" instead.
    if (value.is_number_unsigned()) {
        // A parsed text carries every non-negative integer as unsigned.
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<long long>();
        if (n >= 0 && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
    } else if (value.is_number_float()) {
        const double n = value.get<double>();
        // isfinite rules out NaN and infinities before the comparisons. 2147483647.0 passes, and
        // 2147483648.0 fails the upper bound.
        if (std::isfinite(n) && n == std::trunc(n) && n >= 0 && n <= std::numeric_limits<int>::max())
            return static_cast<int>(n);
    } else {
        throw BadRequest("\"channel\" is not a number");
    }
    throw BadRequest("channel out of range");
}

// What a command needs of its device, copied under the mutex.
struct Target {
    // The shared_ptr keeps the driver alive after the mutex is released, even if the record drops
    // it meanwhile.
    std::shared_ptr<devices::LumekoDevice> driver;
    QString deviceName;
};

// Under the mutex: the first record with the service name, its channel checked, given a
// driver if it has none. Empty when no record matches (or its family is unknown).
std::optional<Target> findDevice(Private& d, const std::string& service, std::optional<int> channel) {
    std::lock_guard lock(d.deviceMutex);
    DeviceInfo* record = d.findRecord(QString::fromStdString(service));
    if (!record) return std::nullopt;
    // Valid channels run from 0 to channels - 1, so channel 4 on a 4-channel record throws. When
    // no channel is given (setOnline, setPower), this check is skipped. lock_guard releases the
    // mutex on the throw.
    if (channel && *channel >= record->channels) throw BadRequest("channel out of range");
    // attachDriver gives nothing when createDriver builds no driver (a driverType other than 0 or
    // 1). Its exceptions pass on to `send`, which logs them.
    if (!record->driver && !d.attachDriver(*record)) return std::nullopt;
    return Target{record->driver, record->deviceName};
}

// advance makes the current objects the sent state. A second call with nothing changed therefore
// answers an empty patch, unless an object is flagged as unequal to itself.
void getChangeSet(LumekoServices& self, Private& d, const nlohmann::json&, const nlohmann::json& reply) {
    const nlohmann::json answer = {{"id", reply["id"]}, {"result", d.lastState.advance(d.deviceObjects())}};
    emit self.receive(jsonToVariantMap(answer));
}

// Forgetting the sent state makes the next getChangeSet answer a full replacement of the root.
void reconnect(LumekoServices&, Private& d, const nlohmann::json&, const nlohmann::json&) { d.lastState.reset(); }

// Unlike findDevice, this attaches a driver to every record with the name. A record whose own
// driver is already fully subscribed is left as it is.
void createDriver(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const QString service = QString::fromStdString(serviceParam(request));
    std::lock_guard lock(d.deviceMutex);
    for (auto& record : d.devices)
        if (record->serviceName == service) d.attachDriver(*record);
}

void setOnline(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const std::string service = serviceParam(request);
    const bool value = boolParam(request, "value");
    // The driver calls run outside the mutex on the Target's copy of the driver.
    if (auto target = findDevice(d, service, std::nullopt)) {
        if (value)
            target->driver->goOnline(false);
        else
            target->driver->goOffline();
    }
}

void destroyDriver(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const QString service = QString::fromStdString(serviceParam(request));
    std::lock_guard lock(d.deviceMutex);
    // destroyDriver clears the record even when goOffline fails, then rethrows; `send` logs the
    // failure.
    if (DeviceInfo* record = d.findRecord(service)) record->destroyDriver();
}

void setPower(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const std::string service = serviceParam(request);
    const bool value = boolParam(request, "value");
    if (auto target = findDevice(d, service, std::nullopt)) target->driver->setIsPowered(value);
}

void setMute(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const std::string service = serviceParam(request);
    const int channel = channelParam(request);
    const bool value = boolParam(request, "value");
    // findDevice has already checked the channel against the record, so the driver only gets
    // channels the record has.
    if (auto target = findDevice(d, service, channel)) target->driver->setUserMute(channel, value);
}

void setSpeakersetting(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const std::string service = serviceParam(request);
    const int channel = channelParam(request);
    lumeko::common::SpeakerSetting setting;
    // The setting is converted before the device is looked up, so a bad setting is refused even
    // for an unknown service.
    try {
        setting = toDeviceSetting(readSpeakerSettingModel(param(request, "speakersetting")));
    } catch (const BadRequest&) {
        throw;
    } catch (const std::exception& e) {
        // Other conversion errors become BadRequest, so `send` logs them as an ignored request
        // rather than a failed command.
        throw BadRequest(std::string("speaker setting refused: ") + e.what());
    }
    auto target = findDevice(d, service, channel);
    if (!target) return;
    // A failed load is only logged; the device is still brought online below.
    if (!target->driver->loadSpeakerSetting(channel, setting))
        qDebug() << "Error loading Speakersetting for " << target->deviceName;
    bool online = false;
    {
        // Discovery may have dropped the record meanwhile: look it up again.
        std::lock_guard lock(d.deviceMutex);
        DeviceInfo* record = d.findRecord(QString::fromStdString(service));
        // If the record was dropped or given another driver, that driver is not brought online.
        if (!record || record->driver != target->driver) return;
        online = record->online;
    }
    if (!online) target->driver->goOnline(false);
}

void setInput(LumekoServices&, Private& d, const nlohmann::json& request, const nlohmann::json&) {
    const std::string service = serviceParam(request);
    const int channel = channelParam(request);
    const auto& valueParam = param(request, "value");
    if (!valueParam.is_string()) throw BadRequest("\"value\" is not a string");
    const InputName input = splitInputName(valueParam.get<std::string>());

    using Setter = void (devices::LumekoDevice::*)(int, const std::vector<bool>&);
    Setter setter = nullptr;
    std::vector<bool> selection;
    std::shared_ptr<devices::LumekoDevice> driver;
    {
        std::lock_guard lock(d.deviceMutex);
        // findDevice checks the channel and makes sure a driver exists. The record is then fetched
        // again by name, and the first match is the same one findDevice used.
        if (!findDevice(d, service, channel)) return;
        DeviceInfo& record = *d.findRecord(QString::fromStdString(service));
        const auto ch = static_cast<std::size_t>(channel);
        // Marks the record changed before its inputs are cleared, so its device object is built
        // again.
        record.markChanged();
        // Clears every kind for this channel, so at most one input stays selected across Analog,
        // AES and Dante.
        for (auto* kind : {&record.analogInputs, &record.aesInputs, &record.danteInputs})
            (*kind)[ch].assign((*kind)[ch].size(), false);
        std::vector<bool>* chosen = nullptr;
        if (input.name == "Analog") {
            chosen = &record.analogInputs[ch];
            setter = &devices::LumekoDevice::setSelectedAnalogInputs;
        } else if (input.name == "Dante") {
            chosen = &record.danteInputs[ch];
            setter = &devices::LumekoDevice::setSelectedDanteInputs;
        } else if (input.name == "AES") {
            chosen = &record.aesInputs[ch];
            setter = &devices::LumekoDevice::setSelectedAesInputs;
        }
        // An unknown kind, or a number outside 1..size, returns after the clear without calling
        // the driver. For example, "AES3" with 4 AES inputs sets index 2.
        if (!chosen || input.number < 1 || static_cast<std::size_t>(input.number) > chosen->size()) return;
        (*chosen)[static_cast<std::size_t>(input.number) - 1] = true;
        // A copy is taken so that the driver call after the unlock works on a snapshot, not on the
        // record.
        selection = *chosen;
        driver = record.driver;
    }
    ((*driver).*setter)(channel, selection);
}

// Compared in this order; the first match runs.
constexpr CommandEntry kCommands[] = {
    {"getChangeSet", &getChangeSet}, {"reconnect", &reconnect},   {"createDriver", &createDriver},
    {"setOnline", &setOnline},       {"destroyDriver", &destroyDriver}, {"setPower", &setPower},
    {"setMute", &setMute},           {"setSpeakersetting", &setSpeakersetting}, {"setInput", &setInput},
};

}  // namespace

void LumekoServices::send(QVariantMap jsonData) {
    const nlohmann::json request = variantMapToJson(jsonData);
    // The reply carries only the request's id (null when absent). getChangeSet is the only command
    // that adds a result to it.
    const nlohmann::json reply = {{"id", request.contains("id") ? request["id"] : nlohmann::json()}};
    const auto method = request.find("method");
    // A request with no string "method", or with an unknown name, is dropped without a log.
    if (method == request.end() || !method->is_string()) return;
    const auto& name = method->get_ref<const std::string&>();
    for (const auto& command : kCommands) {
        if (command.method != name) continue;
        // Runs inside Qt's dispatch: nothing may escape.
        try {
            command.run(*this, *d, request, reply);
        } catch (const BadRequest& e) {
            qWarning() << "Ignored request" << QString::fromStdString(name) << ":" << e.what();
        } catch (const std::exception& e) {
            qWarning() << "Command" << QString::fromStdString(name) << "failed:" << e.what();
        }
        // Only the first matching entry runs.
        return;
    }
}

}  // namespace lumeko::services
