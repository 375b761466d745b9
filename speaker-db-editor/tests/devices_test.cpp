// In-process checks of the device side of the backend: the model tables, discovery
// into records, the commands on simulated amplifiers (their calls read from the
// amplifiers' call log), change sets against a full rebuild, drivers that report inside
// their calls, and shutdown while drivers and discovery are still reporting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <unistd.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/devices/LumekoDevice.h>
#include <lumeko/devices/common/State.h>
#include <lumeko/devices/discovery/ServiceInformation.h>
#include <lumeko/devices/testing/SimulatedAmplifiers.h>
#include <lumeko/devices/ulmex/UlmexService.h>
#include <lumeko/testing/whole_lines.h>

#include "DeviceInfo.h"
#include "HandlerGate.h"
#include "LumekoServices.h"
#include "NetworkDiscovery.h"
#include "Private.h"
#include "ServiceUtils.h"
#include "test_main_env.h"

using namespace lumeko::services;
using lumeko::devices::mdns::MdnsAdapter;
using lumeko::devices::common::State;
using nlohmann::json;
using hollin_test::logged;

namespace {

// Every driver call of this process goes to one call log, named before any amplifier
// exists and never changed (the amplifiers' threads read the setting).
class CallLogEnvironment : public ::testing::Environment {
public:
    static std::filesystem::path path() {
        return std::filesystem::temp_directory_path() / ("hollin-devices-calls-" + std::to_string(::getpid()) + ".jsonl");
    }
    void SetUp() override {
        std::filesystem::remove(path());
        ::setenv("LUMEKO_AMP_SIM_LOG", path().c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove(path()); }
};
// Set up first: named before the application starts any thread.
const auto* const kCallLog = ::testing::AddGlobalTestEnvironment(new CallLogEnvironment);
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

struct Call {
    std::string service;
    std::string call;
    json args;
};

// The call log as it stands. The amplifiers' own threads append to it as they go: a line not yet
// whole is left for a later look.
std::vector<Call> allCalls() {
    std::vector<Call> calls;
    std::istringstream in(lumeko::testing::wholeLines(CallLogEnvironment::path()));
    for (std::string line; std::getline(in, line);) {
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_object()) calls.push_back({entry["service"], entry["call"], entry["args"]});
    }
    return calls;
}

// The calls on one amplifier, from the `from`-th of them on.
std::vector<Call> calls(const std::string& service, std::size_t from = 0) {
    std::vector<Call> mine;
    for (auto& c : allCalls())
        if (c.service == service) mine.push_back(std::move(c));
    mine.erase(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(std::min(from, mine.size())));
    return mine;
}

// Only the calls of the given names, as "name args".
std::vector<std::string> only(const std::vector<Call>& calls, const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (names.count(c.call)) out.push_back(c.call + " " + c.args.dump());
    return out;
}

// Drivers report the changes a call makes inside that call while this lives.
class SynchronousSignals {
public:
    explicit SynchronousSignals(bool on = true) { lumeko::devices::testing::setSynchronousSignals(on); }
    ~SynchronousSignals() { lumeko::devices::testing::setSynchronousSignals(false); }
    SynchronousSignals(const SynchronousSignals&) = delete;
    SynchronousSignals& operator=(const SynchronousSignals&) = delete;
};

// Runs the body on a thread of its own; a body that does not finish in time (a deadlock)
// ends the test program, since its thread cannot be joined.
void withinTimeLimit(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto run = std::async(std::launch::async, body);
    if (run.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "did not finish within " << limit.count() << " s (deadlock)";
        std::_Exit(1);
    }
    run.get();
}

// Polls without an event loop (for bodies off the main thread).
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A unique service name per test: the simulated amplifiers live as long as the process.
std::string uniqueName(const std::string& base) {
    static int counter = 0;
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

MdnsAdapter::Service mdnsService(const std::string& instance, std::map<std::string, std::string> txt) {
    MdnsAdapter::Service s;
    s.instanceName = instance;
    s.serviceType = "_lumekolink._tcp.";
    s.domain = "local";
    s.fullServiceName = MdnsAdapter::composeFullServiceName(instance, s.serviceType, s.domain);
    s.txt = std::move(txt);
    return s;
}

// Adds a Quintor device through the mDNS handler; returns its service name.
std::string addQuintor(Private& d, const std::string& ampType = "YB30:4", const std::string& name = "Amp") {
    auto s = mdnsService(uniqueName("Q"), {{"ampType", ampType}, {"deviceName", name}});
    d.handleServiceAdded(s);
    return s.fullServiceName;
}

// Adds a WZQ device through the audio-network handler; returns its service name.
std::string addWzq(Private& d, const std::string& model = "WZQ20", const std::string& name = "Wzq") {
    const std::string service = uniqueName("W") + "._oca._tcp.local.";
    d.handleNetworkDevice(std::make_shared<lumeko::devices::discovery::ServiceInformation>(service, model, name), true);
    return service;
}

DeviceInfo* record(Private& d, const std::string& service) {
    std::lock_guard lock(d.deviceMutex);
    return d.findRecord(QString::fromStdString(service));
}

void send(LumekoServices& services, const json& request) { services.send(jsonToVariantMap(request)); }

// Reads under the device mutex.
template <typename F>
auto underLock(Private& d, F f) {
    std::lock_guard lock(d.deviceMutex);
    return f();
}

bool isOnline(Private& d, const std::string& service) {
    return underLock(d, [&] { return record(d, service) && record(d, service)->online; });
}

// A reply as the transport sends it.
std::string wire(const QVariantMap& reply) {
    return QJsonDocument(QJsonObject::fromVariantMap(reply)).toJson(QJsonDocument::Compact).toStdString();
}

std::size_t countLogged(const std::string& text) {
    const auto lines = lumeko::common::log::testing::capturedLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.message.find(text) != std::string::npos;
    }));
}

}  // namespace

TEST(ModelTables, KeysWithAndWithoutPrefix) {
    EXPECT_EQ(networkModelTable.size(), 12u);
    EXPECT_EQ(mdnsModelTable.size(), 10u);
    const ModelInfo& jl = networkModelTable.at("JLWZQ20");
    EXPECT_EQ(jl.channels, 4);
    EXPECT_EQ(jl.model, 6);
    EXPECT_EQ(jl.analogInputs, 4);
    EXPECT_EQ(jl.aesInputs, 4);
    EXPECT_EQ(jl.danteInputs, 8);
    EXPECT_EQ(networkModelTable.count("jlwzq20"), 0u);
    EXPECT_EQ(mdnsModelTable.at("JLYB60:8").model, 1);
}

