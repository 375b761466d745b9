// The network source when no daemon can be reached (the test's system bus address leads nowhere).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "recorder.h"

namespace logns = lumeko::common::log;
using namespace mdns_test;
using namespace std::chrono_literals;

namespace {
int warnings(const std::string& text) {
    int n = 0;
    for (const auto& line : logns::testing::capturedLines())
        if (line.level == 3 && line.message.find(text) != std::string::npos)
            ++n;
    return n;
}
}  // namespace

TEST(MdnsNoDaemon, OneWarningNoServicesAndAPromptEnd) {
    unsetenv("LUMEKO_MDNS_SIM");
    ASSERT_NE(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    logns::LoggerConfig config;
    config.logToConsole = false;
    logns::initializeLogger(config);
    logns::testing::startCapture();

    auto mdns = std::make_unique<Mdns>();
    // Constructing alone asks nothing of the network.
    EXPECT_EQ(warnings("no Avahi daemon reachable"), 0);
    auto recorder = std::make_unique<Recorder>(*mdns);
    // Every call returns (a time limit stands in for "never hangs").
    auto calls = std::async(std::launch::async, [&] {
        mdns->browseService({"_lumekolink._tcp", "local"});
        mdns->browseService({"_bl._tcp", "local."});
        mdns->stopBrowsingService({"_bl._tcp", "local."});
    });
    ASSERT_EQ(calls.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(warnings("no Avahi daemon reachable"), 1);
    EXPECT_TRUE(recorder->events().empty());

    // Further browsers of the process (the editor makes one per connection) say it no more.
    for (int i = 0; i < 3; ++i) {
        auto another = std::async(std::launch::async, [] {
            Mdns other;
            other.browseService({"_lumekolink._tcp", "local"});
        });
        ASSERT_EQ(another.wait_for(60s), std::future_status::ready);
    }
    EXPECT_EQ(warnings("no Avahi daemon reachable"), 1);

    // A restart tries again, and says so again.
    mdns->restart();
    mdns->browseService({"_lumekolink._tcp", "local"});
    EXPECT_EQ(warnings("no Avahi daemon reachable"), 2);

    auto end = std::async(std::launch::async, [&] {
        recorder.reset();
        mdns.reset();
    });
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    logns::testing::stopCapture();
    logns::terminateLogger();
}
