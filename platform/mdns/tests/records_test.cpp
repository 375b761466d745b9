// The records' names and ordering.
#include <gtest/gtest.h>

#include <set>

#include "lumeko/devices/mdns/MdnsAdapter.h"

using lumeko::devices::mdns::MdnsAdapter;

// The type is first put in record form, while the domain is kept as given. So "local" versus
// "local." decides whether the name ends in a dot, and an empty domain leaves the name ending in
// the type's dot, as in "x._oca._tcp.".
TEST(MdnsRecords, FullNamesJoinInstanceDotTypeAndDomain) {
    struct Case {
        const char* instance;
        const char* browseType;
        const char* domain;
        const char* expected;
    };
    const Case cases[] = {
        {"Amp One", "_lumekolink._tcp", "local", "Amp One._lumekolink._tcp.local"},
        {"Panel 7", "_bl._tcp", "local.", "Panel 7._bl._tcp.local."},
        {"Panel 7", "_bl._tcp.", "local.", "Panel 7._bl._tcp.local."},
        {"Panel 7", "_rpanel._tcp", "local.", "Panel 7._rpanel._tcp.local."},
        {"x", "_oca._tcp", "", "x._oca._tcp."},
    };
    for (const auto& c : cases) {
        const auto type = MdnsAdapter::recordServiceType(c.browseType);
        EXPECT_EQ(MdnsAdapter::composeFullServiceName(c.instance, type, c.domain), c.expected) << c.expected;
        // A ServiceKey built from the same parts must give the same name, and Service::key() must
        // equal it. This makes added and removed reports name a service alike.
        MdnsAdapter::ServiceKey key{c.instance, type, c.domain};
        EXPECT_EQ(key.fullServiceName(), c.expected);
        MdnsAdapter::Service service;
        service.instanceName = c.instance;
        service.serviceType = type;
        service.domain = c.domain;
        EXPECT_EQ(service.key(), key);
    }
}

TEST(MdnsRecords, TypesCarryExactlyOneTrailingDot) {
    EXPECT_EQ(MdnsAdapter::recordServiceType("_bl._tcp"), "_bl._tcp.");
    EXPECT_EQ(MdnsAdapter::recordServiceType("_bl._tcp."), "_bl._tcp.");
}

TEST(MdnsRecords, RecordsAreOrderedAndComparable) {
    // The repeated "a" entry collapses, leaving two keys, and "a" orders before "b".
    std::set<MdnsAdapter::ServiceKey> keys{{"b", "_bl._tcp.", "local."}, {"a", "_bl._tcp.", "local."},
                                           {"a", "_bl._tcp.", "local."}};
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.begin()->instanceName, "a");
    // Services differing only in TXT compare unequal and are ordered, so txt takes part in
    // comparison.
    MdnsAdapter::Service one, two;
    two.txt["k"] = "v";
    EXPECT_NE(one, two);
    EXPECT_TRUE(one < two);
    // BrowseKey needs an order because SimSource keeps the active keys in a std::set.
    EXPECT_TRUE((MdnsAdapter::BrowseKey{"_a._tcp", "local"} < MdnsAdapter::BrowseKey{"_b._tcp", "local"}));
}