TEST(DeviceState, OnlineChangesCarryTheProgress) {
    using lumeko::devices::common::State;
    struct Step {
        State state;
        float progress;
        bool online;
        float expected;
    };
    const Step steps[] = {
        {State::Authenticating, 0.3f, false, 0.0f},  // not online to not online: nothing
        {State::Synchronizing, 0.7f, false, 0.0f},
        {State::Online, 0.456f, true, 0.46f},
        {State::Online, 1.0f, true, 0.46f},          // still online: progress kept
        {State::Authenticating, 0.5f, false, 0.5f},
        {State::Online, 0.125f, true, 0.13f},         // halves away from zero
        {State::Error, 1e30f, false, 0.0f},           // beyond any int: no undefined conversion
    };
    DeviceInfo r;
    for (const auto& step : steps) {
        applyDeviceState(r, step.state, step.progress);
        EXPECT_EQ(r.online, step.online) << static_cast<int>(step.state);
        EXPECT_FLOAT_EQ(r.progress, step.expected) << static_cast<int>(step.state);
    }
}

TEST(Discovery, MdnsRecordFromTable) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d, "YB30:8", "");
    DeviceInfo* r = record(d, name);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->deviceName.isEmpty());
    EXPECT_EQ(r->channels, 8);
    EXPECT_EQ(r->driverType, 1);
    EXPECT_EQ(r->model, 3);
    ASSERT_EQ(r->analogInputs.size(), 8u);
    EXPECT_EQ(r->analogInputs[7].size(), 8u);
    EXPECT_EQ(r->aesInputs[0].size(), 0u);
    EXPECT_EQ(r->danteInputs[0].size(), 8u);
    EXPECT_EQ(r->muteConnections.size(), 8u);
    EXPECT_EQ(r->driver, nullptr);
    EXPECT_TRUE(logged("Found device \"" + name + "\" with channels 8"));
}

TEST(Discovery, RefusedAndRepeatedAnnouncements) {
    LumekoServices services;
    Private& d = services.privateState();
    hollin_test::clearLog();
    d.handleServiceAdded(mdnsService("NoName", {{"ampType", "YB30:4"}}));
    d.handleServiceAdded(mdnsService("Unknown", {{"ampType", "yb30:4"}, {"deviceName", "x"}}));
    d.handleServiceAdded(mdnsService("NoTxt", {}));
    EXPECT_TRUE(d.devices.empty());
    EXPECT_FALSE(logged("Found device"));

    const auto twice = mdnsService(uniqueName("Twice"), {{"ampType", "YB15:4"}, {"deviceName", "T"}});
    d.handleServiceAdded(twice);
    d.handleServiceAdded(twice);
    // The same name from the audio network too.
    d.handleNetworkDevice(std::make_shared<lumeko::devices::discovery::ServiceInformation>(twice.fullServiceName,
                                                                                           "WZQ10", "T"),
                          true);
    EXPECT_EQ(d.devices.size(), 1u);
    EXPECT_EQ(countLogged("Found device"), 1u);
}

TEST(Discovery, NetworkDeviceAppearsAndDisappears) {
    LumekoServices services;
    Private& d = services.privateState();
    const std::string name = uniqueName("W") + "._oca._tcp.local.";
    auto info = std::make_shared<lumeko::devices::discovery::ServiceInformation>(name, "JLRWA10:8", "Stage left");
    d.handleNetworkDevice(info, true);
    DeviceInfo* r = record(d, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->driverType, 0);
    EXPECT_EQ(r->model, 2);
    EXPECT_EQ(r->channels, 8);
    EXPECT_EQ(r->deviceName, "Stage left");
    d.handleNetworkDevice(std::make_shared<lumeko::devices::discovery::ServiceInformation>("x", "RWA99", "n"), true);
    EXPECT_EQ(d.devices.size(), 1u);

    // A vanished device is dropped (with its driver), and comes back as one record.
    send(services, {{"method", "setPower"}, {"params", {{"service", name}, {"value", true}}}});
    ASSERT_NE(record(d, name)->driver, nullptr);
    std::weak_ptr<lumeko::devices::LumekoDevice> driver = record(d, name)->driver;
    d.handleNetworkDevice(info, false);
    EXPECT_TRUE(logged("Removed device \"" + name + "\""));
    EXPECT_EQ(record(d, name), nullptr);
    EXPECT_TRUE(driver.expired());
    d.handleNetworkDevice(info, true);
    d.handleNetworkDevice(info, true);
    EXPECT_EQ(d.devices.size(), 1u);
    // A removal for a device never seen logs and changes nothing.
    d.handleServiceRemoved({"Never", "_lumekolink._tcp.", "local"});
    EXPECT_TRUE(logged("Removed device \"Never._lumekolink._tcp.local\""));
    EXPECT_EQ(d.devices.size(), 1u);
}

TEST(Discovery, DeviceListIsCapped) {
    LumekoServices services;
    Private& d = services.privateState();
    hollin_test::clearLog();
    for (std::size_t i = 0; i < Private::kMaxDevices + 5; ++i)
        d.handleServiceAdded(mdnsService("Cap " + std::to_string(i), {{"ampType", "YB15:4"}, {"deviceName", ""}}));
    EXPECT_EQ(d.devices.size(), Private::kMaxDevices);
    EXPECT_EQ(countLogged("Device list full"), 1u);
}

TEST(Commands, PowerCreatesSubscribedDriver) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d);
    send(services, {{"method", "setMute"}, {"params", {{"service", "nobody"}, {"channel", 0}, {"value", true}}}});
    EXPECT_EQ(record(d, name)->driver, nullptr);
    send(services, {{"method", "setPower"}, {"params", {{"service", name}, {"value", true}}}});
    auto driver = record(d, name)->driver;
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->getIsPowered());
    EXPECT_TRUE(record(d, name)->powerConnection.connected());
    // The handler copies the power into the record.
    EXPECT_TRUE(hollin_test::waitUntil([&] {
        std::lock_guard lock(d.deviceMutex);
        return record(d, name)->power;
    }));
    // Mute on channel 2 of four changes only entry 2 (a double, as the web channel sends numbers).
    send(services, {{"method", "setMute"}, {"params", {{"service", name}, {"channel", 2.0}, {"value", true}}}});
    EXPECT_TRUE(hollin_test::waitUntil([&] {
        std::lock_guard lock(d.deviceMutex);
        return record(d, name)->mute == std::vector<bool>{false, false, true, false};
    }));
}

