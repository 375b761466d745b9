// The network source against a real avahi-daemon (run by netns_avahi.py inside a network namespace).
#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <future>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "recorder.h"

// Passed to posix_spawnp so avahi-publish runs with this process's environment.
extern char** environ;

namespace logns = lumeko::common::log;
using namespace mdns_test;
using namespace std::chrono_literals;

namespace {

// avahi-publish announcing one service for as long as the object lives.
class Publisher {
public:
    // The argv becomes "avahi-publish -s" followed by instance, type, port and TXT entries. argv
    // points into the strings of args, which outlive the spawn call. If the spawn fails, pid_
    // stays -1 and running() reports false.
    explicit Publisher(std::vector<std::string> args) {
        args.insert(args.begin(), {"avahi-publish", "-s"});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to /dev/null; its standard error is left as it is.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "avahi-publish", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid_ = -1;
    }
    ~Publisher() { stop(); }
    bool running() const { return pid_ > 0; }
    // Withdraws the service: avahi-publish ends on SIGTERM and the daemon drops its entries.
    void stop() {
        // pid_ is reset after the first stop, so an explicit stop followed by the destructor
        // signals and waits only once.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child, so the publisher has ended before stop returns and tests can then wait
        // for the removal.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class MdnsAvahi : public ::testing::Test {
protected:
    // Skips unless the namespace has set LUMEKO_MDNS_TEST_HOST, whose value is the expected host
    // name before ".local". Capture starts before each test so warnings can be checked with
    // captured().
    void SetUp() override {
        const char* host = std::getenv("LUMEKO_MDNS_TEST_HOST");
        if (!host)
            GTEST_SKIP() << "runs only inside the namespace netns_avahi.py makes";
        host_ = host;
        logns::LoggerConfig config;
        config.logToConsole = true;
        logns::initializeLogger(config);
        logns::testing::startCapture();
    }
    void TearDown() override {
        logns::testing::stopCapture();
        logns::terminateLogger();
    }
    std::string host_;
};

// Matches added events by full name; hasRemoved below matches removals by the name their key
// composes.
bool hasAdded(const std::vector<Event>& events, const std::string& name) {
    for (const auto& e : events)
        if (e.added && e.service.fullServiceName == name)
            return true;
    return false;
}
bool hasRemoved(const std::vector<Event>& events, const std::string& name) {
    for (const auto& e : events)
        if (!e.added && e.key.fullServiceName() == name)
            return true;
    return false;
}

}  // namespace

// The browse starts before publishing, so the service arrives as a fresh appearance, then
// disappears when the publisher stops.
TEST_F(MdnsAvahi, AServiceAppearsWithItsRecordsAndDisappears) {
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService({"_lumekolink._tcp", "local"});
    Publisher publisher({"Amp One", "_lumekolink._tcp", "50001", "ampType=YB30:8", "deviceName="});
    ASSERT_TRUE(publisher.running());
    // The browse domain "local" has no final dot, so neither does the name, while the type is
    // reported in record form "_lumekolink._tcp.".
    const std::string name = "Amp One._lumekolink._tcp.local";
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasAdded(e, name); }));
    const auto added = recorder.events().front();
    ASSERT_TRUE(added.added);
    const auto& s = added.service;
    EXPECT_EQ(s.instanceName, "Amp One");
    EXPECT_EQ(s.serviceType, "_lumekolink._tcp.");
    EXPECT_EQ(s.domain, "local");
    EXPECT_EQ(s.fullServiceName, name);
    // The namespace resolves the published host to loopback on lo; a zero index would mean the
    // interface was not resolved.
    EXPECT_EQ(s.hostName, host_ + ".local");
    EXPECT_EQ(s.ipAddress, "127.0.0.1");
    EXPECT_EQ(s.port, 50001);
    EXPECT_EQ(s.interfaceIndex, static_cast<int>(if_nametoindex("lo")));
    EXPECT_NE(s.interfaceIndex, 0);
    // "deviceName=" comes back as a present key with an empty value.
    EXPECT_EQ(s.txt, (std::map<std::string, std::string>{{"ampType", "YB30:8"}, {"deviceName", ""}}));
    // Handlers run on the browser's thread, not the test's; the removal below must come on that
    // same thread.
    EXPECT_NE(added.thread, std::this_thread::get_id());

    publisher.stop();
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasRemoved(e, name); }));
    const auto events = recorder.events();
    // Exactly one addition and one removal: nothing duplicated, nothing extra.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+" + name, "-" + name}));
    EXPECT_EQ(events.back().key, s.key());
    EXPECT_EQ(events.back().thread, added.thread);
    // At least one list change for the addition and one for the removal.
    ASSERT_TRUE(recorder.waitForListChanges(2));
}

