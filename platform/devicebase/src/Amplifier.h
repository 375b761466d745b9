// A simulated amplifier: its state, and the thread on which every change is signalled to the drivers
// attached to it. One per service name, kept for the life of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumeko/common/SpeakerSetting.h"
#include "lumeko/devices/AmplifierModel.h"

namespace lumeko::devices::detail {

class DeviceCore;

struct ChannelState {
    bool mute = false;
    std::vector<bool> analog;
    std::vector<bool> aes;
    std::vector<bool> dante;
    std::vector<bool> source[2];  // selector 0 and 1
    std::optional<lumeko::common::SpeakerSetting> setting;
};

struct AmplifierState {
    bool powered = false;
    std::vector<ChannelState> channels;
    std::vector<float> gainReductionPeak;
    std::vector<float> gainReductionRms;
    std::vector<float> gainReductionAmp;
    std::uint64_t meterTicks = 0;
};

class Amplifier {
public:
    static constexpr std::chrono::milliseconds meterInterval{200};

    Amplifier(std::string service, AmplifierModel model);
    ~Amplifier();
    Amplifier(const Amplifier&) = delete;
    Amplifier& operator=(const Amplifier&) = delete;

    const std::string& service() const { return service_; }
    const AmplifierModel& model() const { return model_; }

    // Runs f on the state under the amplifier's lock; f must not call out.
    template <typename F>
    auto withState(F&& f)
    {
        std::lock_guard lock(stateMutex_);
        return f(state_);
    }

    void attach(const std::shared_ptr<DeviceCore>& core);
    // Runs task on the amplifier's thread after the delay (tasks of equal time run in posting order).
    void post(std::function<void()> task, std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    // Runs f for every attached driver on the amplifier's thread, no lock held (with synchronous
    // signals: right away on the caller's thread).
    void notify(std::function<void(DeviceCore&)> f);
    // Ends the thread; pending tasks are dropped.
    void stop();

private:
    void run();
    void meterTick();
    std::vector<std::shared_ptr<DeviceCore>> listeners();

    const std::string service_;
    const AmplifierModel model_;

    std::mutex stateMutex_;
    AmplifierState state_;
    std::vector<std::weak_ptr<DeviceCore>> listeners_;  // under stateMutex_

    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's amplifiers by service name.
class AmplifierRegistry {
public:
    static AmplifierRegistry& instance();
    // The amplifier of the service; made with the model when it does not exist yet.
    std::shared_ptr<Amplifier> get(const std::string& service, const AmplifierModel& model);
    ~AmplifierRegistry();

private:
    AmplifierRegistry();
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Amplifier>> amplifiers_;
};

}  // namespace lumeko::devices::detail
