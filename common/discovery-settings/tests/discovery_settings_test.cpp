// The discovery settings record: fixed leading bytes and member-wise copies.
#include "lumeko/devices/ulmex/DiscoverySettings.h"

#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

using lumeko::devices::ulmex::DiscoverySettings;

namespace {

// A record with the launchers' values, to look at the layout. The records the launchers
// really hand to the service are checked with the keyword server's tests.
DiscoverySettings launcherRecord(bool allowSecure)
{
    DiscoverySettings s;
    s.discoverRemoteDevices = false;
    s.discoverLocalDevices = true;
    s.autoConnect = true;
    s.subscribeEvents = true;
    s.allowSecure = allowSecure;
    s.keepAlive = true;
    s.verboseDiscovery = false;
    s.maxParallelConnects = 20;
    return s;
}

// The eight leading bytes as they lie in memory.
std::vector<std::uint8_t> leadingBytes(const DiscoverySettings& s)
{
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), &s, 8);
    return out;
}

DiscoverySettings fullRecord()
{
    DiscoverySettings s = launcherRecord(true);
    s.discoveryIntervalMs = 1;
    s.connectTimeoutMs = 0;  // engaged with a zero value
    s.keepAliveIntervalMs = UINT64_MAX;
    s.responseTimeoutMs = 4;
    s.interfaceName = std::string("eth0");
    s.domainName = std::string();  // engaged and empty
    s.deviceFilter = oca::OcaList<std::uint8_t>{1, 2, 3};
    s.ignoredDeviceIds = std::set<std::uint32_t>{7, 3};
    s.controlPort = 65535;
    s.securePort = 0;
    s.eventPort = 8;
    return s;
}

}  // namespace

TEST(DiscoverySettings, LeadingBytesHaveFixedOrderAndWidth)
{
    const DiscoverySettings s = launcherRecord(true);
    EXPECT_EQ(leadingBytes(s), (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 1, 0, 20}));
    static_assert(sizeof(s.allowSecure) == 1 && sizeof(s.maxParallelConnects) == 1);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.allowSecure) - reinterpret_cast<const char*>(&s), 4);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.maxParallelConnects) - reinterpret_cast<const char*>(&s), 7);
}

TEST(DiscoverySettings, DefaultRecordIsZeroAndEmpty)
{
    const DiscoverySettings s;
    EXPECT_EQ(leadingBytes(s), std::vector<std::uint8_t>(8, 0));
    EXPECT_FALSE(s.discoveryIntervalMs || s.connectTimeoutMs || s.keepAliveIntervalMs || s.responseTimeoutMs);
    EXPECT_FALSE(s.interfaceName || s.domainName || s.deviceFilter || s.ignoredDeviceIds);
    EXPECT_FALSE(s.controlPort || s.securePort || s.eventPort);
}

TEST(DiscoverySettings, CopyOfAllEmptyOptionalsStaysEmpty)
{
    const DiscoverySettings original = launcherRecord(false);
    const DiscoverySettings copy = original;
    EXPECT_EQ(leadingBytes(copy), leadingBytes(original));
    EXPECT_FALSE(copy.discoveryIntervalMs || copy.connectTimeoutMs || copy.keepAliveIntervalMs || copy.responseTimeoutMs);
    EXPECT_FALSE(copy.interfaceName || copy.domainName || copy.deviceFilter || copy.ignoredDeviceIds);
    EXPECT_FALSE(copy.controlPort || copy.securePort || copy.eventPort);
    EXPECT_EQ(copy, original);
}

TEST(DiscoverySettings, CopyCarriesEngagedOptionalsWithTheirContent)
{
    const DiscoverySettings original = fullRecord();
    DiscoverySettings copy = original;
    EXPECT_EQ(copy, original);
    ASSERT_TRUE(copy.connectTimeoutMs);
    EXPECT_EQ(*copy.connectTimeoutMs, 0u);
    ASSERT_TRUE(copy.domainName);
    EXPECT_TRUE(copy.domainName->empty());
    ASSERT_TRUE(copy.securePort);
    EXPECT_EQ(*copy.securePort, 0);
    EXPECT_EQ(copy.deviceFilter->items(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(*copy.ignoredDeviceIds, (std::set<std::uint32_t>{3, 7}));

    // The copy owns its texts, list and set: changing it leaves the original alone.
    copy.interfaceName->append("x");
    copy.deviceFilter->push_back(4);
    copy.ignoredDeviceIds->insert(9);
    EXPECT_EQ(*original.interfaceName, "eth0");
    EXPECT_EQ(original.deviceFilter->size(), 3u);
    EXPECT_EQ(original.ignoredDeviceIds->size(), 2u);
}

TEST(DiscoverySettings, AssignmentEmptiesAndFillsOptionals)
{
    DiscoverySettings target = fullRecord();
    const DiscoverySettings empty = launcherRecord(false);
    target = empty;  // engaged members become empty
    EXPECT_EQ(target, empty);
    EXPECT_FALSE(target.deviceFilter || target.ignoredDeviceIds || target.interfaceName);

    target = fullRecord();  // and back
    EXPECT_EQ(target, fullRecord());

    DiscoverySettings& self = target;
    target = self;  // self-assignment keeps everything
    EXPECT_EQ(target, fullRecord());
}

TEST(DiscoverySettings, CopyIntoAnOptionalAsTheServiceTakesIt)
{
    std::optional<DiscoverySettings> passed;
    {
        DiscoverySettings local = fullRecord();
        passed = local;
    }  // the local record is released; the copy lives on
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, fullRecord());
    static_assert(std::is_copy_constructible_v<DiscoverySettings>);
}
