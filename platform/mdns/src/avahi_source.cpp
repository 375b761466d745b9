// The network source: Avahi's threaded poll runs the browsers and resolvers; every
// report is posted to the browser's own thread, so no handler runs under Avahi's lock.
#include "avahi_source.h"

#include <atomic>
#include <utility>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include "log.h"

namespace lumeko::devices::mdns::detail {
namespace {

std::string errorText(AvahiClient* client) { return avahi_strerror(avahi_client_errno(client)); }

// "No daemon reachable" is a warning once per process (a program may make a browser per
// connection), again after an explicit restart or once a daemon was reached in between.
std::atomic<bool> unreachableWarned{false};

// Holds Avahi's lock while a caller (never Avahi's own thread) changes the browse table.
class PollLock {
public:
    // When Avahi's thread is not running, no other thread touches the browse table, so no lock is
    // taken and poll_ stays null.
    PollLock(AvahiThreadedPoll* poll, bool running) : poll_(running ? poll : nullptr) {
        if (poll_)
            avahi_threaded_poll_lock(poll_);
    }
    ~PollLock() {
        if (poll_)
            avahi_threaded_poll_unlock(poll_);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

}  // namespace

AvahiSource::AvahiSource(ReportSink& sink) : sink_(sink) {}

AvahiSource::~AvahiSource() { shutdown(); }

// Returns true while a client exists; after one failed attempt it returns false without retrying
// until restart() clears attempted_.
bool AvahiSource::connect() {
    if (client_)
        return true;
    if (attempted_)
        return false;
    attempted_ = true;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        log(spdlog::level::warn, "mDNS: cannot create the Avahi event loop; no services will be reported");
        return false;
    }
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiSource::onClient, this,
                               &error);
    // The restart flag is consumed by every attempt, whether it succeeds or fails.
    const bool restarted = std::exchange(restarted_, false);
    if (!client_) {
        // Warns for the first unreachable daemon in the process or right after a restart;
        // otherwise it logs at debug. For example, with two browsers and no daemon, only the first
        // one warns.
        const bool warn = !unreachableWarned.exchange(true) || restarted;
        log(warn ? spdlog::level::warn : spdlog::level::debug,
            "mDNS: no Avahi daemon reachable ({}); no services will be reported", avahi_strerror(error));
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        return false;
    }
    // A reached daemon re-arms the warning, so a later loss of the daemon warns again.
    unreachableWarned = false;
    // Set before the thread starts so onClient, which runs on Avahi's thread, reads a settled
    // value; until then onClient stays silent and the log lines here speak.
    connected_ = true;
    if (avahi_threaded_poll_start(poll_) < 0) {
        log(spdlog::level::warn, "mDNS: cannot start the Avahi event loop; no services will be reported");
        // running_ is still false, so disconnect frees the client and poll without stopping a
        // thread; attempted_ stays set, so no retry happens before restart().
        disconnect();
        return false;
    }
    running_ = true;
    return true;
}

void AvahiSource::disconnect() {
    // The thread is joined before any browse is freed, so no callback can reach a freed Browse or
    // Item; browsers and resolvers go before the client, and the client before the poll.
    if (running_)
        avahi_threaded_poll_stop(poll_);  // joins Avahi's thread
    running_ = false;
    connected_ = false;
    for (auto& [key, browse] : browses_)
        freeBrowse(*browse);
    browses_.clear();
    if (client_)
        avahi_client_free(client_);
    client_ = nullptr;
    if (poll_)
        avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
}

// Resolvers go before their browser; reported names are dropped without posting Removed reports.
void AvahiSource::freeBrowse(Browse& browse) {
    for (auto& [id, item] : browse.items)
        if (item->resolver)
            avahi_service_resolver_free(item->resolver);
    browse.items.clear();
    browse.reported.clear();
    if (browse.browser)
        avahi_service_browser_free(browse.browser);
    browse.browser = nullptr;
}

void AvahiSource::browse(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(mutex_);
    if (!connect())
        return;
    PollLock pollLock(poll_, running_);
    // A key already browsed is ignored; keys compare by exact text, so "local" and "local." are
    // two browses.
    if (browses_.count(key))
        return;
    auto browse = std::make_unique<Browse>();
    browse->source = this;
    browse->key = key;
    const std::string type = withoutTrailingDot(key.serviceType);
    const std::string domain = withoutTrailingDot(key.domain);
    // An empty domain is passed as null, leaving the domain choice to Avahi; the Browse's address
    // is the callback's context and stays fixed when the unique_ptr moves into the map.
    browse->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                                domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0),
                                                &AvahiSource::onBrowse, browse.get());
    // The failed browse is not kept, so a later browse of the same key tries again.
    if (!browse->browser) {
        log(spdlog::level::warn, "mDNS: cannot browse \"{}\" in \"{}\": {}", key.serviceType, key.domain,
            errorText(client_));
        return;
    }
    browses_.emplace(key, std::move(browse));
}

