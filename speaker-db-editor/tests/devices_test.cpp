// In-process checks of the device side of the backend: the model tables, discovery
// into records, the commands on simulated amplifiers, and shutdown while drivers and
// discovery are still reporting.
#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/devices/LumekoDevice.h>
#include <lumeko/devices/common/State.h>
#include <lumeko/devices/discovery/ServiceInformation.h>
#include <lumeko/devices/ulmex/UlmexService.h>

#include "DeviceInfo.h"
#include "HandlerGate.h"
#include "LumekoServices.h"
#include "NetworkDiscovery.h"
#include "Private.h"
#include "ServiceUtils.h"
#include "test_main_env.h"

using namespace lumeko::services;
using lumeko::devices::mdns::MdnsAdapter;
using nlohmann::json;
using hollin_test::logged;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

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

DeviceInfo* record(Private& d, const std::string& service) {
    std::lock_guard lock(d.deviceMutex);
    return d.findRecord(QString::fromStdString(service));
}

void send(LumekoServices& services, const json& request) { services.send(jsonToVariantMap(request)); }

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
    send(services, {{"method", "createDriver"}, {"params", {{"service", name}}}});
    EXPECT_EQ(record(d, name)->driver, first);
    EXPECT_FALSE(oldState.connected());
    EXPECT_FALSE(oldMute.connected());
    EXPECT_TRUE(record(d, name)->stateConnection.connected());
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

// Drivers keep firing (state steps, meters, mutes) while their backend goes away;
// under the sanitizer build a handler touching a destroyed record shows up here.
TEST(Lifecycle, ShutdownWhileDriversSignal) {
    for (int round = 0; round < 8; ++round) {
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
        QTest::qWait(round * 40);
        services.reset();
    }
    SUCCEED();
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