TEST(Commands, CreateDriverTwiceKeepsOneSubscription) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d);
    send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
    auto first = record(d, name)->driver;
    ASSERT_NE(first, nullptr);
    const auto oldState = record(d, name)->stateConnection;
    const auto oldMute = record(d, name)->muteConnections[1];
    const auto serial = record(d, name)->driverSerial;
    send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
    EXPECT_EQ(record(d, name)->driver, first);
    // The driver keeps its subscription (and serial); nothing is subscribed twice.
    EXPECT_EQ(record(d, name)->driverSerial, serial);
    EXPECT_TRUE(oldState.connected());
    EXPECT_TRUE(oldMute.connected());
    EXPECT_TRUE(record(d, name)->stateConnection == oldState);
    EXPECT_TRUE(record(d, name)->muteConnections[1] == oldMute);
}

// "createDriver" while the driver walks online: its reports, also one already waiting for the
// mutex while the record is refreshed, reach the record, which ends online. Both driver
// families, the reports from the amplifiers' threads.
TEST(Commands, CreateDriverDuringTheOnlineWalkEndsOnline) {
    LumekoServices services;
    Private& d = services.privateState();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto name = round % 2 == 0 ? addQuintor(d) : addWzq(d);
        send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
        auto driver = underLock(d, [&] { return record(d, name)->driver; });
        ASSERT_NE(driver, nullptr);
        if (round < 3) {
            // The last report made to wait for the mutex, deterministically: on the step before
            // online the amplifier's thread waits (in a slot after the record's) until the test
            // holds the mutex; then online is reported and its handler waits while the record
            // is refreshed.
            // Shared with the slot, which may still be returning on the amplifier's thread when
            // this round ends.
            struct WalkGate {
                std::mutex m;
                std::condition_variable cv;
                bool beforeOnline = false;
                bool locked = false;
            };
            const auto walk = std::make_shared<WalkGate>();
            boost::signals2::scoped_connection gate = driver->onDeviceStateChanged(
                [walk](State state, const std::string&, float) {
                    if (state != State::ReadingParameters) return;
                    std::unique_lock lock(walk->m);
                    walk->beforeOnline = true;
                    walk->cv.notify_all();
                    walk->cv.wait_for(lock, std::chrono::seconds(20), [&] { return walk->locked; });
                });
            send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
            withinTimeLimit([&] {
                {
                    std::unique_lock lock(walk->m);
                    ASSERT_TRUE(walk->cv.wait_for(lock, std::chrono::seconds(20), [&] { return walk->beforeOnline; }));
                }
                std::lock_guard deviceLock(d.deviceMutex);
                {
                    std::lock_guard lock(walk->m);
                    walk->locked = true;
                    walk->cv.notify_all();
                }
                ASSERT_TRUE(pollUntil([&] { return driver->getState() == State::Online; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its handler is waiting
                ASSERT_EQ(d.attachDriver(*record(d, name)), driver);
            });
        } else {
            // "createDriver" over and over while the walk goes on, and a little beyond.
            send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
            while (std::chrono::steady_clock::now() < end)
                send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
        }
        ASSERT_TRUE(pollUntil([&] { return driver->getState() == State::Online; }));
        EXPECT_TRUE(hollin_test::waitUntil([&] { return isOnline(d, name); }, 5000));
    }
}

TEST(Commands, DestroyDriverResetsOnlineAndProgress) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d);
    send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
    ASSERT_TRUE(hollin_test::waitUntil([&] {
        std::lock_guard lock(d.deviceMutex);
        return record(d, name)->online;
    }));
    std::weak_ptr<lumeko::devices::LumekoDevice> driver = record(d, name)->driver;
    send(services, {{"method", "destroyDriver"}, {"params", {{"service", name}}}});
    std::lock_guard lock(d.deviceMutex);
    EXPECT_EQ(record(d, name)->driver, nullptr);
    EXPECT_FALSE(record(d, name)->online);
    EXPECT_EQ(record(d, name)->progress, 0.0f);
    EXPECT_TRUE(driver.expired());  // the record owned it
}

TEST(Commands, MalformedRequestsAreRefusedAndLoggedOnce) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d);  // four channels
    const json cases[] = {
        {{"method", "setPower"}},
        {{"method", "setPower"}, {"params", "x"}},
        {{"method", "setPower"}, {"params", {{"service", 5}, {"value", true}}}},
        {{"method", "setPower"}, {"params", {{"service", name}}}},
        {{"method", "setPower"}, {"params", {{"service", name}, {"value", "true"}}}},
        {{"method", "setOnline"}, {"params", {{"service", name}, {"value", 1}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"value", true}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"channel", "1"}, {"value", true}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"channel", 1e30}, {"value", true}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"channel", -1}, {"value", true}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"channel", 1.5}, {"value", true}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"channel", 4}, {"value", true}}}},
        {{"method", "setMute"}, {"params", {{"service", name}, {"channel", 18446744073709551615ull}, {"value", true}}}},
        {{"method", "setInput"}, {"params", {{"service", name}, {"channel", 4}, {"value", "Analog 1"}}}},
        {{"method", "setInput"}, {"params", {{"service", name}, {"channel", 0}, {"value", 2}}}},
        {{"method", "setSpeakersetting"}, {"params", {{"service", name}, {"channel", 0}}}},
        {{"method", "setSpeakersetting"}, {"params", {{"service", name}, {"channel", 0}, {"speakersetting", {{"id", 1}}}}}},
        {{"method", "setSpeakersetting"},
         {"params", {{"service", name}, {"channel", 9}, {"speakersetting", {{"id", "a"}, {"screenName", "b"},
                                                                             {"shortName", "c"},
                                                                             {"speakerBandAcousticRole", "FULL_RANGE"}}}}}},
        {{"method", "createDriver"}, {"params", {{"service", nullptr}}}},
        {{"method", "destroyDriver"}, {"params", json::array()}},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.dump());
        hollin_test::clearLog();
        send(services, request);
        EXPECT_EQ(countLogged("Ignored request"), 1u);
        EXPECT_EQ(record(d, name)->driver, nullptr);
    }
    // The record's selections are untouched by the refused setInput.
    EXPECT_EQ(record(d, name)->analogInputs.size(), 4u);
}

