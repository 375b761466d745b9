// Simulated amplifiers: state per service name and one thread each, on which changes are signalled
// and gain reductions move while a driver is online and the amplifier is powered.
#include "Amplifier.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>

#include "CallLog.h"
#include "DeviceCore.h"
#include "lumeko/common/log/Logger.h"
#include "lumeko/devices/testing/SimulatedAmplifiers.h"

namespace lumeko::devices {
namespace {

// Tests set this on one thread while the amplifier threads read it, so it is atomic. False means
// signals go through the amplifier's queue.
std::atomic<bool> synchronous{false};

}  // namespace

void testing::setSynchronousSignals(bool on)
{
    synchronous = on;
}

bool testing::synchronousSignals()
{
    return synchronous;
}

}  // namespace lumeko::devices

namespace lumeko::devices::detail {
namespace {

void reportFailure(const std::string& service, const char* what)
{
    // The text goes to standard error when getLogger yields no logger.
    const std::string text = "simulated amplifier \"" + service + "\": a signal handler failed: " + what;
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Application))
        logger->error("{}", text);
    else
        std::cerr << "error: " << text << '\n';
}

// A fresh amplifier: standby, nothing muted, each channel on "its" analog input, source 0 selected
// (failover: source 1).
AmplifierState initialState(const AmplifierModel& model)
{
    AmplifierState s;
    // Negative counts in a model are treated as zero.
    const auto n = static_cast<std::size_t>(std::max(model.channels, 0));
    s.channels.resize(n);
    for (std::size_t ch = 0; ch < n; ++ch) {
        ChannelState& c = s.channels[ch];
        c.analog.assign(static_cast<std::size_t>(std::max(model.analogInputs, 0)), false);
        c.aes.assign(static_cast<std::size_t>(std::max(model.aesInputs, 0)), false);
        c.dante.assign(static_cast<std::size_t>(std::max(model.danteInputs, 0)), false);
        // Spreads the channels over the analog inputs: with 4 channels and 2 inputs, channels 0
        // and 2 select input 0 and channels 1 and 3 select input 1.
        if (!c.analog.empty())
            c.analog[ch % c.analog.size()] = true;
        const auto sources = static_cast<std::size_t>(std::max(model.sourceSettings, 0));
        c.source[0].assign(sources, false);
        // Without failover support, selector 1 is an empty vector; with it, selector 1 has as many
        // entries as selector 0.
        c.source[1].assign(model.failoverSupported ? sources : 0, false);
        if (sources > 0)
            c.source[0][0] = true;
        // Failover starts on source 1 only when a second source exists.
        if (model.failoverSupported && sources > 1)
            c.source[1][1] = true;
    }
    s.gainReductionPeak.assign(n, 0.0f);
    s.gainReductionRms.assign(n, 0.0f);
    s.gainReductionAmp.assign(n, 0.0f);
    return s;
}

}  // namespace

Amplifier::Amplifier(std::string service, AmplifierModel model)
    : service_(std::move(service)), model_(std::move(model)), state_(initialState(model_))
{
    // The thread starts in the body, after every member run uses has been built.
    thread_ = std::thread([this] { run(); });
    // The first meter tick is due one interval after construction; each tick then schedules the
    // next one.
    post([this] { meterTick(); }, meterInterval);
}

Amplifier::~Amplifier()
{
    stop();
}