void AvahiSource::stopBrowsing(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(mutex_);
    PollLock pollLock(poll_, running_);
    auto found = browses_.find(key);
    if (found == browses_.end())
        return;
    freeBrowse(*found->second);
    browses_.erase(found);
}

void AvahiSource::restart() {
    std::lock_guard lock(mutex_);
    disconnect();
    attempted_ = false;
    restarted_ = true;
}

void AvahiSource::shutdown() {
    std::lock_guard lock(mutex_);
    disconnect();
}

// Runs on Avahi's thread under its lock, from onBrowse; a repeated announcement for the same
// interface, protocol and name is ignored.
void AvahiSource::itemAppeared(Browse& browse, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                               const char* type, const char* domain) {
    ItemId id{interface, protocol, name};
    if (browse.items.count(id))
        return;
    auto item = std::make_unique<Item>();
    item->browse = &browse;
    item->id = id;
    // Callers compare IPv4 addresses, so ask for the IPv4 address whichever protocol carried the announcement.
    item->resolver = avahi_service_resolver_new(client_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                                AvahiLookupFlags(0), &AvahiSource::onResolve, item.get());
    // An item whose resolver could not be made is not stored, so its later removal finds nothing
    // and reports nothing.
    if (!item->resolver) {
        log(spdlog::level::warn, "mDNS: cannot resolve \"{}\" ({} in {}): {}", name, type, domain, errorText(client_));
        return;
    }
    browse.items.emplace(std::move(id), std::move(item));
}

