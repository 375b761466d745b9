// The process-wide audio-network service. Each start runs one reporting thread that sends the
// scripted devices to the handlers at their times; no lock is held while a handler runs, and the
// service never waits for its own thread (a handler may start or stop the service).
#include "lumeko/devices/ulmex/UlmexService.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "SimScript.h"
#include "lumeko/devices/discovery/ServiceInformation.h"

namespace lumeko::devices::ulmex {

struct UlmexService::Runner {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::thread thread;

    void requestStop()
    {
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
        }
        wake.notify_all();
    }

    // Joins unless called on its own thread, which cannot wait for itself.
    bool joinUnlessSelf()
    {
        if (!thread.joinable())
            return true;
        if (thread.get_id() == std::this_thread::get_id())
            return false;
        thread.join();
        return true;
    }

    ~Runner()
    {
        if (thread.joinable())
            thread.detach();  // only reached for a runner retired from its own thread at process exit
    }
};

UlmexService& UlmexService::getInstance()
{
    static UlmexService instance;
    return instance;
}

UlmexService::UlmexService() = default;

UlmexService::~UlmexService()
{
    stop();
}

boost::signals2::connection UlmexService::registerDiscoveryHandler(const DiscoveryHandler& handler)
{
    return discovered_.connect(handler);
}

void UlmexService::start(std::optional<DiscoverySettings> settings)
{
    sim::Script script = sim::loadScriptFromEnvironment("LUMEKO_ULMEX_SIM");

    auto runner = std::make_unique<Runner>();
    Runner* r = runner.get();
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Runner> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(runner_);
        settings_ = std::move(settings);
        runner_ = std::move(runner);
        // The thread starts under the lock so that a concurrent stop sees it joinable.
        r->thread = std::thread([this, r, started, script = std::move(script)] {
            std::vector<std::shared_ptr<discovery::ServiceInformation>> infos;
            for (const auto& d : script.devices)
                infos.push_back(std::make_shared<discovery::ServiceInformation>(d.fullservicename, d.modelname,
                                                                                d.deviceName));
            for (const auto& event : script.events) {
                {
                    std::unique_lock lock(r->mutex);
                    const auto due = started + std::chrono::milliseconds(event.atMs);
                    if (r->wake.wait_until(lock, due, [r] { return r->stopRequested; }))
                        return;
                }
                discovered_(infos[event.device], event.appeared);
            }
        });
    }
    retire(std::move(previous));
    runningChanged_(true);
}

void UlmexService::stop()
{
    std::unique_ptr<Runner> current;
    {
        std::lock_guard lock(mutex_);
        current = std::move(runner_);
    }
    if (!current)
        return;
    runningChanged_(false);
    retire(std::move(current));
}

void UlmexService::retire(std::unique_ptr<Runner> runner)
{
    std::vector<std::unique_ptr<Runner>> toJoin;
    {
        std::lock_guard lock(mutex_);
        toJoin.swap(retired_);
    }
    if (runner) {
        runner->requestStop();
        toJoin.push_back(std::move(runner));
    }
    std::vector<std::unique_ptr<Runner>> keep;
    for (auto& r : toJoin) {
        if (!r->joinUnlessSelf())
            keep.push_back(std::move(r));
    }
    if (!keep.empty()) {
        std::lock_guard lock(mutex_);
        for (auto& r : keep)
            retired_.push_back(std::move(r));
    }
}

boost::signals2::connection UlmexService::onRunningChanged(const RunningSignal::slot_type& slot)
{
    return runningChanged_.connect(slot);
}

bool UlmexService::isRunning() const
{
    std::lock_guard lock(mutex_);
    return runner_ != nullptr;
}

std::optional<DiscoverySettings> UlmexService::settings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

void UlmexService::registerDeviceHooks(const std::string& family)
{
    std::lock_guard lock(mutex_);
    hookedFamilies_.insert(family);
}

bool UlmexService::hasDeviceHooks(const std::string& family) const
{
    std::lock_guard lock(mutex_);
    return hookedFamilies_.count(family) != 0;
}

}  // namespace lumeko::devices::ulmex
