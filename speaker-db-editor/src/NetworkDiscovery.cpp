// One registration on the audio-network service for the whole process, fanned out to
// the backends; counts its users so that one backend's end does not stop the others'.
#include "NetworkDiscovery.h"

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QDebug>

#include "lumeko/devices/discovery/ServiceInformation.h"
#include "lumeko/devices/ulmex/UlmexService.h"
#include "lumeko/devices/ulmex/wzq/OcaWZQDevice.h"

namespace lumeko::services {

namespace {

using Info = std::shared_ptr<devices::discovery::IDiscoveredDeviceInformation>;

// Process-wide state behind every Subscription. In the shown code the locks are always taken in
// the order lifecycle, delivery, data, and no path takes them in reverse.
struct Hub {
    std::mutex lifecycle;  // subscribe/unsubscribe, start/stop
    std::mutex delivery;   // one report (or one catch-up) at a time, so none is seen out of order
    std::mutex data;       // present and subscribers
    // Keyed by full service name: a second appearance of the same name adds nothing, so the
    // catch-up in subscribe lists each device once.
    std::vector<std::pair<std::string, Info>> present;  // in order of appearance
    // Handlers are held by shared_ptr so that report and subscribe can copy them out and call them
    // after the data lock is released.
    std::map<std::uint64_t, std::shared_ptr<NetworkDiscovery::Handler>> subscribers;
    // Ids start at 1 because a Subscription whose id is 0 counts as not connected.
    std::uint64_t nextId = 1;
    // Changed only under lifecycle, together with subscribers, so it equals the number of open
    // subscriptions. Going from 0 to 1 starts the service; going from 1 to 0 stops it.
    int users = 0;
    boost::signals2::connection connection;
    std::once_flag hooks;

    // Updates the device list, then calls every subscriber without the data lock held. The
    // delivery lock keeps this report from interleaving with a subscriber's catch-up.
    void report(const Info& info, bool appeared) {
        std::lock_guard order(delivery);
        std::vector<std::shared_ptr<NetworkDiscovery::Handler>> handlers;
        {
            std::lock_guard lock(data);
            // Only ServiceInformation entries are remembered for later subscribers; other kinds
            // reach the current handlers but are never replayed.
            if (const auto* service = dynamic_cast<const devices::discovery::ServiceInformation*>(info.get())) {
                auto it = present.begin();
                while (it != present.end() && it->first != service->fullservicename()) ++it;
                if (appeared && it == present.end()) present.emplace_back(service->fullservicename(), info);
                if (!appeared && it != present.end()) present.erase(it);
            }
            for (const auto& [id, handler] : subscribers) handlers.push_back(handler);
        }
        for (const auto& handler : handlers) call(*handler, info, appeared);
    }

    // An exception from one handler is logged, and the remaining handlers still get the report.
    static void call(const NetworkDiscovery::Handler& handler, const Info& info, bool appeared) {
        try {
            handler(info, appeared);
        } catch (const std::exception& e) {
            qWarning() << "Audio-network discovery handler failed:" << e.what();
        }
    }
};

Hub& hub() {
    static Hub instance;
    return instance;
}

void unsubscribe(std::uint64_t id) {
    Hub& h = hub();
    std::lock_guard life(h.lifecycle);
    {
        std::lock_guard lock(h.data);
        // An unknown or already-removed id returns before users is touched, so a second
        // unsubscribe cannot undercount.
        if (h.subscribers.erase(id) == 0) return;
    }
    if (--h.users > 0) return;
    h.connection.disconnect();
    // The service stops while lifecycle is held, so a concurrent subscribe cannot restart it
    // halfway.
    devices::ulmex::UlmexService::getInstance().stop();  // waits for a report still running
    std::lock_guard lock(h.data);
    h.present.clear();  // the next start reports every device again
}

}  // namespace

// Dropping this object's own subscription first can stop the service if it held the last one.
NetworkDiscovery::Subscription& NetworkDiscovery::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        disconnect();
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

void NetworkDiscovery::Subscription::disconnect() {
    if (id_ != 0) unsubscribe(std::exchange(id_, 0));
}

NetworkDiscovery::Subscription NetworkDiscovery::subscribe(Handler handler) {
    Hub& h = hub();
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::lock_guard life(h.lifecycle);
    auto& service = devices::ulmex::UlmexService::getInstance();
    // If start throws, the connection is undone and users stays 0, so the next subscribe tries
    // again from the beginning.
    if (h.users == 0) {
        std::call_once(h.hooks, [&] { devices::ulmex::wzq::OcaWZQDevice::registerDeviceHooks(service); });
        h.connection = service.registerDiscoveryHandler([](Info info, bool appeared) { hub().report(info, appeared); });
        try {
            service.start(std::nullopt);
        } catch (...) {
            h.connection.disconnect();
            throw;
        }
    }
    ++h.users;
    // The new subscriber is registered and caught up under delivery, so a report that arrives
    // meanwhile waits and reaches it afterwards. Lifecycle is still held here, which is why a
    // handler must not subscribe.
    std::lock_guard order(h.delivery);
    std::uint64_t id = 0;
    std::vector<std::pair<std::string, Info>> catchUp;
    {
        std::lock_guard lock(h.data);
        id = h.nextId++;
        h.subscribers.emplace(id, shared);
        catchUp = h.present;
    }
    for (const auto& [name, info] : catchUp) Hub::call(*shared, info, true);
    return Subscription(id);
}

int NetworkDiscovery::users() {
    std::lock_guard life(hub().lifecycle);
    return hub().users;
}

}  // namespace lumeko::services
