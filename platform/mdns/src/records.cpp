// Composition of the names the records carry.
#include "lumeko/devices/mdns/MdnsAdapter.h"

namespace lumeko::devices::mdns {

std::string MdnsAdapter::composeFullServiceName(const std::string& instanceName, const std::string& serviceType,
                                                const std::string& domain) {
    // No separator between type and domain: the type already ends in a dot.
    return instanceName + "." + serviceType + domain;
}

std::string MdnsAdapter::recordServiceType(const std::string& browseType) {
    if (!browseType.empty() && browseType.back() == '.')
        return browseType;
    return browseType + ".";
}

std::string MdnsAdapter::ServiceKey::fullServiceName() const {
    return composeFullServiceName(instanceName, serviceType, domain);
}

}  // namespace lumeko::devices::mdns
