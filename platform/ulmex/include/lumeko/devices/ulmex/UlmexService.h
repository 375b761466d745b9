// The process-wide audio-network service. Discovered devices reach the registered handlers on the
// service's own thread. Without a real audio network it reports what LUMEKO_ULMEX_SIM lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "lumeko/devices/discovery/IDiscoveredDeviceInformation.h"
#include "lumeko/devices/ulmex/DiscoverySettings.h"

namespace lumeko::devices::ulmex {

class UlmexService {
public:
    // appeared: true when the device appeared, false when it disappeared.
    using DiscoverySignal =
        boost::signals2::signal<void(std::shared_ptr<discovery::IDiscoveredDeviceInformation>, bool appeared)>;
    using DiscoveryHandler = DiscoverySignal::slot_type;

    static UlmexService& getInstance();

    UlmexService(const UlmexService&) = delete;
    UlmexService& operator=(const UlmexService&) = delete;

    // Handlers run on the service's thread; disconnecting does not wait for a running call.
    boost::signals2::connection registerDiscoveryHandler(const DiscoveryHandler& handler);

    // Starts discovery; an empty optional runs the service with its own defaults. Starting a running
    // service starts it afresh: every device is reported again (to every handler) relative to this start.
    virtual void start(std::optional<DiscoverySettings> settings);
    // Stops discovery; reports already running finish first (unless called from a handler, which
    // never waits). Stopping a stopped service does nothing.
    virtual void stop();

    bool isRunning() const;

    // Test hook: true after every start, false when a running service is told to stop (before its
    // reporting thread has ended). Called on the starting or stopping thread, no lock held.
    using RunningSignal = boost::signals2::signal<void(bool running)>;
    boost::signals2::connection onRunningChanged(const RunningSignal::slot_type& slot);
    // The settings of the last start (empty optional when started without, or never started).
    std::optional<DiscoverySettings> settings() const;

    // Driver families hook themselves in once (registering again is harmless).
    void registerDeviceHooks(const std::string& family);
    bool hasDeviceHooks(const std::string& family) const;

    virtual ~UlmexService();

protected:
    UlmexService();

private:
    struct Runner;
    // Stops a reporting thread and joins it, or, on that thread itself, keeps it for a later join.
    void retire(std::unique_ptr<Runner> runner);

    mutable std::mutex mutex_;
    DiscoverySignal discovered_;
    RunningSignal runningChanged_;
    std::unique_ptr<Runner> runner_;
    std::vector<std::unique_ptr<Runner>> retired_;  // stopped from their own thread, not yet joined
    std::optional<DiscoverySettings> settings_;
    std::set<std::string> hookedFamilies_;
};

}  // namespace lumeko::devices::ulmex
