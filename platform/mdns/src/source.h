// What the browser needs of a source of reports (the network or a script).
#pragma once

#include <chrono>
#include <string>

#include "lumeko/devices/mdns/MdnsAdapter.h"

namespace lumeko::devices::mdns::detail {

// "local" and "local." name the same domain, "_bl._tcp" and "_bl._tcp." the same type.
inline std::string withoutTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

struct Report {
    enum class Kind { Added, Removed };
    Kind kind = Kind::Added;
    MdnsAdapter::BrowseKey browse;  // the browse that produced it
    MdnsAdapter::Service service;   // Added
    MdnsAdapter::ServiceKey key;    // Removed
};

// Hands reports to the browser's own thread, which calls the handlers.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void post(Report report, std::chrono::milliseconds delay) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual void browse(const MdnsAdapter::BrowseKey& key) = 0;
    // After return the source posts nothing more for the key.
    virtual void stopBrowsing(const MdnsAdapter::BrowseKey& key) = 0;
    // After return the source posts nothing more for any earlier browse.
    virtual void restart() = 0;
    // Stops the source's own threads; nothing is posted afterwards.
    virtual void shutdown() = 0;
};

}  // namespace lumeko::devices::mdns::detail
