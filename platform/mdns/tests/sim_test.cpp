// The scripted source: what it reports, in which order, from which thread; restart, stop, bad files, destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "recorder.h"

namespace logns = lumeko::common::log;
using namespace mdns_test;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh temporary directory and a captured log. TearDown unsets LUMEKO_MDNS_SIM
// and deletes the directory, so no later test picks up a script.
class MdnsSim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's
        // path.
        char pattern[] = "/tmp/lumeko-mdns-sim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logns::LoggerConfig config;
        config.logToConsole = false;
        logns::initializeLogger(config);
        logns::testing::startCapture();
    }
    void TearDown() override {
        logns::testing::stopCapture();
        logns::terminateLogger();
        unsetenv("LUMEKO_MDNS_SIM");
        std::filesystem::remove_all(dir_);
    }
    // Writes the script and points the browser at it.
    std::string script(const std::string& text, const std::string& name = "sim.json") {
        auto path = dir_ / name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the variable points at it.
        std::ofstream(path) << text;
        setenv("LUMEKO_MDNS_SIM", path.c_str(), 1);
        return path.string();
    }
    std::filesystem::path dir_;
};

// linkKey's domain has no final dot and panelKey's has one, so reported names end accordingly.
const MdnsAdapter::BrowseKey linkKey{"_lumekolink._tcp", "local"};
const MdnsAdapter::BrowseKey panelKey{"_bl._tcp", "local."};

// Amp One appears at 0 ms and leaves at 300 ms, Amp Two appears at 100 ms, and Panel, of type
// _bl._tcp, appears at 0 ms. The extra "comment" key is accepted.
const char* threeServices = R"({"services": [
  {"instance": "Amp One", "type": "_lumekolink._tcp", "domain": "local", "host": "amp-one.local",
   "ip": "127.0.0.1", "port": 50001, "interface": 1, "txt": {"ampType": "YB30:8", "deviceName": ""},
   "at_ms": 0, "until_ms": 300, "comment": "unknown keys are ignored"},
  {"instance": "Amp Two", "type": "_lumekolink._tcp", "domain": "local", "host": "amp-two.local",
   "ip": "10.0.0.2", "port": 50002, "interface": 3, "txt": {"ampType": "JLYB30:8", "deviceName": "Left"},
   "at_ms": 100},
  {"instance": "Panel", "type": "_bl._tcp", "domain": "local", "ip": "10.0.0.9", "port": 5555, "at_ms": 0}
]})";

}  // namespace

// Only linkKey is browsed, giving +One at 0, +Two at 100 and -One at 300 ms. Waiting for three
// list changes makes sure they were all delivered before the check.
TEST_F(MdnsSim, ReportsMatchingServicesInTimeOrderFromItsOwnThread) {
    script(threeServices);
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService(linkKey);
    ASSERT_TRUE(recorder.waitForCount(3));
    ASSERT_TRUE(recorder.waitForListChanges(3));
    // "Panel" is of another type: due at 0 ms, it would have come before the removal at 300 ms.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+Amp One._lumekolink._tcp.local",
                                                          "+Amp Two._lumekolink._tcp.local",
                                                          "-Amp One._lumekolink._tcp.local"}));
    const auto events = recorder.events();
    const auto& one = events[0].service;
    EXPECT_EQ(one.instanceName, "Amp One");
    // The file wrote the type without a trailing dot; it is reported in record form.
    EXPECT_EQ(one.serviceType, "_lumekolink._tcp.");
    EXPECT_EQ(one.domain, "local");
    EXPECT_EQ(one.hostName, "amp-one.local");
    EXPECT_EQ(one.ipAddress, "127.0.0.1");
    EXPECT_EQ(one.port, 50001);
    EXPECT_EQ(one.interfaceIndex, 1);
    EXPECT_EQ(one.txt, (std::map<std::string, std::string>{{"ampType", "YB30:8"}, {"deviceName", ""}}));
    EXPECT_EQ(events[1].service.interfaceIndex, 3);
    EXPECT_EQ(events[1].service.txt.at("deviceName"), "Left");
    // The removal's key equals the key of the added service.
    EXPECT_EQ(events[2].key, one.key());
    // Every report arrives on one thread, and that thread is not the test's.
    for (const auto& e : events) {
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.thread, events[0].thread);
    }
    // The constructor logs how many services the file holds.
    EXPECT_TRUE(logns::testing::captured("3 services"));
}