// A channel number arrives signed or unsigned (a parsed text carries non-negative integers
// as unsigned), as an integer-valued double from the web channel; each form is taken by its value.
TEST(Commands, ChannelInEveryNumberForm) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d);  // four channels
    const QVariant forms[] = {QVariant(2), QVariant(2u), QVariant(qlonglong(2)), QVariant(qulonglong(2)),
                              QVariant(2.0)};
    bool value = true;
    for (const auto& channel : forms) {
        SCOPED_TRACE(channel.typeName());
        // Also as nlohmann parses it from text: unsigned.
        ASSERT_EQ(variantToJson(channel).is_number_unsigned(),
                  channel.typeId() == QMetaType::UInt || channel.typeId() == QMetaType::ULongLong);
        hollin_test::clearLog();
        services.send(QVariantMap{{"method", "setMute"},
                                  {"params", QVariantMap{{"service", QString::fromStdString(name)},
                                                         {"channel", channel},
                                                         {"value", value}}}});
        EXPECT_EQ(countLogged("Ignored request"), 0u);
        EXPECT_TRUE(hollin_test::waitUntil([&] {
            std::lock_guard lock(d.deviceMutex);
            return record(d, name)->mute == std::vector<bool>{false, false, value, false};
        }));
        value = !value;
    }
    // Out of range in both integer forms, beyond int as unsigned.
    const QVariant refused[] = {QVariant(4u), QVariant(qulonglong(1) << 32), QVariant(qlonglong(1) << 32),
                                QVariant(std::numeric_limits<qulonglong>::max())};
    for (const auto& channel : refused) {
        SCOPED_TRACE(channel.toString().toStdString());
        hollin_test::clearLog();
        services.send(QVariantMap{{"method", "setMute"},
                                  {"params", QVariantMap{{"service", QString::fromStdString(name)},
                                                         {"channel", channel},
                                                         {"value", true}}}});
        EXPECT_EQ(countLogged("channel out of range"), 1u);
    }
}

TEST(Commands, SetInputDanteThree) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d, "YB30:8");
    send(services, {{"method", "setInput"}, {"params", {{"service", name}, {"channel", 1}, {"value", "Analog 2"}}}});
    auto driver = record(d, name)->driver;
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->getSelectedAnalogInputs(1)[1]);
    const std::vector<bool> dante3{false, false, true, false, false, false, false, false};
    {
        // Held (recursively) across the command so that no driver report refills the record meanwhile.
        std::lock_guard lock(d.deviceMutex);
        send(services, {{"method", "setInput"}, {"params", {{"service", name}, {"channel", 1}, {"value", "Dante 3"}}}});
        EXPECT_EQ(driver->getSelectedDanteInputs(1), dante3);
        DeviceInfo* r = record(d, name);
        EXPECT_EQ(r->danteInputs[1], dante3);
        EXPECT_EQ(r->analogInputs[1], std::vector<bool>(8, false));  // cleared in the record only
    }
    EXPECT_TRUE(driver->getSelectedAnalogInputs(1)[1]);
    // Analog 0 and no number: cleared in the record, nothing sent.
    for (const char* value : {"Analog 0", "Analog", "Dante 9"}) {
        std::lock_guard lock(d.deviceMutex);
        send(services, {{"method", "setInput"}, {"params", {{"service", name}, {"channel", 1}, {"value", value}}}});
        EXPECT_EQ(record(d, name)->analogInputs[1], std::vector<bool>(8, false)) << value;
        EXPECT_EQ(record(d, name)->danteInputs[1], std::vector<bool>(8, false)) << value;
    }
    EXPECT_EQ(driver->getSelectedDanteInputs(1), dante3);
}

TEST(ChangeSets, PowerChangeIsOneReplace) {
    LumekoServices services;
    Private& d = services.privateState();
    QSignalSpy spy(&services, &LumekoServices::receive);
    const auto first = addQuintor(d);
    const auto second = addQuintor(d, "YB60:8");
    send(services, {{"id", 1}, {"method", "getChangeSet"}});
    ASSERT_EQ(spy.size(), 1);
    json reply = variantMapToJson(spy.takeFirst().at(0).toMap());
    ASSERT_EQ(reply["result"].size(), 1u);
    EXPECT_EQ(reply["result"][0]["op"], "replace");
    EXPECT_EQ(reply["result"][0]["path"], "");
    const json& services2 = reply["result"][0]["value"]["services"];
    ASSERT_EQ(services2.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : services2[1].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"aesInputs", "analogInputs", "channels", "danteInputs", "deviceName",
                                              "gainreductionAmpGr", "gainreductionPeak", "gainreductionRms", "mute",
                                              "online", "power", "progress", "serviceName"}));
    EXPECT_EQ(services2[1]["serviceName"], second);

    {  // the power handler's effect, without a driver
        std::lock_guard lock(d.deviceMutex);
        record(d, second)->markChanged();
        record(d, second)->power = true;
    }
    send(services, {{"id", "x"}, {"method", "getChangeSet"}});
    reply = variantMapToJson(spy.takeFirst().at(0).toMap());
    EXPECT_EQ(reply, json::parse(R"({"id": "x", "result": [{"op": "replace", "path": "/services/1/power", "value": true}]})"));
    send(services, {{"id", "y"}, {"method", "getChangeSet"}});
    reply = variantMapToJson(spy.takeFirst().at(0).toMap());
    EXPECT_EQ(reply, json::parse(R"({"id": "y", "result": []})"));
    (void)first;
}

