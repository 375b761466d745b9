// The audio-network service reports scripted devices from its own thread, in time order, and can
// be stopped and restarted, also from inside a handler.
#include "lumeko/devices/ulmex/UlmexService.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "lumeko/devices/discovery/ServiceInformation.h"

using namespace lumeko::devices;
using ulmex::UlmexService;

namespace {

struct Report {
    std::string name;
    std::string model;
    std::string deviceName;
    bool appeared;
    std::thread::id thread;
};

// Collects reports; waits (bounded) for a number of them.
class Collector {
public:
    // Records one report under the lock and wakes waiters. Info that is not ServiceInformation
    // gets "?" for name and model, and the calling thread id is kept to check where reports come
    // from.
    void operator()(const std::shared_ptr<discovery::IDiscoveredDeviceInformation>& info, bool appeared)
    {
        auto s = std::dynamic_pointer_cast<discovery::ServiceInformation>(info);
        std::lock_guard lock(mutex_);
        reports_.push_back({s ? s->fullservicename() : "?", s ? s->modelname() : "?", info->getDeviceName(), appeared,
                            std::this_thread::get_id()});
        changed_.notify_all();
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        // Gives up after 20 seconds and returns false, so a missing report fails the test instead
        // of hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= n; });
    }
    std::vector<Report> reports()
    {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers can inspect reports while the reporting thread may still
        // append.
        return reports_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

class UlmexServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep the directory apart from other test runs and other
        // tests.
        dir_ = std::filesystem::temp_directory_path() /
               ("ulmex-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // The service is a process-wide singleton, so each test stops it to keep its reporting
        // thread and settings from reaching the next test.
        UlmexService::getInstance().stop();
        ::unsetenv("LUMEKO_ULMEX_SIM");
        std::filesystem::remove_all(dir_);
    }
    void script(const std::string& json)
    {
        const auto path = dir_ / "sim.json";
        // The service reads the variable at each start, so this must come before start to take
        // effect.
        std::ofstream(path) << json;
        ::setenv("LUMEKO_ULMEX_SIM", path.c_str(), 1);
    }
    std::filesystem::path dir_;
};

// One appears at 0 and leaves at 80, and Two appears at 40, so the reports run One in, Two in, One
// out.
const char* twoDevices = R"({"devices": [
    {"fullservicename": "Amp Two._wzq._udp.local.", "modelname": "WZQ20", "deviceName": "two", "at_ms": 40},
    {"fullservicename": "Amp One._wzq._udp.local.", "modelname": "RWA10:8", "deviceName": "one", "at_ms": 0,
     "until_ms": 80}]})";

}  // namespace

TEST_F(UlmexServiceTest, OneProcessWideInstance)
{
    EXPECT_EQ(&UlmexService::getInstance(), &UlmexService::getInstance());
}

TEST_F(UlmexServiceTest, ReportsInTimeOrderFromItsOwnThread)
{
    script(twoDevices);
    Collector collector;
    // std::ref passes the Collector itself rather than a copy, so the reports land where the test
    // reads them.
    auto c = UlmexService::getInstance().registerDiscoveryHandler(std::ref(collector));
    UlmexService::getInstance().start(std::nullopt);
    ASSERT_TRUE(collector.waitFor(3));
    c.disconnect();
    const auto r = collector.reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].name, "Amp One._wzq._udp.local.");
    EXPECT_EQ(r[0].model, "RWA10:8");
    EXPECT_EQ(r[0].deviceName, "one");
    EXPECT_TRUE(r[0].appeared);
    EXPECT_EQ(r[1].name, "Amp Two._wzq._udp.local.");
    EXPECT_TRUE(r[1].appeared);
    EXPECT_EQ(r[2].name, "Amp One._wzq._udp.local.");
    EXPECT_FALSE(r[2].appeared);
    // Every report must come from the service's thread, not from the test thread that called
    // start.
    for (const auto& report : r)
        EXPECT_NE(report.thread, std::this_thread::get_id());
}

TEST_F(UlmexServiceTest, KeepsTheSettingsOfTheLastStart)
{
    script(R"({"devices": []})");
    auto& service = UlmexService::getInstance();
    ulmex::DiscoverySettings settings;
    settings.allowSecure = true;
    settings.maxParallelConnects = 20;
    service.start(settings);
    EXPECT_TRUE(service.isRunning());
    ASSERT_TRUE(service.settings());
    EXPECT_EQ(*service.settings(), settings);
    // Starting again without settings replaces the stored ones with an empty optional.
    service.start(std::nullopt);
    EXPECT_FALSE(service.settings());
    service.stop();
    EXPECT_FALSE(service.isRunning());
    service.stop();  // stopping twice is harmless
}

// Starts and stops are announced in order on the calling thread; a stop of a stopped service is not.
TEST_F(UlmexServiceTest, AnnouncesStartsAndStops)
{
    auto& service = UlmexService::getInstance();
    // isRunning() is read inside the handler. Start sets the runner before announcing and stop
    // removes it before announcing, so starts see true and the stop sees false.
    std::vector<std::pair<bool, bool>> seen;  // running, isRunning() at that moment
    const auto caller = std::this_thread::get_id();
    bool otherThread = false;
    boost::signals2::scoped_connection c = service.onRunningChanged([&](bool running) {
        seen.emplace_back(running, service.isRunning());
        otherThread = otherThread || std::this_thread::get_id() != caller;
    });
    service.start(std::nullopt);
    service.start(std::nullopt);
    service.stop();
    service.stop();
    // The second stop finds no runner and announces nothing, so only three entries are seen.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}, {false, false}}));
    EXPECT_FALSE(otherThread);
}

