// The scripted source: answers browses from the file LUMEKO_MDNS_SIM names.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "source.h"

namespace lumeko::devices::mdns::detail {

struct ScriptedService {
    MdnsAdapter::Service service;  // instanceName, serviceType and domain as written in the file
    unsigned atMs = 0;
    std::optional<unsigned> untilMs;
};

// Reads a script; throws std::runtime_error with a text that says what is wrong.
std::vector<ScriptedService> readScript(const std::string& path);

class SimSource : public Source {
public:
    // A file that cannot be used is reported on the log; the source then answers nothing.
    SimSource(const std::string& path, ReportSink& sink);

    void browse(const MdnsAdapter::BrowseKey& key) override;
    void stopBrowsing(const MdnsAdapter::BrowseKey& key) override;
    void restart() override;
    void shutdown() override;

private:
    ReportSink& sink_;
    std::vector<ScriptedService> script_;
    std::mutex mutex_;
    std::set<MdnsAdapter::BrowseKey> browsing_;
};

}  // namespace lumeko::devices::mdns::detail