TEST(Lifecycle, AudioNetworkServiceCountsItsUsers) {
    auto& service = lumeko::devices::ulmex::UlmexService::getInstance();
    auto a = std::make_unique<LumekoServices>();
    auto b = std::make_unique<LumekoServices>();
    EXPECT_EQ(NetworkDiscovery::users(), 2);
    EXPECT_TRUE(service.isRunning());
    EXPECT_TRUE(service.hasDeviceHooks("wzq"));
    EXPECT_FALSE(service.settings().has_value());
    a.reset();
    EXPECT_TRUE(service.isRunning());  // b still discovers
    b.reset();
    EXPECT_EQ(NetworkDiscovery::users(), 0);
    EXPECT_FALSE(service.isRunning());
}

// Drivers keep firing (state steps, meters, mutes; from their threads, and in every other
// round inside the calls) while their backend goes away. Afterwards every driver has been
// taken offline, and no handler of the backend runs any more: the drivers, kept alive
// here, change again and none of the getters the handlers call follows in the call log.
// Under the sanitizer build a handler touching a destroyed record shows up here as well.
TEST(Lifecycle, ShutdownWhileDriversSignal) {
    const std::set<std::string> handlerGetters = {
        "getIsPowered",         "getUserMute",          "getGainReductionPeak",    "getGainReductionRms",
        "getGainReductionAmp", "getSelectedAnalogInputs", "getSelectedAesInputs", "getSelectedDanteInputs"};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SynchronousSignals synchronous(round % 2 == 1);
        auto services = std::make_unique<LumekoServices>();
        Private& d = services->privateState();
        std::vector<std::string> names;
        for (int i = 0; i < 4; ++i) names.push_back(addQuintor(d, "YB30:8"));
        for (const auto& name : names) {
            send(*services, {{"method", "setPower"}, {"params", {{"service", name}, {"value", true}}}});
            send(*services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
            for (int ch = 0; ch < 8; ++ch)
                send(*services, {{"method", "setMute"}, {"params", {{"service", name}, {"channel", ch}, {"value", true}}}});
        }
        std::vector<std::shared_ptr<lumeko::devices::LumekoDevice>> drivers;
        for (const auto& name : names) drivers.push_back(underLock(d, [&] { return record(d, name)->driver; }));
        QTest::qWait(round * 40);
        services.reset();

        const std::size_t gone = allCalls().size();
        for (const auto& driver : drivers) {
            driver->setIsPowered(false);
            driver->setUserMute(0, false);
            driver->setSelectedAnalogInputs(1, {true});
        }
        const auto log = allCalls();
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::vector<Call> mine;
            std::copy_if(log.begin(), log.end(), std::back_inserter(mine), [&](const Call& c) { return c.service == names[i]; });
            const auto requests = only(mine, {"goOnline", "goOffline"});
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.back(), "goOffline []") << names[i];
            ASSERT_TRUE(hollin_test::waitUntil([&] { return drivers[i]->getState() == State::Offline; }, 5000))
                << names[i];
        }
        QTest::qWait(20);  // the changes above have been delivered to whoever still listens
        const auto after = allCalls();
        for (std::size_t i = gone; i < after.size(); ++i) {
            const bool ours = std::find(names.begin(), names.end(), after[i].service) != names.end();
            EXPECT_FALSE(ours && handlerGetters.count(after[i].call))
                << after[i].call << " on " << after[i].service << " after the backend was gone";
        }
    }
}