// The file says "local" but the browse says "local.", so both the domain and the names, including
// the removal's, end with the dot.
TEST_F(MdnsSim, DomainWithTrailingDotGivesNamesEndingInTypeAndDomain) {
    script(R"({"services": [{"instance": "Panel 7", "type": "_bl._tcp", "domain": "local", "port": 5555,
                             "at_ms": 0, "until_ms": 50}]})");
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService(panelKey);
    ASSERT_TRUE(recorder.waitForCount(2));
    const auto events = recorder.events();
    EXPECT_EQ(events[0].service.fullServiceName, "Panel 7._bl._tcp.local.");
    EXPECT_EQ(events[0].service.domain, "local.");
    EXPECT_FALSE(events[1].added);
    EXPECT_EQ(events[1].key.fullServiceName(), "Panel 7._bl._tcp.local.");
}

// The first browse schedules +A at 0 and -A at 1000 ms. Restart forgets that key, and the second
// browse schedules both again. The three expected texts show the first removal never arrived.
TEST_F(MdnsSim, RestartForgetsWhatWasReportedAndTheNextBrowseReportsAgain) {
    script(R"({"services": [{"instance": "Amp One", "type": "_lumekolink._tcp", "at_ms": 0, "until_ms": 1000}]})");
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService(linkKey);
    ASSERT_TRUE(recorder.waitForCount(1));
    mdns.restart();
    mdns.browseService(linkKey);
    ASSERT_TRUE(recorder.waitForCount(3));
    // The first browse's removal was forgotten by the restart; only the second browse's came.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+Amp One._lumekolink._tcp.local",
                                                          "+Amp One._lumekolink._tcp.local",
                                                          "-Amp One._lumekolink._tcp.local"}));
}

// The second browse of linkKey schedules nothing. A arrives at 0 and leaves at 100 ms, and B
// arrives 300 ms after its browse. So when B is last, A's reports have all been delivered, and
// exactly one pair of them is allowed.
TEST_F(MdnsSim, BrowsingTheSameKeyTwiceReportsOnce) {
    script(R"({"services": [{"instance": "A", "type": "_lumekolink._tcp", "at_ms": 0, "until_ms": 100},
                            {"instance": "B", "type": "_bl._tcp", "domain": "local.", "at_ms": 300}]})");
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService(linkKey);
    mdns.browseService(linkKey);
    mdns.browseService(panelKey);
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.empty() && e.back().name() == "B._bl._tcp.local."; }));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+A._lumekolink._tcp.local", "-A._lumekolink._tcp.local",
                                                          "+B._bl._tcp.local."}));
}

// Stopping linkKey after +A must drop -A, due at 200 ms. Because B arrives at 400 ms, waiting for
// B proves the removal was dropped, not merely late.
TEST_F(MdnsSim, StopBrowsingDropsReportsNotYetDue) {
    script(R"({"services": [{"instance": "A", "type": "_lumekolink._tcp", "at_ms": 0, "until_ms": 200},
                            {"instance": "B", "type": "_bl._tcp", "at_ms": 400}]})");
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService(linkKey);
    ASSERT_TRUE(recorder.waitForCount(1));
    mdns.stopBrowsingService(linkKey);
    // B comes 400 ms after this browse, so after A's removal would have been due.
    mdns.browseService(panelKey);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+A._lumekolink._tcp.local", "+B._bl._tcp.local."}));
}

// The handler restarts, browses and stops from inside a report on the browser's thread, which must
// not deadlock. Only B is then reported: A's key was stopped, and neither entry has a removal.
TEST_F(MdnsSim, HandlersMayCallTheBrowser) {
    script(R"({"services": [{"instance": "A", "type": "_lumekolink._tcp", "at_ms": 0},
                            {"instance": "B", "type": "_bl._tcp", "at_ms": 0}]})");
    Mdns mdns;
    Recorder recorder(mdns);
    auto connection = mdns.onServiceAdded([&](const MdnsAdapter::Service& service) {
        if (service.instanceName == "A") {
            mdns.restart();
            mdns.browseService(panelKey);
            mdns.stopBrowsingService(linkKey);
        }
    });
    mdns.browseService(linkKey);
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.size() >= 2; }));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+A._lumekolink._tcp.local", "+B._bl._tcp.local."}));
    connection.disconnect();
}

// The recorder's slot was connected first, so it records A before the throwing slot runs. B, 50 ms
// later, shows delivery continues after the exception is logged.
TEST_F(MdnsSim, AHandlerThatThrowsIsLoggedAndReportsGoOn) {
    script(R"({"services": [{"instance": "A", "type": "_lumekolink._tcp", "at_ms": 0},
                            {"instance": "B", "type": "_lumekolink._tcp", "at_ms": 50}]})");
    Mdns mdns;
    Recorder recorder(mdns);
    auto connection = mdns.onServiceAdded([](const MdnsAdapter::Service& service) {
        if (service.instanceName == "A")
            throw std::runtime_error("handler fault");
    });
    mdns.browseService(linkKey);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+A._lumekolink._tcp.local", "+B._lumekolink._tcp.local"}));
    EXPECT_TRUE(logns::testing::captured("handler fault"));
    connection.disconnect();
}