// Names come from the browse key, not from Avahi's arguments: key {"_bl._tcp", "local"} with
// instance "Panel 1" gives type "_bl._tcp." and full name "Panel 1._bl._tcp.local".
void AvahiSource::itemResolved(Item& item, const char* host, const AvahiAddress* address, std::uint16_t port,
                               AvahiStringList* txt) {
    Browse& browse = *item.browse;
    auto& service = item.service;
    service.instanceName = std::get<2>(item.id);
    service.serviceType = MdnsAdapter::recordServiceType(browse.key.serviceType);
    service.domain = browse.key.domain;
    service.fullServiceName =
        MdnsAdapter::composeFullServiceName(service.instanceName, service.serviceType, service.domain);
    service.hostName = host ? host : "";
    // Zero-filled, so a null address leaves ipAddress empty.
    char addressText[AVAHI_ADDRESS_STR_MAX] = {};
    if (address)
        avahi_address_snprint(addressText, sizeof addressText, address);
    service.ipAddress = addressText;
    service.port = port;
    service.interfaceIndex = std::get<0>(item.id);
    service.txt.clear();
    // A TXT entry without '=' gives a null value, stored as an empty string; size is used because
    // the value may hold NUL bytes.
    for (AvahiStringList* entry = txt; entry; entry = avahi_string_list_get_next(entry)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(entry, &key, &value, &size) != 0)
            continue;
        service.txt.emplace(key, value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    item.resolved = true;
    // The same instance seen on another interface or protocol keeps its data on this item but is
    // not reported a second time.
    if (browse.reported.count(service.instanceName))
        return;
    browse.reported.emplace(service.instanceName, item.id);
    sink_.post(Report{Report::Kind::Added, browse.key, service, {}}, std::chrono::milliseconds(0));
}

void AvahiSource::itemGone(Browse& browse, const ItemId& id) {
    auto found = browse.items.find(id);
    if (found == browse.items.end())
        return;
    if (found->second->resolver)
        avahi_service_resolver_free(found->second->resolver);
    browse.items.erase(found);
    const std::string& name = std::get<2>(id);
    auto reported = browse.reported.find(name);
    // Only the loss of the announcement that was reported changes what callers see.
    if (reported == browse.reported.end() || reported->second != id)
        return;
    // Still seen elsewhere: report it as it is seen there.
    for (auto& [otherId, other] : browse.items) {
        // Only a resolved announcement has service data to report; an unresolved one that resolves
        // later posts Added itself once the name is no longer in reported.
        if (std::get<2>(otherId) == name && other->resolved) {
            reported->second = otherId;
            // Posted as Added with no Removed before it. For example, "Panel 1" is reported from
            // interface 2 and also seen on 3; when 2 goes, Added carries interface 3's data.
            sink_.post(Report{Report::Kind::Added, browse.key, other->service, {}}, std::chrono::milliseconds(0));
            return;
        }
    }
    // No other resolved announcement remains, so the name is forgotten and Removed is posted with
    // a key rebuilt from the browse key.
    browse.reported.erase(reported);
    MdnsAdapter::ServiceKey key{name, MdnsAdapter::recordServiceType(browse.key.serviceType), browse.key.domain};
    sink_.post(Report{Report::Kind::Removed, browse.key, {}, key}, std::chrono::milliseconds(0));
}

void AvahiSource::onClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* source = static_cast<AvahiSource*>(self);
    // A failure while connecting is reported by connect() itself.
    if (state == AVAHI_CLIENT_FAILURE && source->connected_)
        log(spdlog::level::warn, "mDNS: lost the connection to the Avahi daemon ({}); no further services will be "
            "reported until the browser is restarted", errorText(client));
}

// Runs on Avahi's thread under its lock; ALL_FOR_NOW and CACHE_EXHAUSTED carry no service and are
// ignored.
void AvahiSource::onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                           AvahiLookupResultFlags, void* browsePointer) {
    auto& browse = *static_cast<Browse*>(browsePointer);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        browse.source->itemAppeared(browse, interface, protocol, name, type, domain);
        break;
    case AVAHI_BROWSER_REMOVE:
        browse.source->itemGone(browse, ItemId{interface, protocol, name});
        break;
    // The browse stays in the table after a failure, so browse() with the same key returns early
    // until stopBrowsing or restart.
    case AVAHI_BROWSER_FAILURE:
        log(spdlog::level::warn, "mDNS: browsing \"{}\" in \"{}\" failed: {}", browse.key.serviceType,
            browse.key.domain, errorText(browse.source->client_));
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void AvahiSource::onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char* name, const char* type, const char* domain, const char* host,
                            const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                            AvahiLookupResultFlags, void* itemPointer) {
    auto& item = *static_cast<Item*>(itemPointer);
    // On failure the item stays in browse.items unresolved, so it cannot stand in for another
    // announcement in itemGone.
    if (event == AVAHI_RESOLVER_FOUND)
        item.browse->source->itemResolved(item, host, address, port, txt);
    else
        log(spdlog::level::warn, "mDNS: cannot resolve \"{}\" ({} in {}): {}", name ? name : "", type ? type : "",
            domain ? domain : "", errorText(item.browse->source->client_));
    // One answer is enough; the resolver is not kept running.
    avahi_service_resolver_free(resolver);
    // Cleared so that freeBrowse and itemGone do not free the resolver a second time.
    item.resolver = nullptr;
}

}  // namespace lumeko::devices::mdns::detail