// The shutdown takes every driver offline before it lets the audio-network service go: when
// the service stops, the call log already holds each driver's goOffline.
TEST(Lifecycle, DriversGoOfflineBeforeTheAudioNetworkServiceStops) {
    auto services = std::make_unique<LumekoServices>();
    ASSERT_EQ(NetworkDiscovery::users(), 1);  // this backend alone: its end stops the service
    Private& d = services->privateState();
    const std::vector<std::string> names = {addWzq(d), addQuintor(d)};
    for (const auto& name : names)
        send(*services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
    int stops = 0;
    std::vector<std::vector<std::string>> atStop;
    boost::signals2::scoped_connection watch =
        lumeko::devices::ulmex::UlmexService::getInstance().onRunningChanged([&](bool running) {
            if (running) return;
            ++stops;
            for (const auto& name : names) atStop.push_back(only(calls(name), {"goOnline", "goOffline"}));
        });
    services.reset();
    watch.disconnect();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(lumeko::devices::ulmex::UlmexService::getInstance().isRunning());
    ASSERT_EQ(atStop.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(atStop[i], (std::vector<std::string>{"goOnline [false]", "goOffline []"})) << names[i];
}

// Closing waits for a handler that is inside, and lets none in afterwards.
TEST(Lifecycle, GateWaitsForRunningHandlers) {
    HandlerGate gate;
    std::atomic<bool> inside{false}, release{false}, finished{false}, finishedAtClose{false};
    std::thread handler([&] {
        HandlerGate::Pass pass(gate);
        ASSERT_TRUE(pass);
        inside = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    while (!inside) std::this_thread::yield();
    std::thread closer([&] {
        gate.close();
        finishedAtClose = finished.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    closer.join();
    EXPECT_TRUE(finishedAtClose);  // close() returned only after the handler left
    handler.join();
    HandlerGate::Pass late(gate);
    EXPECT_FALSE(late);
}

TEST(Commands, SetOnlineFalseTakesTheDeviceOffline) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addQuintor(d);
    send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
    ASSERT_TRUE(hollin_test::waitUntil([&] { return isOnline(d, name); }));
    const std::size_t before = calls(name).size();
    send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", false}}}});
    EXPECT_EQ(only(calls(name, before), {"goOnline", "goOffline"}), std::vector<std::string>{"goOffline []"});
    EXPECT_TRUE(hollin_test::waitUntil([&] { return !isOnline(d, name); }));
}

// The WZQ family's driver is set up through its driver object (name, model number, service
// name, service), then the record is refreshed channel by channel; the failover selection is
// cleared only where the model has one.
TEST(Drivers, WzqSetUpOrder) {
    struct Case {
        const char* model;
        int number;
        bool failover;
    };
    for (const Case& c : {Case{"WZQ20", 6, true}, Case{"RWA10:4", 3, false}}) {
        SCOPED_TRACE(c.model);
        LumekoServices services;
        Private& d = services.privateState();
        const auto name = addWzq(d, c.model, "Stage \"Left\"");
        send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
        std::vector<std::string> expected = {"setDeviceName [\"Stage \\\"Left\\\"\"]",
                                             "setModel [" + std::to_string(c.number) + "]",
                                             "setServiceName [\"" + name + "\"]", "setUlmexService []",
                                             "getIsPowered []"};
        const std::string cleared = "[false,false,false,false]";
        for (int ch = 0; ch < 4; ++ch) {
            const std::string n = std::to_string(ch);
            for (const std::string& call :
                 {"getUserMute [" + n + "]", "getChannelSettingSourceSettingSelectionVector [" + n + ",0]",
                  "setChannelSettingSourceSettingSelectionVector [" + n + ",0," + cleared + "]",
                  std::string("isFailoverConfigSupported []")})
                expected.push_back(call);
            if (c.failover) expected.push_back("setChannelSettingSourceSettingSelectionVector [" + n + ",1," + cleared + "]");
            for (const char* kind : {"Aes", "Analog", "Dante"})
                expected.push_back(std::string("getSelected") + kind + "Inputs [" + n + "]");
        }
        // The first two steps come before the driver knows its service name: they are the
        // log's lines right before it is named.
        const auto log = allCalls();
        const auto named = std::find_if(log.begin(), log.end(),
                                        [&](const Call& c) { return c.service == name && c.call == "setServiceName"; });
        ASSERT_GE(named - log.begin(), 2);
        std::vector<std::string> made;
        for (auto it = named - 2; it != log.end(); ++it) {
            if (it->service == name || it < named) made.push_back(it->call + " " + it->args.dump());
        }
        // Handlers subscribed afterwards may add their own getter calls behind these.
        ASSERT_GE(made.size(), expected.size());
        made.resize(expected.size());
        EXPECT_EQ(made, expected);
    }
}

// A driver that reports inside its calls: the handlers run on the calling thread, also
// while it holds the device mutex ("createDriver" clears the source selections, which the
// driver reports at once; "destroyDriver" takes the device offline under the mutex).
TEST(Drivers, SignalsInsideTheCallUnderTheMutex) {
    LumekoServices services;
    Private& d = services.privateState();
    const auto name = addWzq(d, "WZQ20");  // four channels with failover
    SynchronousSignals synchronous;
    withinTimeLimit([&] {
        // Reported inside the call: the record has the value when the command returns.
        send(services, {{"method", "setPower"}, {"params", {{"service", name}, {"value", true}}}});
        EXPECT_TRUE(underLock(d, [&] { return record(d, name)->power; }));
        send(services, {{"method", "setMute"}, {"params", {{"service", name}, {"channel", 2}, {"value", true}}}});
        EXPECT_EQ(underLock(d, [&] { return record(d, name)->mute; }), (std::vector<bool>{false, false, true, false}));

        auto driver = underLock(d, [&] { return record(d, name)->driver; });
        for (int ch = 0; ch < 4; ++ch)
            for (int selector : {0, 1}) driver->setChannelSettingSourceSettingSelectionVector(ch, selector, {true, true});
        const std::size_t before = calls(name).size();
        send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
        // Each clearing write is followed, inside it, by the input handler's three getters.
        const std::string cleared = "[false,false,false,false]";
        std::vector<std::string> expected = {"getIsPowered []"};
        for (int ch = 0; ch < 4; ++ch) {
            const std::string n = std::to_string(ch);
            const std::vector<std::string> handler = {"getSelectedAnalogInputs [" + n + "]",
                                                      "getSelectedAesInputs [" + n + "]",
                                                      "getSelectedDanteInputs [" + n + "]"};
            expected.push_back("getUserMute [" + n + "]");
            expected.push_back("getChannelSettingSourceSettingSelectionVector [" + n + ",0]");
            expected.push_back("setChannelSettingSourceSettingSelectionVector [" + n + ",0," + cleared + "]");
            expected.insert(expected.end(), handler.begin(), handler.end());
            expected.push_back("isFailoverConfigSupported []");
            expected.push_back("setChannelSettingSourceSettingSelectionVector [" + n + ",1," + cleared + "]");
            expected.insert(expected.end(), handler.begin(), handler.end());
            expected.push_back("getSelectedAesInputs [" + n + "]");
            expected.push_back("getSelectedAnalogInputs [" + n + "]");
            expected.push_back("getSelectedDanteInputs [" + n + "]");
        }
        std::vector<std::string> made;
        for (const auto& call : calls(name, before)) made.push_back(call.call + " " + call.args.dump());
        EXPECT_EQ(made, expected);

        send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
        ASSERT_TRUE(pollUntil([&] { return isOnline(d, name); }));
        send(services, {{"method", "destroyDriver"}, {"params", {{"service", name}}}});
        EXPECT_FALSE(isOnline(d, name));
        EXPECT_EQ(driver->getState(), State::Offline);  // reported inside goOffline
    });
}

// A setting the driver refuses is logged with the device's name (quoted, as the debug stream
// writes texts); either way the device is brought online when it is not.
TEST(Commands, SpeakerSettingRefusedOrTaken) {
    const json minimal = {{"id", "sp"}, {"screenName", "S"}, {"shortName", "s"}, {"speakerBandAcousticRole", "FULL_RANGE"}};
    json refused = minimal;  // the amplifier holds no more than 4096 FIR coefficients
    refused["firFilter"] = {{"bypass", false},
                            {"coefficientSet_48kHz",
                             {{"coefficients", std::vector<double>(4097, 0.0)}, {"firType", "FIR_DEF"}}}};
    const std::string message = "[CLIENT] [debug] Error loading Speakersetting for  \"Stage Left\"";
    struct Case {
        bool refuse;
        bool onlineBefore;
    };
    for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.refuse ? "refused" : "taken") + (c.onlineBefore ? ", online" : ", offline"));
        LumekoServices services;
        Private& d = services.privateState();
        const auto name = addQuintor(d, "YB30:4", "Stage Left");
        if (c.onlineBefore) {
            send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
            ASSERT_TRUE(hollin_test::waitUntil([&] { return isOnline(d, name); }));
        }
        hollin_test::clearLog();
        const std::size_t before = calls(name).size();
        send(services, {{"method", "setSpeakersetting"},
                        {"params", {{"service", name}, {"channel", 1}, {"speakersetting", c.refuse ? refused : minimal}}}});
        const auto made = only(calls(name, before), {"loadSpeakerSetting", "goOnline"});
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made[0].rfind("loadSpeakerSetting [1,", 0), 0u) << made[0];
        EXPECT_EQ(std::vector<std::string>(made.begin() + 1, made.end()),
                  c.onlineBefore ? std::vector<std::string>{} : std::vector<std::string>{"goOnline [false]"});
        const auto lines = lumeko::common::log::testing::capturedLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == message; }),
                  c.refuse ? 1 : 0);
        EXPECT_TRUE(hollin_test::waitUntil([&] { return isOnline(d, name); }));
    }
}