// Each case uses its own file name, so the logged path identifies it, and the captured log is
// cleared so an earlier case cannot satisfy the check. Nothing may be reported for either browse.
TEST_F(MdnsSim, BadFilesAreAClearErrorAndReportNothing) {
    struct Case {
        const char* content;
        const char* reason;
    };
    // The port case has a valid first entry, yet the whole file is rejected for services[1].
    const Case cases[] = {
        {"{\"services\": [", "not valid JSON"},
        {"[]", "array \"services\""},
        {R"({"services": {}})", "array \"services\""},
        {R"({"services": [42]})", "services[0] must be an object"},
        {R"({"services": [{"type": "_lumekolink._tcp"}]})", "services[0].instance is missing"},
        {R"({"services": [{"instance": 5, "type": "_lumekolink._tcp"}]})", "services[0].instance must be a string"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp"}, {"instance": "B", "type": "_x._tcp", "port": 70000}]})",
         "services[1].port must be a whole number from 0 to 65535"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp", "port": -1}]})", "services[0].port must be a whole"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp", "port": 1.5}]})", "services[0].port must be a whole"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp", "txt": {"k": 1}}]})", "services[0].txt.k must be a string"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp", "txt": []}]})", "services[0].txt must be an object"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp", "at_ms": 10, "until_ms": 5}]})",
         "until_ms must not be less than at_ms"},
        {R"({"services": [{"instance": "A", "type": "_x._tcp", "at_ms": -3}]})", "services[0].at_ms must be a whole"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        logns::testing::clearCaptured();
        const auto path = script(c.content, "bad" + std::to_string(n++) + ".json");
        Mdns mdns;
        Recorder recorder(mdns);
        mdns.browseService({"_x._tcp", "local"});
        mdns.browseService(linkKey);
        EXPECT_TRUE(logns::testing::captured(c.reason));
        EXPECT_TRUE(logns::testing::captured(path + " (LUMEKO_MDNS_SIM) cannot be used"));
        EXPECT_TRUE(recorder.events().empty());
    }
    // A file that is not there.
    logns::testing::clearCaptured();
    // A missing file is logged during construction, before any browse.
    setenv("LUMEKO_MDNS_SIM", (dir_ / "missing.json").c_str(), 1);
    Mdns mdns;
    EXPECT_TRUE(logns::testing::captured("cannot open the file"));
}

// Forty services due every 2 ms, with 5 ms spent in each handler, keep deliveries running well
// past the first one.
TEST_F(MdnsSim, NoHandlerRunsOnceTheBrowserIsDestroyed) {
    std::string services;
    for (int i = 0; i < 40; ++i)
        services += std::string(i ? "," : "") + R"({"instance": "S)" + std::to_string(i) +
                    R"(", "type": "_lumekolink._tcp", "at_ms": )" + std::to_string(i * 2) + "}";
    script(R"({"services": [)" + services + "]}");
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> destroyed{false};
        std::atomic<int> late{0};
        std::atomic<int> calls{0};
        std::promise<void> first;
        std::atomic<bool> firstSet{false};
        {
            Mdns mdns;
            mdns.onServiceAdded([&](const MdnsAdapter::Service&) {
                if (!firstSet.exchange(true))
                    first.set_value();
                std::this_thread::sleep_for(5ms);
                if (destroyed)
                    ++late;
                ++calls;
            });
            mdns.browseService(linkKey);
            ASSERT_EQ(first.get_future().wait_for(30s), std::future_status::ready);
        }
        destroyed = true;
        // The call count is taken after the destructor returned; it must not grow during the
        // following 50 ms.
        const int before = calls;
        std::this_thread::sleep_for(50ms);  // give a wrongly surviving thread the chance to show itself
        EXPECT_EQ(late, 0);
        EXPECT_EQ(calls, before);
    }
}

// The handler owns the browser and deletes it during its first call, from the browser's own
// thread. B is due at the same time, yet the handler must not run again, so calls stays 1.
TEST_F(MdnsSim, DestroyingTheBrowserFromItsOwnHandlerIsSafe) {
    script(R"({"services": [{"instance": "A", "type": "_lumekolink._tcp", "at_ms": 0},
                            {"instance": "B", "type": "_lumekolink._tcp", "at_ms": 0}]})");
    auto mdns = std::make_unique<Mdns>();
    Mdns* raw = mdns.get();
    std::promise<void> done;
    std::atomic<int> calls{0};
    // release hands ownership to the lambda, so the unique_ptr does not delete the browser a
    // second time; raw stays usable for the browse.
    raw->onServiceAdded([&, owner = mdns.release()](const MdnsAdapter::Service&) {
        if (calls++ == 0) {
            delete owner;
            done.set_value();
        }
    });
    raw->browseService(linkKey);
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);
}
