// The device base: every operation logs itself, works on the simulated amplifier of the driver's
// service name, and leaves the signalling to the amplifier's thread (or, with synchronous signals,
// fires inside the call). No lock is held while a signal fires and no call waits for that thread,
// so handlers may take their own locks and call back in.
#include "lumeko/devices/LumekoDevice.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CallLog.h"
#include "DeviceCore.h"
#include "lumeko/devices/testing/SimulatedAmplifiers.h"

namespace lumeko::devices {

using detail::AmplifierState;
using detail::ChannelState;
using detail::DeviceCore;
using nlohmann::json;

// ---- DeviceCore -------------------------------------------------------------------------------

namespace detail {

void DeviceCore::fireState(common::State s, const std::string& text, float progress)
{
    // Runs the connected handlers directly. Callers release mutex before calling it, so a handler
    // may call back into the device.
    stateChanged(s, text, progress);
}

bool DeviceCore::isOnline() const
{
    // std::mutex is not recursive, so this must not be called by code that already holds mutex.
    std::lock_guard lock(mutex);
    return state == common::State::Online;
}

std::shared_ptr<LumekoDevice::ChangeSignal> DeviceCore::channelSignal(
    std::map<int, std::shared_ptr<LumekoDevice::ChangeSignal>>& signals, int channel)
{
    // The caller must hold mutex. operator[] inserts an empty entry for a new channel, which is
    // then filled, so every later connect on that channel shares the same signal.
    auto& s = signals[channel];
    if (!s)
        s = std::make_shared<LumekoDevice::ChangeSignal>();
    return s;
}

void DeviceCore::fire(std::map<int, std::shared_ptr<LumekoDevice::ChangeSignal>>& signals, int channel)
{
    // The signal is copied out under mutex and fired after the lock is gone. A channel nobody
    // connected to has no entry and fires nothing.
    std::shared_ptr<LumekoDevice::ChangeSignal> s;
    {
        std::lock_guard lock(mutex);
        const auto it = signals.find(channel);
        if (it == signals.end())
            return;
        // Holding the shared_ptr keeps the signal alive even if the destructor swaps the map out
        // while the handlers run.
        s = it->second;
    }
    (*s)();
}

}  // namespace detail

// ---- helpers ----------------------------------------------------------------------------------

namespace {

// One stage of the online walk: the state to set, plus the text and progress to report with it.
struct Step {
    common::State state;
    const char* text;
    float progress;
};

// The way up to online, one step every stepInterval.
constexpr Step onlineSteps[] = {
    {common::State::Connecting, "connecting", 0.0f},
    {common::State::Authenticating, "authenticating", 0.25f},
    {common::State::Synchronizing, "synchronizing", 0.5f},
    {common::State::ReadingParameters, "reading parameters", 0.75f},
    {common::State::Online, "online", 1.0f},
};
// Five steps 60 ms apart are posted at 0, 60, 120, 180 and 240 ms, so Online is reached 240 ms
// after goOnline.
constexpr std::chrono::milliseconds stepInterval{60};

// Only the log line is built from this. FIR coefficient lists and limiter eq lists appear as their
// counts, while every other field appears in full.
json speakerSettingSummary(const lumeko::common::SpeakerSetting& s)
{
    json eqs = json::array();
    for (const auto& e : s.eqs)
        eqs.push_back({{"bypass", e.bypass}, {"type", e.type}, {"frequency", e.frequency}, {"gain", e.gain},
                       {"q", e.q}, {"slope", e.slope}});
    json firs = json::array();
    for (const auto& f : s.firs)
        firs.push_back({{"bypass", f.bypass}, {"order", f.order}, {"type", f.type}, {"name", f.name},
                        {"coefficients", f.coefficients.size()}});
    return {{"name", s.name},
            {"trim", s.trim},
            {"polarityInverted", s.polarityInverted},
            {"delay", {{"bypass", s.delay.bypass}, {"value", s.delay.value}, {"unit", s.delay.unit}}},
            {"hiPass", {{"type", s.hiPass.type}, {"frequency", s.hiPass.frequency}}},
            {"loPass", {{"type", s.loPass.type}, {"frequency", s.loPass.frequency}}},
            {"peakLimiter", {{"bypass", s.peakLimiter.bypass}, {"threshold", s.peakLimiter.threshold},
                             {"eqs", s.peakLimiter.eqs.size()}}},
            {"rmsLimiter", {{"bypass", s.rmsLimiter.bypass}, {"threshold", s.rmsLimiter.threshold},
                            {"eqs", s.rmsLimiter.eqs.size()}}},
            {"protection", {{"bypass", s.protection.bypass}}},
            {"eqs", eqs},
            {"firs", firs}};
}

// What the simulated amplifier accepts: known codes and FIR filters it can hold.
bool acceptable(const lumeko::common::SpeakerSetting& s)
{
    // An eq needs type 0 to 5 and slope 0 to 2. Limiter eqs are held to type 0 to 2 as well.
    const auto eqOk = [](const lumeko::common::EqEntry& e) {
        return e.type >= 0 && e.type <= 5 && e.slope >= 0 && e.slope <= 2;
    };
    for (const auto& e : s.eqs)
        if (!eqOk(e))
            return false;
    for (const auto* limiter : {&s.peakLimiter, &s.rmsLimiter})
        for (const auto& e : limiter->eqs)
            if (!eqOk(e) || e.type > 2)
                return false;
    if (s.delay.unit < 0 || s.delay.unit > 7)
        return false;
    for (const auto* x : {&s.hiPass, &s.loPass})
        if (x->type < 0 || x->type > 27)
            return false;
    // At most one FIR is allowed. It needs 1 to 4096 coefficients and a non-negative order, so an
    // empty list or 4097 coefficients rejects the whole setting.
    if (s.firs.size() > 1)
        return false;
    for (const auto& f : s.firs)
        if (f.coefficients.empty() || f.coefficients.size() > 4096 || f.order < 0)
            return false;
    return true;
}

// Pads with false or truncates to size, so a set never changes the stored length. For example,
// {true} with size 3 gives {true, false, false}, and four trues with size 2 give {true, true}.
std::vector<bool> fitted(const std::vector<bool>& selection, std::size_t size)
{
    std::vector<bool> out(selection);
    out.resize(size, false);
    return out;
}

}  // namespace

// ---- LumekoDevice -----------------------------------------------------------------------------

LumekoDevice::LumekoDevice(const boost::uuids::uuid& id) : id_(id), core_(std::make_shared<DeviceCore>()) {}

// Handlers connected to a dropped driver are not called any more (one already running finishes;
// the destructor does not wait, since it may run inside a handler).
LumekoDevice::~LumekoDevice()
{
    // core_ can outlive this object while a signal is being delivered, so handlers are cut off
    // here instead of when core_ goes.
    core_->stateChanged.disconnect_all_slots();
    core_->powered.disconnect_all_slots();
    core_->supermeter.disconnect_all_slots();
    // The per-channel maps are moved out under the lock and disconnected after it, so no signal
    // code runs while mutex is held. A later fire then finds no entry.
    std::map<int, std::shared_ptr<ChangeSignal>> mutes, selections;
    {
        std::lock_guard lock(core_->mutex);
        mutes.swap(core_->muteSignals);
        selections.swap(core_->selectionSignals);
    }
    for (auto* signals : {&mutes, &selections})
        for (auto& [channel, signal] : *signals)
            signal->disconnect_all_slots();
}

const boost::uuids::uuid& LumekoDevice::getId() const
{
    return id_;
}

void LumekoDevice::logCall(const std::string& call, const std::string& argsJson) const
{
    // Parsing runs without exceptions, so unparsable argsJson is logged as an empty array instead
    // of throwing.
    json args = json::parse(argsJson, nullptr, false);
    if (args.is_discarded())
        args = json::array();
    // The service name is read through getPhysicalDeviceId, which takes mutex, so this must not be
    // called with mutex held.
    detail::CallLog::instance().write(getPhysicalDeviceId(), call, args);
}

namespace {

// The amplifier of a driver, or std::logic_error naming the operation.
std::shared_ptr<detail::Amplifier> amplifierOf(const DeviceCore& core, const char* operation)
{
    // The pointer is copied under mutex, so the caller keeps its amplifier even if a later attach
    // replaces core.amplifier.
    std::lock_guard lock(core.mutex);
    if (!core.amplifier)
        throw std::logic_error(std::string("LumekoDevice::") + operation +
                               ": the driver is not set up (model and service name are needed)");
    return core.amplifier;
}

void checkChannel(const detail::Amplifier& amp, int channel, const char* operation)
{
    // The bound is the attached amplifier's model, not the model set on the driver. For example,
    // with 8 channels, 8 throws and 7 passes.
    if (channel < 0 || channel >= amp.model().channels)
        throw std::out_of_range(std::string("LumekoDevice::") + operation + ": channel " + std::to_string(channel) +
                                " out of range (" + std::to_string(amp.model().channels) + " channels)");
}

void log(const DeviceCore& core, const char* call, json args)
{
    // physicalId is copied and the lock released before write, which takes the log's own mutex, so
    // the two locks are never held together.
    std::string service;
    {
        std::lock_guard lock(core.mutex);
        service = core.physicalId;
    }
    detail::CallLog::instance().write(service, call, args);
}

}  // namespace

bool LumekoDevice::getIsPowered() const
{
    // Each operation logs before amplifierOf, so a call that throws because the driver is not set
    // up still leaves its line.
    log(*core_, "getIsPowered", json::array());
    auto amp = amplifierOf(*core_, "getIsPowered");
    return amp->withState([](AmplifierState& s) { return s.powered; });
}

void LumekoDevice::setIsPowered(bool powered)
{
    log(*core_, "setIsPowered", json::array({powered}));
    auto amp = amplifierOf(*core_, "setIsPowered");
    // The lambda reports whether the value differed, so setting the current value fires no signal.
    const bool changed = amp->withState([&](AmplifierState& s) {
        const bool c = s.powered != powered;
        s.powered = powered;
        return c;
    });
    if (changed)
        amp->notify([](DeviceCore& c) { c.firePowered(); });
}

bool LumekoDevice::getUserMute(int channel) const
{
    log(*core_, "getUserMute", json::array({channel}));
    auto amp = amplifierOf(*core_, "getUserMute");
    checkChannel(*amp, channel, "getUserMute");
    return amp->withState([&](AmplifierState& s) { return s.channels[static_cast<std::size_t>(channel)].mute; });
}

void LumekoDevice::setUserMute(int channel, bool mute)
{
    log(*core_, "setUserMute", json::array({channel, mute}));
    auto amp = amplifierOf(*core_, "setUserMute");
    checkChannel(*amp, channel, "setUserMute");
    const bool changed = amp->withState([&](AmplifierState& s) {
        bool& m = s.channels[static_cast<std::size_t>(channel)].mute;
        const bool c = m != mute;
        m = mute;
        return c;
    });
    if (changed)
        amp->notify([channel](DeviceCore& c) { c.fireMute(channel); });
}

void LumekoDevice::goOnline(bool force)
{
    log(*core_, "goOnline", json::array({force}));
    auto amp = amplifierOf(*core_, "goOnline");
    std::uint64_t walk;
    {
        std::lock_guard lock(core_->mutex);
        // Without force, a running walk or an Online device ignores the call. With force, a new
        // walk starts even from Online and replays every step from Connecting.
        if (!force && (core_->walking || core_->state == common::State::Online))
            return;
        // Each new number cancels every step still queued from an earlier goOnline or goOffline,
        // because a step applies only while core->walk still equals its own number.
        walk = ++core_->walk;
        core_->walking = true;
    }
    // Steps hold core only weakly, so the queued steps of a dropped driver find nothing and
    // return.
    std::weak_ptr<DeviceCore> weak = core_;
    std::chrono::milliseconds delay{0};
    for (const Step& step : onlineSteps) {
        auto apply = [weak, walk, step] {
            auto core = weak.lock();
            if (!core)
                return;
            {
                std::lock_guard lock(core->mutex);
                if (core->walk != walk)
                    return;  // a later goOnline or goOffline took over
                core->state = step.state;
                // walking is cleared only on reaching Online. An overtaken walk leaves the flag to
                // the request that replaced it.
                if (step.state == common::State::Online)
                    core->walking = false;
            }
            // The signal fires after the lock is released, so a handler may call goOnline,
            // goOffline or getState.
            core->fireState(step.state, step.text, step.progress);
        };
        // With synchronous signals only the first step, at delay 0, runs inside the call. Later
        // steps are still posted.
        if (delay.count() == 0 && testing::synchronousSignals())
            apply();
        else
            amp->post(std::move(apply), delay);
        delay += stepInterval;
    }
}

void LumekoDevice::goOffline()
{
    log(*core_, "goOffline", json::array());
    auto amp = amplifierOf(*core_, "goOffline");
    std::uint64_t walk;
    {
        std::lock_guard lock(core_->mutex);
        // Every goOffline starts a new walk and cancels pending online steps. walking is cleared
        // at once, so a later goOnline without force is not ignored.
        walk = ++core_->walk;
        core_->walking = false;
    }
    std::weak_ptr<DeviceCore> weak = core_;
    auto apply = [weak, walk] {
        auto core = weak.lock();
        if (!core)
            return;
        {
            std::lock_guard lock(core->mutex);
            // If the device is already Offline, nothing fires, so repeated goOffline calls report
            // the change once.
            if (core->walk != walk || core->state == common::State::Offline)
                return;
            core->state = common::State::Offline;
        }
        core->fireState(common::State::Offline, "offline", 0.0f);
    };
    if (testing::synchronousSignals())
        apply();
    else
        amp->post(std::move(apply));
}

common::State LumekoDevice::getState() const
{
    // Unlike the operations, getState neither logs nor needs an attached amplifier.
    std::lock_guard lock(core_->mutex);
    return core_->state;
}

bool LumekoDevice::loadSpeakerSetting(int channel, const lumeko::common::SpeakerSetting& setting)
{
    log(*core_, "loadSpeakerSetting", json::array({channel, speakerSettingSummary(setting)}));
    auto amp = amplifierOf(*core_, "loadSpeakerSetting");
    // A bad channel or an unacceptable setting returns false instead of throwing, and nothing is
    // stored then. A driver that is not set up still throws, from amplifierOf.
    if (channel < 0 || channel >= amp->model().channels || !acceptable(setting))
        return false;
    amp->withState([&](AmplifierState& s) { s.channels[static_cast<std::size_t>(channel)].setting = setting; });
    return true;
}

namespace {

using InputField = std::vector<bool> ChannelState::*;

// Shared by the analog, Dante and AES getters. field is a member pointer that picks the vector out
// of ChannelState, and the vector is returned by value.
std::vector<bool> getInputs(const DeviceCore& core, const char* operation, int channel, InputField field)
{
    log(core, operation, json::array({channel}));
    auto amp = amplifierOf(core, operation);
    checkChannel(*amp, channel, operation);
    return amp->withState([&](AmplifierState& s) { return s.channels[static_cast<std::size_t>(channel)].*field; });
}

void setInputs(const DeviceCore& core, const char* operation, int channel, InputField field,
               const std::vector<bool>& selection)
{
    log(core, operation, json::array({channel, selection}));
    auto amp = amplifierOf(core, operation);
    checkChannel(*amp, channel, operation);
    const bool changed = amp->withState([&](AmplifierState& s) {
        auto& current = s.channels[static_cast<std::size_t>(channel)].*field;
        // The selection is fitted to the stored length, so extra entries are dropped and missing
        // ones become false before the change is compared.
        auto next = fitted(selection, current.size());
        const bool c = next != current;
        current = std::move(next);
        return c;
    });
    if (changed)
        amp->notify([channel](DeviceCore& c) { c.fireSelection(channel); });
}

}  // namespace

std::vector<bool> LumekoDevice::getSelectedAnalogInputs(int channel) const
{
    return getInputs(*core_, "getSelectedAnalogInputs", channel, &ChannelState::analog);
}

std::vector<bool> LumekoDevice::getSelectedDanteInputs(int channel) const
{
    return getInputs(*core_, "getSelectedDanteInputs", channel, &ChannelState::dante);
}

std::vector<bool> LumekoDevice::getSelectedAesInputs(int channel) const
{
    return getInputs(*core_, "getSelectedAesInputs", channel, &ChannelState::aes);
}

void LumekoDevice::setSelectedAnalogInputs(int channel, const std::vector<bool>& selection)
{
    setInputs(*core_, "setSelectedAnalogInputs", channel, &ChannelState::analog, selection);
}

void LumekoDevice::setSelectedDanteInputs(int channel, const std::vector<bool>& selection)
{
    setInputs(*core_, "setSelectedDanteInputs", channel, &ChannelState::dante, selection);
}

void LumekoDevice::setSelectedAesInputs(int channel, const std::vector<bool>& selection)
{
    setInputs(*core_, "setSelectedAesInputs", channel, &ChannelState::aes, selection);
}

namespace {

void checkSelector(const detail::Amplifier& amp, int selector, const char* operation)
{
    // Selector 0 always exists. Selector 1 exists only when the model supports failover, and any
    // other value throws. For example, 1 on a model without failover names the failover case,
    // while 2 "does not exist".
    if (selector != 0 && !(selector == 1 && amp.model().failoverSupported))
        throw std::out_of_range(std::string("LumekoDevice::") + operation + ": selector " + std::to_string(selector) +
                                (selector == 1 ? " (failover) is not supported by this device" : " does not exist"));
}

}  // namespace

std::vector<bool> LumekoDevice::getChannelSettingSourceSettingSelectionVector(int channel, int selector) const
{
    const char* op = "getChannelSettingSourceSettingSelectionVector";
    log(*core_, op, json::array({channel, selector}));
    auto amp = amplifierOf(*core_, op);
    checkChannel(*amp, channel, op);
    checkSelector(*amp, selector, op);
    return amp->withState(
        [&](AmplifierState& s) { return s.channels[static_cast<std::size_t>(channel)].source[selector]; });
}

void LumekoDevice::setChannelSettingSourceSettingSelectionVector(int channel, int selector,
                                                                 const std::vector<bool>& selection)
{
    const char* op = "setChannelSettingSourceSettingSelectionVector";
    log(*core_, op, json::array({channel, selector, selection}));
    auto amp = amplifierOf(*core_, op);
    checkChannel(*amp, channel, op);
    checkSelector(*amp, selector, op);
    const bool changed = amp->withState([&](AmplifierState& s) {
        // Uses the same fitting and change test as the input setters, and fires the same
        // per-channel selection signal.
        auto& current = s.channels[static_cast<std::size_t>(channel)].source[selector];
        auto next = fitted(selection, current.size());
        const bool c = next != current;
        current = std::move(next);
        return c;
    });
    if (changed)
        amp->notify([channel](DeviceCore& c) { c.fireSelection(channel); });
}

bool LumekoDevice::isFailoverConfigSupported() const
{
    log(*core_, "isFailoverConfigSupported", json::array());
    // Like the queries that read state, this logs first and then throws if the driver is not set
    // up.
    return amplifierOf(*core_, "isFailoverConfigSupported")->model().failoverSupported;
}

std::vector<float> LumekoDevice::getGainReductionPeak() const
{
    log(*core_, "getGainReductionPeak", json::array());
    return amplifierOf(*core_, "getGainReductionPeak")->withState([](AmplifierState& s) { return s.gainReductionPeak; });
}

std::vector<float> LumekoDevice::getGainReductionRms() const
{
    log(*core_, "getGainReductionRms", json::array());
    return amplifierOf(*core_, "getGainReductionRms")->withState([](AmplifierState& s) { return s.gainReductionRms; });
}

std::vector<float> LumekoDevice::getGainReductionAmp() const
{
    log(*core_, "getGainReductionAmp", json::array());
    return amplifierOf(*core_, "getGainReductionAmp")->withState([](AmplifierState& s) { return s.gainReductionAmp; });
}

void LumekoDevice::setName(const std::string& name)
{
    log(*core_, "setName", json::array({name}));
    // Logs and then applies. applyName stores the name without a line, for callers that must not
    // appear in the log.
    applyName(name);
}

void LumekoDevice::applyName(const std::string& name)
{
    std::lock_guard lock(core_->mutex);
    // The name is kept on the driver only and is never passed to the amplifier.
    core_->name = name;
}

std::string LumekoDevice::getName() const
{
    std::lock_guard lock(core_->mutex);
    return core_->name;
}

namespace {

// Finds the amplifier once both the model and the service name are known. The driver takes the
// amplifier's own model when the service already has one.
void attachWhenReady(const std::shared_ptr<DeviceCore>& core)
{
    std::string service;
    AmplifierModel model;
    {
        std::lock_guard lock(core->mutex);
        // Nothing happens until both the model and a non-empty service name are set, so the two
        // setters may be called in either order.
        if (!core->model || core->physicalId.empty())
            return;
        // If the driver is already attached to this service, it keeps its amplifier. A changed
        // service name fetches and attaches another one.
        if (core->amplifier && core->amplifier->service() == core->physicalId)
            return;
        service = core->physicalId;
        model = *core->model;
    }
    // The registry lookup and attach run without mutex, so they may take their own locks.
    auto amp = detail::AmplifierRegistry::instance().get(service, model);
    amp->attach(core);
    std::lock_guard lock(core->mutex);
    core->amplifier = std::move(amp);
}

}  // namespace

void LumekoDevice::setPhysicalDeviceId(const std::string& id)
{
    applyPhysicalDeviceId(id);  // first, so that the line names the new service
    log(*core_, "setPhysicalDeviceId", json::array({id}));
}

void LumekoDevice::applyPhysicalDeviceId(const std::string& id)
{
    {
        std::lock_guard lock(core_->mutex);
        // Written before attachWhenReady, which reads it back under the lock.
        core_->physicalId = id;
    }
    attachWhenReady(core_);
}

std::string LumekoDevice::getPhysicalDeviceId() const
{
    std::lock_guard lock(core_->mutex);
    return core_->physicalId;
}

int LumekoDevice::getChannelCount() const
{
    std::lock_guard lock(core_->mutex);
    // The attached amplifier's model wins over the model set on the driver. With neither, the
    // count is 0, so every per-channel signal registration throws.
    if (core_->amplifier)
        return core_->amplifier->model().channels;
    return core_->model ? core_->model->channels : 0;
}

void LumekoDevice::setAmplifierModel(const AmplifierModel& model)
{
    {
        std::lock_guard lock(core_->mutex);
        // Setting the model again after attaching changes nothing while the service name stays the
        // same, because attachWhenReady returns early.
        core_->model = model;
    }
    attachWhenReady(core_);
}

boost::signals2::connection LumekoDevice::onDeviceStateChanged(const StateSlot& slot)
{
    // Connecting needs neither an attached amplifier nor a model.
    return core_->stateChanged.connect(slot);
}

boost::signals2::connection LumekoDevice::onIsPoweredChanged(const ChangeSlot& slot)
{
    return core_->powered.connect(slot);
}

boost::signals2::connection LumekoDevice::onSupermeterChanged(const ChangeSlot& slot)
{
    return core_->supermeter.connect(slot);
}

namespace {

void checkSignalChannel(const LumekoDevice& device, int channel, const char* operation)
{
    // getChannelCount works before attaching as long as a model is set. It takes mutex itself, so
    // the callers check before locking.
    const int channels = device.getChannelCount();
    if (channel < 0 || channel >= channels)
        throw std::out_of_range(std::string("LumekoDevice::") + operation + ": channel " + std::to_string(channel) +
                                " out of range (" + std::to_string(channels) + " channels)");
}

}  // namespace

boost::signals2::connection LumekoDevice::onUserMuteChanged(int channel, const ChangeSlot& slot)
{
    checkSignalChannel(*this, channel, "onUserMuteChanged");
    std::shared_ptr<ChangeSignal> s;
    {
        std::lock_guard lock(core_->mutex);
        s = core_->channelSignal(core_->muteSignals, channel);
    }
    // connect runs after the lock is released. The shared_ptr keeps the signal alive even if the
    // destructor swaps the map out.
    return s->connect(slot);
}

boost::signals2::connection LumekoDevice::onChannelSettingSourceSettingSelectionChanged(int channel,
                                                                                       const ChangeSlot& slot)
{
    checkSignalChannel(*this, channel, "onChannelSettingSourceSettingSelectionChanged");
    std::shared_ptr<ChangeSignal> s;
    {
        std::lock_guard lock(core_->mutex);
        s = core_->channelSignal(core_->selectionSignals, channel);
    }
    return s->connect(slot);
}

}  // namespace lumeko::devices
