// The scripted source: each browse schedules the matching services' arrivals and departures.
#include "sim_source.h"

#include <exception>

#include "log.h"

namespace lumeko::devices::mdns::detail {
namespace {

// Compares type and domain with one trailing dot dropped from each side, so a scripted "local"
// matches a browse for "local." and "_bl._tcp" matches "_bl._tcp."; the instance name plays no
// part.
bool matches(const MdnsAdapter::Service& scripted, const MdnsAdapter::BrowseKey& key) {
    return withoutTrailingDot(scripted.serviceType) == withoutTrailingDot(key.serviceType) &&
           withoutTrailingDot(scripted.domain) == withoutTrailingDot(key.domain);
}

}  // namespace

SimSource::SimSource(const std::string& path, ReportSink& sink) : sink_(sink) {
    // readScript throws on any problem. The error is logged and script_ stays empty, so every
    // later browse finds nothing to schedule.
    try {
        script_ = readScript(path);
        log(spdlog::level::info, "mDNS: answering from the simulator file {} ({} services)", path, script_.size());
    } catch (const std::exception& error) {
        log(spdlog::level::err, "mDNS: simulator file {} (LUMEKO_MDNS_SIM) cannot be used: {}; no services will be reported",
            path, error.what());
    }
}

void SimSource::browse(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(mutex_);
    // A key already in browsing_ schedules nothing again, so browsing the same key twice reports
    // each service once. stopBrowsing and restart erase keys, which lets a later browse of them
    // schedule the script anew.
    if (!browsing_.insert(key).second)
        return;
    const std::string type = MdnsAdapter::recordServiceType(key.serviceType);
    for (const auto& scripted : script_) {
        if (!matches(scripted.service, key))
            continue;
        Report added;
        added.kind = Report::Kind::Added;
        added.browse = key;
        added.service = scripted.service;
        // Type and domain come from the browse, not from the file. For example, a scripted domain
        // "local" browsed as "local." gives "Panel 7._bl._tcp.local.".
        added.service.serviceType = type;
        added.service.domain = key.domain;
        added.service.fullServiceName =
            MdnsAdapter::composeFullServiceName(added.service.instanceName, type, key.domain);
        Report removed;
        removed.kind = Report::Kind::Removed;
        removed.browse = key;
        // The key is built from the rewritten service, so the removal carries exactly the key of
        // the addition it undoes.
        removed.key = added.service.key();
        sink_.post(std::move(added), std::chrono::milliseconds(scripted.atMs));
        // An entry without until_ms is only ever added; its removal report is simply dropped
        // unposted.
        if (scripted.untilMs)
            sink_.post(std::move(removed), std::chrono::milliseconds(*scripted.untilMs));
    }
}

void SimSource::stopBrowsing(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(mutex_);
    browsing_.erase(key);
}

void SimSource::restart() {
    std::lock_guard lock(mutex_);
    browsing_.clear();
}

void SimSource::shutdown() { restart(); }

}  // namespace lumeko::devices::mdns::detail
