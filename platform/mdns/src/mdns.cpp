// The browser: picks its source, hands the sources' reports to the handlers on its own thread.
#include "lumeko/devices/mdns/Mdns.h"

#include <cstdlib>
#include <mutex>

#include "avahi_source.h"
#include "dispatcher.h"
#include "sim_source.h"

namespace lumeko::devices::mdns {

namespace {
struct Signals {
    Mdns::ServiceAddedSignal added;
    Mdns::ServiceRemovedSignal removed;
    Mdns::ServiceListChangedSignal listChanged;
};
}  // namespace

struct Mdns::Impl {
    std::shared_ptr<Signals> signals = std::make_shared<Signals>();
    std::mutex control;  // one browse, stop or restart at a time
    // Declared before the source: the source posts into it until it is shut down.
    detail::Dispatcher dispatcher{[signals = signals](const detail::Report& report) {
        if (report.kind == detail::Report::Kind::Added)
            signals->added(report.service);
        else
            signals->removed(report.key);
        signals->listChanged();
    }};
    std::unique_ptr<detail::Source> source;
};

Mdns::Mdns() : impl_(std::make_unique<Impl>()) {
    const char* script = std::getenv("LUMEKO_MDNS_SIM");
    if (script && *script)
        impl_->source = std::make_unique<detail::SimSource>(script, impl_->dispatcher);
    else
        impl_->source = std::make_unique<detail::AvahiSource>(impl_->dispatcher);
}

Mdns::~Mdns() {
    // Sources first (Avahi's thread is joined), then the browser's own thread:
    // once this returns no handler runs.
    impl_->source->shutdown();
    impl_->dispatcher.stop();
}

void Mdns::browseService(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(impl_->control);
    impl_->source->browse(key);
}

void Mdns::stopBrowsingService(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(impl_->control);
    impl_->source->stopBrowsing(key);
    impl_->dispatcher.drop(key);
}

void Mdns::restart() {
    std::lock_guard lock(impl_->control);
    impl_->source->restart();
    impl_->dispatcher.dropAll();
}

boost::signals2::connection Mdns::onServiceAdded(const ServiceAddedSignal::slot_type& slot) {
    return impl_->signals->added.connect(slot);
}

boost::signals2::connection Mdns::onServiceRemoved(const ServiceRemovedSignal::slot_type& slot) {
    return impl_->signals->removed.connect(slot);
}

boost::signals2::connection Mdns::onServiceListChanged(const ServiceListChangedSignal::slot_type& slot) {
    return impl_->signals->listChanged.connect(slot);
}

}  // namespace lumeko::devices::mdns
