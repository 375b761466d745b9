// The framework's mDNS browser: reports services of the browsed types as they come and go.
#pragma once

#include <memory>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "lumeko/devices/mdns/MdnsAdapter.h"

namespace lumeko::devices::mdns {

// Reports arrive on the browser's own thread, never on the caller's. The browser
// answers from the network (Avahi), or from the file LUMEKO_MDNS_SIM names.
// Destruction stops and joins that thread: no handler runs once it has returned.
class Mdns {
public:
    using ServiceAddedSignal = boost::signals2::signal<void(const MdnsAdapter::Service&)>;
    using ServiceRemovedSignal = boost::signals2::signal<void(const MdnsAdapter::ServiceKey&)>;
    using ServiceListChangedSignal = boost::signals2::signal<void()>;

    Mdns();
    ~Mdns();
    Mdns(const Mdns&) = delete;
    Mdns& operator=(const Mdns&) = delete;

    // Reports every present and future service of the key's type and domain.
    void browseService(const MdnsAdapter::BrowseKey& key);
    // Stops the reports of that browse; nothing is reported as removed.
    void stopBrowsingService(const MdnsAdapter::BrowseKey& key);
    // Drops every browse and forgets what was reported (reconnecting to the
    // daemon); the next browseService reports the present services again.
    void restart();

    boost::signals2::connection onServiceAdded(const ServiceAddedSignal::slot_type& slot);
    boost::signals2::connection onServiceRemoved(const ServiceRemovedSignal::slot_type& slot);
    // Called after every added or removed report.
    boost::signals2::connection onServiceListChanged(const ServiceListChangedSignal::slot_type& slot);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumeko::devices::mdns