// Single-precision values reach the change set widened to double, not rounded to their
// decimal text: 0.46f is 0.46000000834465027.
TEST(ChangeSets, SinglePrecisionValuesAreWidened) {
    LumekoServices services;
    Private& d = services.privateState();
    QSignalSpy spy(&services, &LumekoServices::receive);
    const auto name = addQuintor(d);
    {
        std::lock_guard lock(d.deviceMutex);
        DeviceInfo& r = *record(d, name);
        r.markChanged();  // as the meter handler does
        r.gainreductionPeak = {0.46f, -3.25f};
        r.gainreductionRms = {0.1f};
        r.gainreductionAmpGr = {};
        applyDeviceState(r, State::Online, 0.456f);  // progress 0.46f
    }
    send(services, {{"id", 1}, {"method", "getChangeSet"}});
    ASSERT_EQ(spy.size(), 1);
    const QVariantMap reply = spy.takeFirst().at(0).toMap();
    const json device = variantMapToJson(reply)["result"][0]["value"]["services"][0];
    EXPECT_EQ(device["gainreductionPeak"], json::array({0.46000000834465027, -3.25}));
    EXPECT_EQ(device["gainreductionRms"], json::array({0.10000000149011612}));
    EXPECT_EQ(device["gainreductionAmpGr"], json::array());
    EXPECT_EQ(device["progress"].get<double>(), 0.46000000834465027);
    const std::string text = wire(reply);
    EXPECT_NE(text.find("\"gainreductionPeak\":[0.46000000834465027,-3.25]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"progress\":0.46000000834465027"), std::string::npos) << text;
}

// "destroyDriver" on an online device: the next change set shows it offline without progress.
TEST(ChangeSets, DestroyedDriverShowsOffline) {
    LumekoServices services;
    Private& d = services.privateState();
    QSignalSpy spy(&services, &LumekoServices::receive);
    const auto name = addQuintor(d);
    send(services, {{"method", "setOnline"}, {"params", {{"service", name}, {"value", true}}}});
    ASSERT_TRUE(hollin_test::waitUntil([&] { return isOnline(d, name); }));
    send(services, {{"id", 1}, {"method", "getChangeSet"}});
    send(services, {{"method", "destroyDriver"}, {"params", {{"service", name}}}});
    send(services, {{"id", 2}, {"method", "getChangeSet"}});
    ASSERT_EQ(spy.size(), 2);
    EXPECT_EQ(variantMapToJson(spy.at(1).at(0).toMap()), json::parse(R"({"id": 2, "result": [
        {"op": "replace", "path": "/services/0/online", "value": false},
        {"op": "replace", "path": "/services/0/progress", "value": 0.0}]})"));
}

// Devices leaving from the middle and the end, and new ones coming: the replies equal the
// whole diff (shifted devices compared position by position, surplus removed from the back).
TEST(ChangeSets, LeavingAndComingDevicesAsTheWholeDiff) {
    LumekoServices services;
    Private& d = services.privateState();
    QSignalSpy spy(&services, &LumekoServices::receive);
    std::vector<std::string> names;
    for (const char* model : {"YB30:4", "YB60:8", "YB15:4", "YB30:8", "YB60:4"}) names.push_back(addQuintor(d, model));
    const auto fresh = [&] {
        std::lock_guard lock(d.deviceMutex);
        json list = json::array();
        for (const auto& r : d.devices) list.push_back(deviceObject(*r));
        return json{{"services", list}};
    };
    const auto remove = [&](const std::string& name) {
        d.handleServiceRemoved(MdnsAdapter::ServiceKey{name.substr(0, name.find('.')), "_lumekolink._tcp.", "local"});
    };
    const std::vector<std::function<void()>> changes = {
        [&] { remove(names[1]); remove(names[3]); remove(names[4]); },  // from the middle and the end
        [&] { names.push_back(addQuintor(d)); names.push_back(addQuintor(d, "YB60:8")); },
        [&] { remove(names[0]); names.push_back(addQuintor(d)); },  // one leaves, one comes: shifted
    };
    json previous = fresh();
    send(services, {{"id", 0}, {"method", "getChangeSet"}});
    spy.clear();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        const json current = fresh();
        send(services, {{"id", i}, {"method", "getChangeSet"}});
        ASSERT_EQ(spy.size(), 1);
        const json patch = json::diff(previous, current);
        EXPECT_FALSE(patch.empty());
        EXPECT_EQ(wire(spy.takeFirst().at(0).toMap()), wire(jsonToVariantMap({{"id", i}, {"result", patch}}))) << i;
        previous = current;
    }
}

// A NaN never equals itself, so the diff of the whole documents reports it on every request;
// the kept objects give the same replies.
TEST(ChangeSets, NotANumberIsReportedAsTheWholeDiffDoes) {
    LumekoServices services;
    Private& d = services.privateState();
    QSignalSpy spy(&services, &LumekoServices::receive);
    const auto first = addQuintor(d);
    const auto second = addQuintor(d);
    json previous;
    for (int request = 0; request < 3; ++request) {
        json fresh;
        {
            std::lock_guard lock(d.deviceMutex);
            if (request == 1) {
                record(d, second)->markChanged();
                record(d, second)->gainreductionRms = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
            }
            fresh = {{"services", {deviceObject(*record(d, first)), deviceObject(*record(d, second))}}};
        }
        send(services, {{"id", request}, {"method", "getChangeSet"}});
        ASSERT_EQ(spy.size(), 1);
        const json patch = previous.is_null() ? json::array({{{"op", "replace"}, {"path", ""}, {"value", fresh}}})
                                              : json::diff(previous, fresh);
        if (request == 2) {
            EXPECT_EQ(patch.size(), 1u);  // the NaN, although nothing changed
        }
        EXPECT_EQ(wire(spy.takeFirst().at(0).toMap()), wire(jsonToVariantMap({{"id", request}, {"result", patch}})));
        previous = fresh;
    }
}

