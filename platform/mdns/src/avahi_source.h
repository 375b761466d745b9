// The network source: browsing and resolving through the Avahi daemon on Avahi's own thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include "source.h"

namespace lumeko::devices::mdns::detail {

class AvahiSource : public Source {
public:
    explicit AvahiSource(ReportSink& sink);
    ~AvahiSource() override;

    void browse(const MdnsAdapter::BrowseKey& key) override;
    void stopBrowsing(const MdnsAdapter::BrowseKey& key) override;
    void restart() override;
    void shutdown() override;

private:
    // One announcement of a service: the daemon sees a service once per interface and protocol.
    using ItemId = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;
    struct Browse;
    struct Item {
        Browse* browse = nullptr;
        ItemId id;
        AvahiServiceResolver* resolver = nullptr;
        bool resolved = false;
        MdnsAdapter::Service service;
    };
    struct Browse {
        AvahiSource* source = nullptr;
        MdnsAdapter::BrowseKey key;
        AvahiServiceBrowser* browser = nullptr;
        std::map<ItemId, std::unique_ptr<Item>> items;
        // Instance name -> the announcement it was reported from; a service is
        // reported once however many interfaces it is seen on.
        std::map<std::string, ItemId> reported;
    };

    bool connect();     // caller holds mutex_
    void disconnect();  // caller holds mutex_
    static void freeBrowse(Browse& browse);
    void itemAppeared(Browse& browse, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                      const char* type, const char* domain);
    void itemGone(Browse& browse, const ItemId& id);
    void itemResolved(Item& item, const char* host, const AvahiAddress* address, std::uint16_t port,
                      AvahiStringList* txt);

    static void onClient(AvahiClient* client, AvahiClientState state, void* self);
    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags flags, void* browse);
    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char* host, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags flags, void* item);

    ReportSink& sink_;
    std::mutex mutex_;  // callers' side: connection and the browse table's shape
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    bool running_ = false;    // Avahi's thread runs
    bool attempted_ = false;  // a connection was tried since the last restart
    bool restarted_ = false;  // restart() was called and no connection tried since
    bool connected_ = false;  // set before Avahi's thread starts; read by onClient
    std::map<MdnsAdapter::BrowseKey, std::unique_ptr<Browse>> browses_;  // under the poll lock while running
};

}  // namespace lumeko::devices::mdns::detail
