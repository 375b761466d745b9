// Discovery records keep what the source reported, and the editor tells them apart by type.
#include "lumeko/devices/discovery/ServiceInformation.h"

#include <memory>

#include <gtest/gtest.h>

using namespace lumeko::devices::discovery;

namespace {
// A second implementation of the interface, used to check that a cast tells the two apart.
struct OtherInformation : IDiscoveredDeviceInformation {
    std::string getDeviceName() const override { return "other"; }
};
}  // namespace

TEST(ServiceInformation, KeepsTheReportedTexts)
{
    const ServiceInformation info("Amp One._wzq._udp.local.", "RWA10:8", "Stage left");
    EXPECT_EQ(info.fullservicename(), "Amp One._wzq._udp.local.");
    EXPECT_EQ(info.modelname(), "RWA10:8");
    EXPECT_EQ(info.getDeviceName(), "Stage left");
}

TEST(ServiceInformation, DynamicTypeTestThroughTheInterface)
{
    std::shared_ptr<IDiscoveredDeviceInformation> a = std::make_shared<ServiceInformation>("s", "m", "");
    std::shared_ptr<IDiscoveredDeviceInformation> b = std::make_shared<OtherInformation>();
    // dynamic_pointer_cast gives null for an object of another dynamic type. That is how a
    // ServiceInformation is told apart when only the interface pointer is held.
    EXPECT_NE(std::dynamic_pointer_cast<ServiceInformation>(a), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<ServiceInformation>(b), nullptr);
    // An empty device name is passed through unchanged.
    EXPECT_EQ(a->getDeviceName(), "");
}
