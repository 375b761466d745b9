// The process-wide audio-network service shared by every backend of the process:
// the first user hooks the WZQ family in (once per process) and starts the service,
// the last one stops it. A user that joins later is told of the devices already present.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lumeko/devices/discovery/IDiscoveredDeviceInformation.h"

namespace lumeko::services {

class NetworkDiscovery {
public:
    using Handler =
        std::function<void(const std::shared_ptr<devices::discovery::IDiscoveredDeviceInformation>&, bool appeared)>;

    // Unsubscribes on destruction (or on disconnect); the last one stops the service.
    class Subscription {
    public:
        Subscription() = default;
        explicit Subscription(std::uint64_t id) : id_(id) {}
        Subscription(Subscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
        Subscription& operator=(Subscription&& o) noexcept;
        ~Subscription() { disconnect(); }
        void disconnect();
        bool connected() const { return id_ != 0; }

    private:
        std::uint64_t id_ = 0;
    };

    // The handler runs on the service's thread, or on the caller's for the devices
    // already present; it must not subscribe or unsubscribe.
    static Subscription subscribe(Handler handler);
    // How many subscriptions are open (for tests).
    static int users();
};

}  // namespace lumeko::services