namespace {

// The seed of the randomised runs: HOLLIN_TEST_SEED when set, else a new one (printed on failure).
unsigned testSeed() {
    if (const char* seed = std::getenv("HOLLIN_TEST_SEED")) return static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    return std::random_device{}();
}

}  // namespace

// Random commands and discovery while the simulated drivers report (from their threads, and
// in the second half inside the calls): before every request each kept device object equals a
// fresh one, and every reply is byte for byte what a full rebuild diffed as a whole document
// gives.
TEST(ChangeSets, KeptObjectsMatchAFullRebuild) {
    const unsigned seed = testSeed();
    SCOPED_TRACE("HOLLIN_TEST_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    LumekoServices services;
    Private& d = services.privateState();
    QSignalSpy spy(&services, &LumekoServices::receive);

    struct Known {
        std::string service;
        std::string model;
        int channels;
        bool network;
        bool present = false;
    };
    std::vector<Known> known;
    const auto announce = [&](Known& k) {
        if (k.network)
            d.handleNetworkDevice(std::make_shared<lumeko::devices::discovery::ServiceInformation>(k.service, k.model, "N"), true);
        else
            d.handleServiceAdded(mdnsService(k.service.substr(0, k.service.find('.')), {{"ampType", k.model}, {"deviceName", "Q"}}));
        k.present = true;
    };
    const auto withdraw = [&](Known& k) {
        if (k.network)
            d.handleNetworkDevice(std::make_shared<lumeko::devices::discovery::ServiceInformation>(k.service, k.model, "N"), false);
        else
            d.handleServiceRemoved(MdnsAdapter::ServiceKey{k.service.substr(0, k.service.find('.')), "_lumekolink._tcp.", "local"});
        k.present = false;
    };
    const auto addKnown = [&] {
        const bool network = pick(2) == 0;
        const char* const networkModels[] = {"WZQ20", "RWA10:8", "JLWZQ10"};
        const char* const mdnsModels[] = {"YB30:4", "YB60:8", "JLYB15:4"};
        Known k;
        k.network = network;
        k.model = network ? networkModels[pick(3)] : mdnsModels[pick(3)];
        k.channels = (network ? networkModelTable : mdnsModelTable).at(k.model).channels;
        const std::string instance = uniqueName(network ? "RW" : "RQ");
        k.service = network ? instance + "._oca._tcp.local." : instance + "._lumekolink._tcp.local";
        known.push_back(k);
        announce(known.back());
    };
    for (int i = 0; i < 5; ++i) addKnown();

    json previous;  // what the front end holds; null: nothing yet
    int id = 0;
    int requests = 0;
    const auto check = [&] {
        json fresh;
        {
            std::lock_guard lock(d.deviceMutex);  // no driver report between the two builds
            json list = json::array();
            for (const auto& r : d.devices) {
                json object = deviceObject(*r);
                if (r->keptObject()) {
                    EXPECT_EQ(r->keptObject()->value.dump(), object.dump())
                        << "kept object of " << r->serviceName.toStdString();
                }
                list.push_back(std::move(object));
            }
            fresh = {{"services", std::move(list)}};
            send(services, {{"id", ++id}, {"method", "getChangeSet"}});
            ASSERT_NE(d.lastState.sent(), nullptr);
            ASSERT_EQ(d.lastState.sent()->size(), d.devices.size());
            for (std::size_t i = 0; i < d.devices.size(); ++i) EXPECT_EQ((*d.lastState.sent())[i], d.devices[i]->keptObject());
        }
        ASSERT_EQ(spy.size(), 1);
        const json patch = previous.is_null() ? json::array({{{"op", "replace"}, {"path", ""}, {"value", fresh}}})
                                              : json::diff(previous, fresh);
        EXPECT_EQ(wire(spy.takeFirst().at(0).toMap()), wire(jsonToVariantMap({{"id", id}, {"result", patch}})));
        previous = std::move(fresh);
        ++requests;
    };

    const char* const inputs[] = {"Analog 1", "Analog 4", "Dante 3", "Dante 8", "AES 2", "AES 9", "Analog 0", "Foo 1"};
    const json setting = {{"id", "sp"}, {"screenName", "S"}, {"shortName", "s"}, {"speakerBandAcousticRole", "FULL_RANGE"}};
    std::unique_ptr<SynchronousSignals> synchronous;
    for (int step = 0; step < 240; ++step) {
        if (step == 120) synchronous = std::make_unique<SynchronousSignals>();
        Known& k = known[static_cast<std::size_t>(pick(static_cast<int>(known.size())))];
        const json service = k.service;
        const int channel = pick(k.channels);
        switch (pick(14)) {
        case 0: case 1:
            send(services, {{"method", "setPower"}, {"params", {{"service", service}, {"value", pick(2) == 0}}}});
            break;
        case 2: case 3:
            send(services, {{"method", "setMute"}, {"params", {{"service", service}, {"channel", channel}, {"value", pick(2) == 0}}}});
            break;
        case 4: case 5:
            send(services, {{"method", "setInput"}, {"params", {{"service", service}, {"channel", channel}, {"value", inputs[pick(8)]}}}});
            break;
        case 6:
            send(services, {{"method", "setOnline"}, {"params", {{"service", service}, {"value", pick(3) != 0}}}});
            break;
        case 7:
            send(services, {{"method", pick(2) == 0 ? "createDriver" : "destroyDriver"}, {"params", {{"service", service}}}});
            break;
        case 8:
            send(services, {{"method", "setSpeakersetting"}, {"params", {{"service", service}, {"channel", channel}, {"speakersetting", setting}}}});
            break;
        case 9:
            if (pick(4) == 0) {
                send(services, {{"method", "reconnect"}});
                previous = nullptr;
            }
            break;
        case 10:
            if (k.present) withdraw(k); else announce(k);
            break;
        case 11:
            if (known.size() < 9 && pick(3) == 0) addKnown();
            break;
        default:
            QTest::qWait(pick(80));  // state steps, meters and queued reports arrive meanwhile
            break;
        }
        if (pick(3) == 0) check();
    }
    check();
    EXPECT_GE(requests, 40);
}