TEST_F(UlmexServiceTest, StopEndsPendingReports)
{
    // 600000 ms is ten minutes, so the test only ends quickly if stop wakes the waiting thread and
    // it exits.
    script(R"({"devices": [{"fullservicename": "Late", "at_ms": 600000}]})");
    Collector collector;
    auto c = UlmexService::getInstance().registerDiscoveryHandler(std::ref(collector));
    UlmexService::getInstance().start(std::nullopt);
    UlmexService::getInstance().stop();  // returns without waiting for the device's time
    EXPECT_TRUE(collector.reports().empty());
    c.disconnect();
}

TEST_F(UlmexServiceTest, RestartReportsEveryDeviceAgain)
{
    script(R"({"devices": [{"fullservicename": "A", "modelname": "WZQ10"}]})");
    Collector collector;
    auto c = UlmexService::getInstance().registerDiscoveryHandler(std::ref(collector));
    UlmexService::getInstance().start(std::nullopt);
    ASSERT_TRUE(collector.waitFor(1));
    // The second start retires the first runner, and its new thread reports A again from time 0.
    UlmexService::getInstance().start(std::nullopt);
    ASSERT_TRUE(collector.waitFor(2));
    c.disconnect();
    const auto r = collector.reports();
    EXPECT_EQ(r[0].name, "A");
    EXPECT_EQ(r[1].name, "A");
}

TEST_F(UlmexServiceTest, HandlerMayStopAndStartTheService)
{
    script(R"({"devices": [{"fullservicename": "A"}, {"fullservicename": "B", "at_ms": 600000}]})");
    auto& service = UlmexService::getInstance();
    Collector collector;
    // Atomic because the handler runs on two different reporting threads, one per start.
    std::atomic<int> calls{0};
    auto c = service.registerDiscoveryHandler([&](auto info, bool appeared) {
        collector(info, appeared);
        // The first report, A from the first thread, stops and restarts the service from inside
        // the handler. The new thread reports A again, and the second call stops the service, so B
        // at 600000 is never reported.
        if (calls++ == 0) {
            service.stop();  // from the reporting thread: must not wait for itself
            service.start(std::nullopt);
        } else {
            service.stop();
        }
    });
    service.start(std::nullopt);
    ASSERT_TRUE(collector.waitFor(2));
    c.disconnect();
    service.stop();
    // The final stop finds the service already stopped; the count is exactly two reports of A.
    EXPECT_EQ(collector.reports().size(), 2u);
}

TEST_F(UlmexServiceTest, DisconnectedHandlerHearsNothing)
{
    script(R"({"devices": [{"fullservicename": "A"}]})");
    Collector first, second;
    auto c1 = UlmexService::getInstance().registerDiscoveryHandler(std::ref(first));
    auto c2 = UlmexService::getInstance().registerDiscoveryHandler(std::ref(second));
    // Disconnecting before start means the first collector must never be called.
    c1.disconnect();
    UlmexService::getInstance().start(std::nullopt);
    ASSERT_TRUE(second.waitFor(1));
    // Stop joins the reporting thread from this thread, so any report to the first collector would
    // already be recorded here.
    UlmexService::getInstance().stop();
    EXPECT_TRUE(first.reports().empty());
    c2.disconnect();
}

TEST_F(UlmexServiceTest, BadOrMissingScriptIsAnErrorOnTheLogAndNoDevices)
{
    // With the logger initialised, script errors go to the logger rather than to standard error.
    lumeko::common::log::initializeLogger();
    // Both texts are rejected by parseScript: one is not JSON, the other has a devices object
    // instead of an array.
    for (const std::string& content : {std::string("{not json"), std::string(R"({"devices": {}})")}) {
        script(content);
        lumeko::common::log::testing::startCapture();
        Collector collector;
        auto c = UlmexService::getInstance().registerDiscoveryHandler(std::ref(collector));
        EXPECT_NO_THROW(UlmexService::getInstance().start(std::nullopt));
        UlmexService::getInstance().stop();
        c.disconnect();
        EXPECT_TRUE(collector.reports().empty());
        EXPECT_TRUE(lumeko::common::log::testing::captured("LUMEKO_ULMEX_SIM")) << content;
        EXPECT_TRUE(lumeko::common::log::testing::captured("no devices are simulated")) << content;
        lumeko::common::log::testing::stopCapture();
    }
    ::setenv("LUMEKO_ULMEX_SIM", (dir_ / "missing.json").c_str(), 1);
    // The path names a file never written in the test directory, so it cannot be opened; this
    // running service is stopped in TearDown.
    lumeko::common::log::testing::startCapture();
    UlmexService::getInstance().start(std::nullopt);
    EXPECT_TRUE(lumeko::common::log::testing::captured("cannot read"));
    lumeko::common::log::testing::stopCapture();
    lumeko::common::log::terminateLogger();
}

TEST_F(UlmexServiceTest, WithoutAScriptNothingIsReported)
{
    ::unsetenv("LUMEKO_ULMEX_SIM");
    Collector collector;
    auto c = UlmexService::getInstance().registerDiscoveryHandler(std::ref(collector));
    // With no variable the script is empty, yet the service still counts as running while its
    // thread has nothing to report.
    UlmexService::getInstance().start(std::nullopt);
    EXPECT_TRUE(UlmexService::getInstance().isRunning());
    UlmexService::getInstance().stop();
    EXPECT_TRUE(collector.reports().empty());
    c.disconnect();
}

TEST_F(UlmexServiceTest, DeviceHooksPerFamily)
{
    auto& service = UlmexService::getInstance();
    service.registerDeviceHooks("test-family");
    // Registering the same family twice leaves one entry in the set, and a family never registered
    // reports false.
    service.registerDeviceHooks("test-family");
    EXPECT_TRUE(service.hasDeviceHooks("test-family"));
    EXPECT_FALSE(service.hasDeviceHooks("other-family"));
}