void Amplifier::stop()
{
    {
        std::lock_guard lock(queueMutex_);
        // Setting this under queueMutex_ makes post refuse new tasks and lets run see the flag
        // when it wakes. Emptying the queue releases what the pending tasks captured.
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // Joining its own thread would throw, so a stop called from a task on this amplifier's thread
    // detaches instead. The loop then ends after that task because stopping_ is set.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    else if (thread_.joinable())
        thread_.detach();
}

void Amplifier::attach(const std::shared_ptr<DeviceCore>& core)
{
    std::lock_guard lock(stateMutex_);
    // Drivers that no longer exist are pruned here, so the list does not grow with every attach.
    std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
    listeners_.push_back(core);
}

std::vector<std::shared_ptr<DeviceCore>> Amplifier::listeners()
{
    // Each driver is locked under stateMutex_ and returned as an owning pointer. Callers can then
    // run driver code after the lock is released, and no driver disappears mid-call.
    std::vector<std::shared_ptr<DeviceCore>> out;
    std::lock_guard lock(stateMutex_);
    for (const auto& w : listeners_) {
        if (auto core = w.lock())
            out.push_back(std::move(core));
    }
    return out;
}

void Amplifier::post(std::function<void()> task, std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(queueMutex_);
        // Once the amplifier is stopping, new tasks are dropped silently.
        if (stopping_)
            return;
        // std::multimap inserts an equal key after the ones already there, which keeps tasks due
        // at the same time in posting order.
        queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake_.notify_all();
}

void Amplifier::notify(std::function<void(DeviceCore&)> f)
{
    // With synchronous signals the drivers are called on this thread before notify returns.
    if (testing::synchronousSignals()) {
        for (const auto& core : listeners())
            f(*core);
        return;
    }
    // Otherwise the drivers are listed when the task runs, so a driver attached after this call
    // but before the task runs also receives it.
    post([this, f = std::move(f)] {
        for (const auto& core : listeners())
            f(*core);
    });
}

void Amplifier::run()
{
    std::unique_lock lock(queueMutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            // The wait has no predicate; the loop re-checks stopping_ and the queue after every
            // wake, spurious ones included.
            wake_.wait(lock);
            continue;
        }
        const auto due = queue_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // post wakes this wait, so a newly posted task due before the current head is seen in
            // time.
            wake_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // The queue lock is dropped while the task runs, so the task and other threads can post.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            // A failing handler is reported, and the loop goes on with the next task.
            reportFailure(service_, e.what());
        } catch (...) {
            reportFailure(service_, "unknown exception");
        }
        task = nullptr;  // release what the task holds before taking the lock again
        lock.lock();
    }
}

void Amplifier::meterTick()
{
    // The next tick is scheduled first, so the meter keeps running even when a supermeter handler
    // below throws.
    post([this] { meterTick(); }, meterInterval);

    std::vector<std::shared_ptr<DeviceCore>> online;
    for (auto& core : listeners()) {
        if (core->isOnline())
            online.push_back(std::move(core));
    }
    const bool changed = withState([&](AmplifierState& s) {
        // The meters move only while the amplifier is powered and at least one attached driver is
        // online.
        const bool active = s.powered && !online.empty();
        if (!active) {
            // Without signal the meters fall back to zero once.
            bool wasMoving = false;
            for (auto* v : {&s.gainReductionPeak, &s.gainReductionRms, &s.gainReductionAmp}) {
                for (float& x : *v) {
                    wasMoving = wasMoving || x != 0.0f;
                    x = 0.0f;
                }
            }
            // A change is reported only when some value was not yet zero, so the drop to zero
            // fires once and idle ticks fire nothing.
            return wasMoving;
        }
        // Each tick advances the phase by 0.35, and each channel is offset by a further 0.9.
        const double t = static_cast<double>(++s.meterTicks) * 0.35;
        for (std::size_t ch = 0; ch < s.gainReductionPeak.size(); ++ch) {
            const double phase = t + static_cast<double>(ch) * 0.9;
            const double level = 0.5 + 0.5 * std::sin(phase);  // 0 .. 1
            // level lies between 0 and 1, and the values are rounded to hundredths. At level 1 the
            // peak is 6.00, the RMS 4.00 and the amp 1.50. The amp value stays 0 until level
            // exceeds 0.7.
            s.gainReductionPeak[ch] = static_cast<float>(std::round(level * 600.0) / 100.0);
            s.gainReductionRms[ch] = static_cast<float>(std::round(level * level * 400.0) / 100.0);
            s.gainReductionAmp[ch] = static_cast<float>(std::round(std::max(0.0, level - 0.7) * 500.0) / 100.0);
        }
        return true;
    });
    if (changed) {
        // Only online drivers are told, and they are told after withState has released the lock.
        for (const auto& core : online)
            core->fireSupermeter();
    }
}

// The call log is made first so that it outlives the amplifiers' threads at process exit
// (handlers on those threads may still call the drivers).
AmplifierRegistry::AmplifierRegistry()
{
    CallLog::instance();
}

AmplifierRegistry& AmplifierRegistry::instance()
{
    static AmplifierRegistry registry;
    return registry;
}

std::shared_ptr<Amplifier> AmplifierRegistry::get(const std::string& service, const AmplifierModel& model)
{
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty pointer for a new name, which is then filled. For an existing
    // name, the model passed in is not used.
    auto& amp = amplifiers_[service];
    if (!amp)
        amp = std::make_shared<Amplifier>(service, model);
    return amp;
}

AmplifierRegistry::~AmplifierRegistry()
{
    // Ends every amplifier's thread when the registry is destroyed at process exit, including
    // amplifiers still held elsewhere; their later posts are then dropped.
    for (auto& [service, amp] : amplifiers_)
        amp->stop();
}

}  // namespace lumeko::devices::detail
