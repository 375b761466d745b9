// The records the mDNS browser reports.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace lumeko::devices::mdns {

class MdnsAdapter {
public:
    // What to browse: a service type ("_bl._tcp") and a domain ("local." or "local").
    struct BrowseKey {
        std::string serviceType;
        std::string domain;

        auto operator<=>(const BrowseKey&) const = default;
        bool operator==(const BrowseKey&) const = default;
    };

    // A service that went away. serviceType carries one trailing dot ("_bl._tcp."),
    // domain is the browse key's text.
    struct ServiceKey {
        std::string instanceName;
        std::string serviceType;
        std::string domain;

        // instanceName "." serviceType domain, e.g. "Panel 1._bl._tcp.local."
        std::string fullServiceName() const;

        auto operator<=>(const ServiceKey&) const = default;
        bool operator==(const ServiceKey&) const = default;
    };

    // A service that appeared, resolved. Names as in ServiceKey.
    struct Service {
        std::string instanceName;
        std::string serviceType;
        std::string domain;
        std::string hostName;         // "amp-one.local"
        std::string fullServiceName;  // instanceName "." serviceType domain
        std::string ipAddress;        // text form, "192.168.1.20"
        std::uint16_t port = 0;
        int interfaceIndex = 0;       // the operating system's interface index
        std::map<std::string, std::string> txt;

        ServiceKey key() const { return {instanceName, serviceType, domain}; }

        auto operator<=>(const Service&) const = default;
        bool operator==(const Service&) const = default;
    };

    // The one place where full service names are composed: instance "." type domain.
    static std::string composeFullServiceName(const std::string& instanceName, const std::string& serviceType,
                                              const std::string& domain);
    // The service type as the records carry it: with one trailing dot.
    static std::string recordServiceType(const std::string& browseType);
};

}  // namespace lumeko::devices::mdns