// Both publishers exist before the browser, and the same instance name is used under two types.
// Browsing with "local." makes both names end in ".local.".
TEST_F(MdnsAvahi, NamesEndInTypeAndDomainAsBrowsedForAddedAndRemovedAlike) {
    Publisher panel({"Panel 7", "_bl._tcp", "5555"});
    Publisher other({"Panel 7", "_rpanel._tcp", "5556", "version=1.2"});
    Mdns mdns;
    Recorder recorder(mdns);
    // Services that were there before the browse are reported too.
    mdns.browseService({"_bl._tcp", "local."});
    mdns.browseService({"_rpanel._tcp", "local."});
    const std::string command = "Panel 7._bl._tcp.local.";
    const std::string service = "Panel 7._rpanel._tcp.local.";
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasAdded(e, command) && hasAdded(e, service); }));
    panel.stop();
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasRemoved(e, command); }));
    for (const auto& e : recorder.events()) {
        if (e.added && e.service.fullServiceName == service) {
            EXPECT_EQ(e.service.port, 5556);
            EXPECT_EQ(e.service.txt.at("version"), "1.2");
        }
        if (e.added && e.service.fullServiceName == command) {
            EXPECT_EQ(e.service.port, 5555);
        }
    }
    // Withdrawing the _bl._tcp service must not remove the _rpanel._tcp one that shares its
    // instance name.
    EXPECT_FALSE(hasRemoved(recorder.events(), service));
}

TEST_F(MdnsAvahi, RestartReportsPresentServicesAgainAfterTheNextBrowse) {
    Publisher publisher({"Amp Two", "_lumekolink._tcp", "50002", "ampType=YB30:8", "deviceName=Left"});
    Mdns mdns;
    Recorder recorder(mdns);
    const std::string name = "Amp Two._lumekolink._tcp.local";
    mdns.browseService({"_lumekolink._tcp", "local"});
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasAdded(e, name); }));
    // After restart, the next browse reports the still-published service again, so exactly two
    // additions of the same name must be seen.
    mdns.restart();
    mdns.browseService({"_lumekolink._tcp", "local"});
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) {
        return std::count_if(e.begin(), e.end(), [&](const Event& x) { return x.added && x.name() == name; }) == 2;
    }));
}

// _oca._tcp is stopped before anything is published there, so only the _wpn._tcp marker may be
// reported. The witness proves the oca service was visible before the marker appears.
TEST_F(MdnsAvahi, StopBrowsingEndsTheReportsOfThatKey) {
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService({"_oca._tcp", "local."});
    mdns.browseService({"_wpn._tcp", "local."});
    mdns.stopBrowsingService({"_oca._tcp", "local."});
    Publisher oca({"Dev", "_oca._tcp", "6000"});
    // A second browser sees the service, so the first one has had its chance to report it too.
    Mdns witness;
    Recorder witnessed(witness);
    witness.browseService({"_oca._tcp", "local."});
    ASSERT_TRUE(witnessed.waitFor([&](const auto& e) { return hasAdded(e, "Dev._oca._tcp.local."); }));
    Publisher marker({"Dev", "_wpn._tcp", "6001"});
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasAdded(e, "Dev._wpn._tcp.local."); }));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"+Dev._wpn._tcp.local."}));
}

// Eight publishers keep reports flowing. Each handler sleeps 5 ms, so deliveries are still under
// way when the browser leaves its scope. late counts handler work seen after the destructor
// returned, and it must stay zero in every round.
TEST_F(MdnsAvahi, NoHandlerRunsOnceTheBrowserIsDestroyed) {
    std::vector<std::unique_ptr<Publisher>> publishers;
    for (int i = 0; i < 8; ++i)
        publishers.push_back(std::make_unique<Publisher>(
            std::vector<std::string>{"Many " + std::to_string(i), "_lumekolink._tcp", std::to_string(40000 + i)}));
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> destroyed{false};
        std::atomic<int> late{0};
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
            });
            mdns.browseService({"_lumekolink._tcp", "local"});
            // Waiting for the first handler ensures deliveries have begun before destruction.
            ASSERT_EQ(first.get_future().wait_for(30s), std::future_status::ready);
        }
        destroyed = true;
        // Gives any handler still running after destruction 50 ms to show itself through late.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(late, 0);
    }
}

// The warning is checked right after browseService returns, so it must be logged within that call.
// The later browse shows one refused key does not stop the browser.
TEST_F(MdnsAvahi, AKeyTheDaemonRefusesIsAWarningAndOtherBrowsesGoOn) {
    Mdns mdns;
    Recorder recorder(mdns);
    mdns.browseService({"not a type", "local."});
    EXPECT_TRUE(logns::testing::captured("cannot browse \"not a type\" in \"local.\""));
    mdns.browseService({"_lumekolink._tcp", "local."});
    Publisher publisher({"Amp Three", "_lumekolink._tcp", "50003"});
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return hasAdded(e, "Amp Three._lumekolink._tcp.local."); }));
}
