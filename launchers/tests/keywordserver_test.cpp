// The in-process keyword server: registration, discovery settings, start and stop of both
// variants (the control variant on its fixed port 27999), and its peers' work once they went
// (also a peer held back for its backlog that resets its connection or ends its sending).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <lumeko/devices/ulmex/UlmexService.h>
#include <lumeko/framework/Trace.h>

#include "KeywordServer.h"
#include "raw_peer.h"

namespace {

using lumeko::devices::ulmex::UlmexService;
using namespace lumeko::server;
namespace fs = std::filesystem;

int argc = 1;
char name[] = "keywordserver-tests";
char* argv[] = {name, nullptr};

void app() { static QCoreApplication application(argc, argv); }

// Stops the server when the scope ends, also after a failed assertion.
struct StopAtEnd {
    zantero::KeywordServer& server;
    ~StopAtEnd() { server.stop(); }
};

// Each test gets its own temporary folder and a clean environment.
class KeywordServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        ASSERT_TRUE(tmp_.isValid());
        setenv("TMPDIR", tmp_.path().toLocal8Bit().constData(), 1);
        unsetenv("LUMEKO_ALLOW_SECURE");
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("LUMEKO_ALLOW_SECURE");
    }
    int entriesInTmp() const {
        return static_cast<int>(std::distance(fs::directory_iterator(tmp_.path().toStdString()), fs::directory_iterator()));
    }
    QTemporaryDir tmp_;
};

TEST(RegisterService, SameTypeReplacesEarlierOthersKeepOrder) {
    ServiceResolver resolver;
    auto first = std::make_shared<KeywordService>(nullptr, nullptr, nullptr);
    auto store = std::make_shared<KeywordProviderStore>(nullptr, nullptr, nullptr);
    auto second = std::make_shared<KeywordService>(nullptr, nullptr, nullptr);
    zantero::registerService(resolver, first);
    zantero::registerService(resolver, store);
    zantero::registerService(resolver, second);
    EXPECT_EQ(resolver.find<KeywordService>(), second);
    EXPECT_EQ(resolver.find<KeywordProviderStore>(), store);
    ASSERT_EQ(resolver.registered.size(), 2u);
    EXPECT_EQ(resolver.registered[0], store);
    EXPECT_EQ(resolver.registered[1], second);
}

struct SecureCase {
    const char* value;  // nullptr: unset
    bool secure;
};

class AllowSecureTest : public ::testing::TestWithParam<SecureCase> {};

TEST_P(AllowSecureTest, OnlyExactlyOne) {
    if (GetParam().value)
        setenv("LUMEKO_ALLOW_SECURE", GetParam().value, 1);
    else
        unsetenv("LUMEKO_ALLOW_SECURE");
    const auto control = zantero::launcherDiscoverySettings(true);
    const auto designer = zantero::launcherDiscoverySettings(false);
    unsetenv("LUMEKO_ALLOW_SECURE");
    EXPECT_EQ(control.allowSecure, GetParam().secure);
    EXPECT_FALSE(designer.allowSecure);
    for (const auto& s : {control, designer}) {
        EXPECT_FALSE(s.discoverRemoteDevices);
        EXPECT_TRUE(s.discoverLocalDevices);
        EXPECT_TRUE(s.autoConnect);
        EXPECT_TRUE(s.subscribeEvents);
        EXPECT_TRUE(s.keepAlive);
        EXPECT_FALSE(s.verboseDiscovery);
        EXPECT_EQ(s.maxParallelConnects, 20);
        EXPECT_FALSE(s.discoveryIntervalMs || s.connectTimeoutMs || s.keepAliveIntervalMs || s.responseTimeoutMs);
        EXPECT_FALSE(s.interfaceName || s.domainName || s.deviceFilter || s.ignoredDeviceIds);
        EXPECT_FALSE(s.controlPort || s.securePort || s.eventPort);
    }
    if (!GetParam().secure) {
        EXPECT_EQ(control, designer);
    }
}

const SecureCase kSecureCases[] = {
    {nullptr, false}, {"1", true},    {"0", false},   {"2", false},  {"11", false},
    {" 1", false},    {"1 ", false},  {"01", false},  {"yes", false}, {"", false},
};

INSTANTIATE_TEST_SUITE_P(Table, AllowSecureTest, ::testing::ValuesIn(kSecureCases));

// What the launchers hand to the audio-network service, taken from the service after each
// variant started (LUMEKO_ALLOW_SECURE unset), field by field against the fixed values.
class DiscoverySettings : public KeywordServerTest {};

TEST_F(DiscoverySettings, ControlRecordWithoutSecureEqualsDesignerRecord) {
    std::vector<lumeko::devices::ulmex::DiscoverySettings> records;
    for (const auto variant : {zantero::KeywordServer::Variant::Control, zantero::KeywordServer::Variant::Designer}) {
        zantero::KeywordServer server(variant);
        server.start();
        ASSERT_TRUE(UlmexService::getInstance().settings());
        records.push_back(*UlmexService::getInstance().settings());
        server.stop();
    }
    for (const auto& s : records) {
        EXPECT_EQ(s.discoverRemoteDevices, false);
        EXPECT_EQ(s.discoverLocalDevices, true);
        EXPECT_EQ(s.autoConnect, true);
        EXPECT_EQ(s.subscribeEvents, true);
        EXPECT_EQ(s.allowSecure, false);
        EXPECT_EQ(s.keepAlive, true);
        EXPECT_EQ(s.verboseDiscovery, false);
        EXPECT_EQ(s.maxParallelConnects, 20);
        EXPECT_EQ(s.discoveryIntervalMs, std::nullopt);
        EXPECT_EQ(s.connectTimeoutMs, std::nullopt);
        EXPECT_EQ(s.keepAliveIntervalMs, std::nullopt);
        EXPECT_EQ(s.responseTimeoutMs, std::nullopt);
        EXPECT_EQ(s.interfaceName, std::nullopt);
        EXPECT_EQ(s.domainName, std::nullopt);
        EXPECT_FALSE(s.deviceFilter.has_value());
        EXPECT_EQ(s.ignoredDeviceIds, std::nullopt);
        EXPECT_EQ(s.controlPort, std::nullopt);
        EXPECT_EQ(s.securePort, std::nullopt);
        EXPECT_EQ(s.eventPort, std::nullopt);
    }
    EXPECT_EQ(records.at(0), records.at(1));
    EXPECT_EQ(zantero::launcherDiscoverySettings(true), records.at(0));
    EXPECT_EQ(zantero::launcherDiscoverySettings(false), records.at(1));
}

// One traced line and the state around it when it was written.
struct StartStep {
    std::string line;
    bool audioNetworkRunning;
    std::size_t registeredServices;
    bool queueRunning;
};

// Start-up as traced by the framework (LUMEKO_FW_TRACE) with, per line, whether the
// audio-network service and the task queue ran and how many services were registered.
std::vector<StartStep> traceStart(zantero::KeywordServer& server, const QString& traceFile) {
    std::vector<StartStep> steps;
    lumeko::framework::setTraceListenerForTesting([&](const std::string& line) {
        // Not a copy: one that outlived the server's would end the context inside a trace line,
        // whose destructor traces too.
        const auto* context = server.context.get();
        steps.push_back({line, UlmexService::getInstance().isRunning(),
                         context ? context->services()->registered.size() : 0, context && context->isRunning()});
    });
    setenv("LUMEKO_FW_TRACE", traceFile.toLocal8Bit().constData(), 1);
    server.start();
    unsetenv("LUMEKO_FW_TRACE");
    lumeko::framework::setTraceListenerForTesting(nullptr);
    // The listener saw what the trace file holds.
    QFile file(traceFile);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(static_cast<std::size_t>(lines.size()), steps.size());
    for (qsizetype i = 0; i < lines.size() && i < static_cast<qsizetype>(steps.size()); ++i)
        EXPECT_EQ(lines[i].toStdString(), steps[static_cast<std::size_t>(i)].line);
    return steps;
}

struct OrderCase {
    zantero::KeywordServer::Variant variant;
    std::vector<std::string> lines;  // the trace, in this order and nothing else
    std::size_t services;            // registered services once registration is done
};

void PrintTo(const OrderCase& c, std::ostream* out) {
    *out << (c.variant == zantero::KeywordServer::Variant::Control ? "control" : "designer");
}

class StartOrderTest : public KeywordServerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(StartOrderTest, FollowsTheDocumentedSteps) {
    const OrderCase& c = GetParam();
    setFamilyModelsForTesting("wzq", {"WZQ10", "RWA5:4"});
    setFamilyModelsForTesting("quintor", {"YB60:8"});
    ASSERT_FALSE(UlmexService::getInstance().isRunning());
    zantero::KeywordServer server(c.variant);
    StopAtEnd stopAtEnd{server};
    const auto steps = traceStart(server, tmp_.filePath("trace"));
    setFamilyModelsForTesting("wzq", {"RWA5:4", "RWA10:8", "RWA10:4", "WZQ10", "RWA20:4", "WZQ20"});
    setFamilyModelsForTesting("quintor", {"YB60:8", "YB60:4", "YB30:8", "YB30:4", "YB15:4"});

    std::vector<std::string> lines;
    for (const auto& step : steps)
        lines.push_back(step.line.rfind("EntityContext::setFileContainer ", 0) == 0 ? "EntityContext::setFileContainer <folder>"
                                                                                    : step.line);
    ASSERT_EQ(lines, c.lines);
    auto at = [&](const std::string& prefix) {
        const auto it = std::find_if(steps.begin(), steps.end(), [&](const StartStep& s) {
            return s.line.compare(0, prefix.size(), prefix) == 0;
        });
        EXPECT_NE(it, steps.end()) << prefix;
        return it == steps.end() ? StartStep{} : *it;
    };
    // Registration (step 7) after the providers got their pools, before the WebSocket server.
    for (const auto& step : steps) {
        if (step.line.find("DriverPool") != std::string::npos) {
            EXPECT_EQ(step.registeredServices, 0u) << step.line;
        }
    }
    EXPECT_EQ(at("KeywordWebsocketServer::KeywordWebsocketServer").registeredServices, c.services);
    // The audio-network service starts after the root's providers and before the five set-up operations.
    EXPECT_FALSE(at("KeywordProviderRoot::registerProvider").audioNetworkRunning);
    for (const char* setup : {"EntityContext::initialize", "EntityContext::setFileContainer", "EntityContext::loadEntities",
                              "EntityContext::initializeServices", "EntityContext::activate"})
        EXPECT_TRUE(at(setup).audioNetworkRunning) << setup;
    // The file container goes into the second operation: a fresh folder in TMPDIR.
    const std::string folder = at("EntityContext::setFileContainer ").line.substr(std::string("EntityContext::setFileContainer ").size());
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(tmp_.path().toStdString()));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(server.context->files()->directory(), folder);
    // The task queue starts after the set-up operations and before the WebSocket server.
    EXPECT_FALSE(at("EntityContext::activate").queueRunning);
    EXPECT_TRUE(at("KeywordWebsocketServer::start").queueRunning);
    // Registration order, one service per type.
    const auto& registered = server.context->services()->registered;
    std::vector<std::shared_ptr<ISingleton>> expected{server.keywordService, server.store, server.root};
    if (c.variant == zantero::KeywordServer::Variant::Control) {
        expected.push_back(server.tavrinoProvider);
        expected.push_back(server.wzqProviders.at("WZQ10"));
        expected.push_back(server.quintorProviders.at("YB60:8"));
    }
    expected.push_back(server.keywordServerService);
    EXPECT_EQ(registered, expected);
    // The after hook commits a task that succeeded and rolls back one that failed.
    const int commits = server.context->db()->commits();
    const int rollbacks = server.context->db()->rollbacks();
    server.context->work([](EntityContext&) {});
    EXPECT_THROW(server.context->work([](EntityContext&) { throw std::runtime_error("failed task"); }),
                 std::runtime_error);
    // A task's after hook runs before the next task: this one waits for the two before.
    server.context->work([](EntityContext&) {});
    EXPECT_GE(server.context->db()->commits(), commits + 1);
    EXPECT_EQ(server.context->db()->rollbacks(), rollbacks + 1);
}

const OrderCase kOrders[] = {
    {zantero::KeywordServer::Variant::Control,
     {"EntityContext::EntityContext",
      "TavrinoDriverPoolStandalone", "tavrino provider VQN7 setDriverPool",
      "WzqDriverPoolStandalone", "wzq provider WZQ10 setDriverPool", "wzq provider RWA5:4 setDriverPool",
      "QuintorDriverPoolStandalone", "quintor provider YB60:8 setDriverPool",
      "KeywordWebsocketServer::KeywordWebsocketServer",
      "KeywordProviderRoot::registerProvider store", "KeywordProviderRoot::registerProvider VQN7",
      "KeywordProviderRoot::registerProvider RWA5:4", "KeywordProviderRoot::registerProvider WZQ10",
      "KeywordProviderRoot::registerProvider YB60:8",
      "EntityContext::initialize", "EntityContext::setFileContainer <folder>", "EntityContext::loadEntities",
      "EntityContext::initializeServices 7", "EntityContext::activate",
      "KeywordWebsocketServer::start 27999"},
     7},
    {zantero::KeywordServer::Variant::Designer,
     {"EntityContext::EntityContext",
      "KeywordWebsocketServer::KeywordWebsocketServer",
      "KeywordProviderRoot::registerProvider store",
      "EntityContext::initialize", "EntityContext::setFileContainer <folder>", "EntityContext::loadEntities",
      "EntityContext::initializeServices 4", "EntityContext::activate",
      "KeywordWebsocketServer::start 0"},
     4},
};

INSTANTIATE_TEST_SUITE_P(Variants, StartOrderTest, ::testing::ValuesIn(kOrders));

TEST_F(KeywordServerTest, ControlVariantStartsStopsAndStartsAgain) {
    setFamilyModelsForTesting("wzq", {"WZQ10", "RWA5:4", "WZQ10"});
    setenv("LUMEKO_ALLOW_SECURE", "1", 1);
    zantero::KeywordServer server;
    EXPECT_EQ(server.port, 27999);
    // Each provider is given its pool right after it is stored: note which one the map held.
    std::vector<std::weak_ptr<lumeko::devices::wzq::KeywordProviderWzq>> wzq10;
    lumeko::framework::setTraceListenerForTesting([&](const std::string& line) {
        if (line != "wzq provider WZQ10 setDriverPool") return;
        const auto stored = server.wzqProviders.find("WZQ10");
        wzq10.push_back(stored == server.wzqProviders.end() ? nullptr : stored->second);
    });
    server.start();
    lumeko::framework::setTraceListenerForTesting(nullptr);
    EXPECT_TRUE(UlmexService::getInstance().isRunning());
    ASSERT_TRUE(UlmexService::getInstance().settings());
    EXPECT_TRUE(UlmexService::getInstance().settings()->allowSecure);
    EXPECT_EQ(server.url().toStdString(), "ws://localhost:27999");
    EXPECT_EQ(server.websocketServer->getPort(), 27999);
    // A repeated model name: the later provider replaces the earlier one, which is gone, and
    // is the one the root provider routes to.
    EXPECT_EQ(server.wzqProviders.size(), 2u);
    ASSERT_EQ(wzq10.size(), 2u);
    EXPECT_TRUE(wzq10[0].expired());
    const auto later = wzq10[1].lock();
    ASSERT_TRUE(later);
    EXPECT_EQ(server.wzqProviders.at("WZQ10"), later);
    later->setDriverPool(nullptr);  // tells it apart: the only provider without a pool
    EXPECT_EQ(server.root->get("WZQ10/online"), false);
    EXPECT_EQ(server.root->get("RWA5:4/online"), true);
    later->setDriverPool(server.wzqPool.get());
    EXPECT_EQ(server.root->get("WZQ10/online"), true);
    const auto names = server.root->names();
    for (const char* provider : {"store", "VQN7", "WZQ10", "RWA5:4", "YB60:8", "YB60:4", "YB30:8", "YB30:4", "YB15:4"})
        EXPECT_NE(std::find(names.begin(), names.end(), provider), names.end()) << provider;
    // One registration per type: the family's last provider in name order stays.
    const auto services = server.context->services();
    EXPECT_EQ(services->registered.size(), 7u);
    EXPECT_EQ(services->find<lumeko::devices::wzq::KeywordProviderWzq>(), server.wzqProviders.at("WZQ10"));
    EXPECT_EQ(services->find<lumeko::devices::quintor::KeywordProviderQuintor>(),
              server.quintorProviders.at("YB60:8"));
    EXPECT_EQ(entriesInTmp(), 1);
    const auto firstContext = server.context;

    server.stop();
    EXPECT_FALSE(UlmexService::getInstance().isRunning());
    EXPECT_FALSE(server.tavrinoPool->isOnline());
    EXPECT_EQ(server.websocketServer->getPort(), 0);
    EXPECT_EQ(entriesInTmp(), 0);  // the temporary folder is removed at stop
    server.stop();                  // a second stop does nothing

    server.start();
    EXPECT_NE(server.context, firstContext);
    EXPECT_TRUE(UlmexService::getInstance().isRunning());
    server.stop();
    setFamilyModelsForTesting("wzq", {"RWA5:4", "RWA10:8", "RWA10:4", "WZQ10", "RWA20:4", "WZQ20"});
}

TEST_F(KeywordServerTest, StopBeforeStartDoesNothing) {
    zantero::KeywordServer server;
    server.stop();
    EXPECT_FALSE(server.isStarted());
}

TEST_F(KeywordServerTest, FailedStartKeepsWhatWasBuiltAndStopTakesItDown) {
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 27999));
    zantero::KeywordServer server;
    EXPECT_THROW(server.start(), std::runtime_error);
    EXPECT_TRUE(server.context);
    EXPECT_TRUE(server.context->isRunning());
    server.stop();
    EXPECT_FALSE(server.context->isRunning());
    EXPECT_FALSE(UlmexService::getInstance().isRunning());
    EXPECT_EQ(entriesInTmp(), 0);
}

TEST_F(KeywordServerTest, DesignerVariantSystemPortStoreOnlyIgnoresSecureFlag) {
    setenv("LUMEKO_ALLOW_SECURE", "1", 1);
    zantero::KeywordServer server(zantero::KeywordServer::Variant::Designer);
    EXPECT_EQ(server.port, 0);
    EXPECT_FALSE(server.mdns);
    server.start();
    ASSERT_TRUE(UlmexService::getInstance().settings());
    EXPECT_FALSE(UlmexService::getInstance().settings()->allowSecure);
    const int port = server.websocketServer->getPort();
    EXPECT_GT(port, 0);
    EXPECT_NE(port, 27999);
    EXPECT_EQ(server.url().toStdString(), "ws://localhost:" + std::to_string(port));
    EXPECT_EQ(server.root->names(), std::vector<std::string>{"store"});
    EXPECT_FALSE(server.tavrinoPool);
    EXPECT_EQ(server.context->services()->registered.size(), 4u);
    server.stop();
    EXPECT_EQ(entriesInTmp(), 0);
}

// A peer that asks gets the reply; other peers and the in-process subscriber see only the
// changes. So no peer's requests fill another's backlog (the designer's own client's).
TEST_F(KeywordServerTest, RepliesGoToTheAskerChangesToEveryone) {
    zantero::KeywordServer server(zantero::KeywordServer::Variant::Designer);
    server.start();
    std::mutex mutex;
    std::vector<std::string> inProcess;  // written on the queue's thread
    server.websocketServer->onEvent([&](const std::string& event) {
        std::lock_guard lock(mutex);
        inProcess.push_back(event);
    });
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1").arg(server.websocketServer->getPort()));
    QWebSocket asker;
    QWebSocket other;
    std::vector<QString> askerGot;
    std::vector<QString> otherGot;
    QObject::connect(&asker, &QWebSocket::textMessageReceived, [&](const QString& t) { askerGot.push_back(t); });
    QObject::connect(&other, &QWebSocket::textMessageReceived, [&](const QString& t) { otherGot.push_back(t); });
    asker.open(url);
    other.open(url);
    QElapsedTimer timer;
    timer.start();
    auto pumpUntil = [&](const std::function<bool()>& done) {
        while (!done() && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    auto count = [](const std::vector<QString>& events, const char* fragment) {
        return std::count_if(events.begin(), events.end(), [&](const QString& e) { return e.contains(fragment); });
    };
    auto inProcessCount = [&](const char* fragment) {
        std::lock_guard lock(mutex);
        return std::count_if(inProcess.begin(), inProcess.end(),
                             [&](const std::string& e) { return e.find(fragment) != std::string::npos; });
    };
    ASSERT_TRUE(pumpUntil([&] {
        return asker.state() == QAbstractSocket::ConnectedState && other.state() == QAbstractSocket::ConnectedState;
    }));

    asker.sendTextMessage(R"({"method":"set","keyword":"store/x","value":1})");
    ASSERT_TRUE(pumpUntil([&] { return count(askerGot, "changed") == 1 && count(otherGot, "changed") == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return inProcessCount("changed") == 1; }));

    asker.sendTextMessage(R"({"method":"get","keyword":"store/x"})");
    asker.sendTextMessage(R"({"method":"list"})");
    asker.sendTextMessage("not json");
    server.websocketServer->handleMessage(R"({"method":"get","keyword":"store/x"})");
    ASSERT_TRUE(pumpUntil([&] { return askerGot.size() == 4u; }));
    ASSERT_TRUE(pumpUntil([&] { return inProcessCount(R"("event":"value")") == 1; }));
    // The other peer's own request comes after all of these: anything sent its way before
    // its own reply would be there by then.
    other.sendTextMessage(R"({"method":"get","keyword":"store/x"})");
    ASSERT_TRUE(pumpUntil([&] { return count(otherGot, R"("event":"value")") == 1; }));
    EXPECT_EQ(otherGot.size(), 2u);
    EXPECT_EQ(count(askerGot, R"("event":"value")"), 1);
    EXPECT_EQ(count(askerGot, "providers"), 1);
    EXPECT_EQ(count(askerGot, "error"), 1);
    EXPECT_EQ(inProcessCount(R"("event":"value")"), 1);  // its own request only
    EXPECT_EQ(inProcessCount("providers"), 0);
    EXPECT_EQ(inProcessCount("error"), 0);

    asker.close();
    other.close();
    server.stop();
}

// The programs' own keyword clients take messages of up to kMaxMessageBytes: a change whose
// event would be larger is refused with an error and leaves the value as it was, one whose
// event has exactly that size reaches a client with that cap.
struct EventSizeCase {
    const char* name;
    std::int64_t overCap;  // event size minus the cap
    bool accepted;
};

void PrintTo(const EventSizeCase& c, std::ostream* out) { *out << c.name; }

class ChangeEventSizeTest : public KeywordServerTest, public ::testing::WithParamInterface<EventSizeCase> {};

TEST_P(ChangeEventSizeTest, ServerAndClientCapsAgree) {
    const EventSizeCase& c = GetParam();
    constexpr auto cap = static_cast<qint64>(KeywordWebsocketServer::kMaxMessageBytes);
    const std::string head = R"({"event":"changed","keyword":"store/big","value":")";
    const auto valueSize = static_cast<std::size_t>(cap + c.overCap - static_cast<qint64>(head.size()) - 2);
    const std::string set = R"({"method":"set","keyword":"store/big","value":")" + std::string(valueSize, 'v') + "\"}";
    ASSERT_LE(set.size(), KeywordWebsocketServer::kMaxMessageBytes);  // the request itself is taken

    zantero::KeywordServer server(zantero::KeywordServer::Variant::Designer);
    server.start();
    QWebSocket client;  // capped as the programs' own clients are
    client.setMaxAllowedIncomingFrameSize(cap);
    client.setMaxAllowedIncomingMessageSize(cap);
    std::vector<QString> got;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& t) { got.push_back(t); });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.websocketServer->getPort())));
    QElapsedTimer timer;
    timer.start();
    auto pumpUntil = [&](const std::function<bool()>& done) {
        while (!done() && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    ASSERT_TRUE(pumpUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    client.sendTextMessage(R"({"method":"set","keyword":"store/big","value":"before"})");
    ASSERT_TRUE(pumpUntil([&] { return got.size() == 1u; }));

    client.sendTextMessage(QString::fromStdString(set));
    ASSERT_TRUE(pumpUntil([&] { return got.size() == 2u || client.state() != QAbstractSocket::ConnectedState; }));
    ASSERT_EQ(client.state(), QAbstractSocket::ConnectedState) << "closed with " << client.closeCode();
    if (c.accepted) {
        EXPECT_EQ(got[1].size(), cap);
        EXPECT_TRUE(got[1].startsWith(QString::fromStdString(head)));
    } else {
        EXPECT_EQ(got[1].toStdString(), R"({"event":"error","message":"the change would be an event larger than 4194304 bytes"})");
    }
    client.sendTextMessage(R"({"method":"get","keyword":"store/big"})");
    ASSERT_TRUE(pumpUntil([&] { return got.size() == 3u || client.state() != QAbstractSocket::ConnectedState; }));
    ASSERT_EQ(client.state(), QAbstractSocket::ConnectedState) << "closed with " << client.closeCode();
    if (c.accepted)
        EXPECT_EQ(got[2].size(), cap - 2);  // "value" is two letters shorter than "changed"
    else
        EXPECT_EQ(got[2].toStdString(), R"({"event":"value","keyword":"store/big","value":"before"})");
    client.close();
    server.stop();
}

const EventSizeCase kEventSizes[] = {
    {"AtTheCap", 0, true},
    {"OneByteOver", 1, false},
    {"RequestAtTheCap", 3, false},  // the request itself just fits: its event does not
};

INSTANTIATE_TEST_SUITE_P(Boundary, ChangeEventSizeTest, ::testing::ValuesIn(kEventSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// A value written in a short form comes out longer in the event: the size that counts is the
// event's, not the request's.
TEST_F(KeywordServerTest, ChangeEventLongerThanItsRequestIsRefused) {
    zantero::KeywordServer server(zantero::KeywordServer::Variant::Designer);
    server.start();
    std::mutex mutex;
    std::vector<std::string> events;
    server.websocketServer->onEvent([&](const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    });
    std::string numbers;  // 1e9 is written 1000000000.0: about four times as long
    while (numbers.size() < (3u << 20)) numbers += "1e9,";
    numbers.pop_back();
    server.websocketServer->handleMessage(R"({"method":"set","keyword":"store/n","value":[)" + numbers + "]}");
    server.websocketServer->handleMessage(R"({"method":"get","keyword":"store/n"})");
    QElapsedTimer timer;
    timer.start();
    auto count = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    };
    while (count() < 2u && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    server.stop();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"({"event":"error","message":"the change would be an event larger than 4194304 bytes"})");
    EXPECT_EQ(events[1], R"({"event":"error","message":"no keyword store/n"})");
}

// Peers whose messages wait on the task queue and then go: work that has not started by then
// is not done for a peer the server dropped (its "set" neither), nor are the questions of a peer
// that closed by itself or is closing (their answers would go to nobody), while its changes are.
// Each peer asks 200 times for a 3.9 MB value, then makes a change, and never reads; a good
// peer that asks right after their writes is answered within seconds, not after their work.
enum class Going {
    Dropped,  // it waits to be dropped (its replies pass the hard limit)
    Closed,   // it ends its side of the connection once its first reply has begun
    Closing,  // its close frame follows its change, read while the server still writes to it:
              // the server keeps it closing until the close handshake times out
};

struct GoneCase {
    const char* name;
    Going going;
    // The good peer's answer comes within this, also on a busy machine: with the peers' work
    // done it would take some 8 s, with a closing peer's until its close handshake times out
    // 2 s. The sanitizers make each "get" many times slower (the peers' work would take more
    // than a minute there; a closing peer's wait, fixed, is then not told apart).
    std::chrono::milliseconds within;
    std::chrono::milliseconds withinSanitized;
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }

class GonePeerWorkTest : public KeywordServerTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GonePeerWorkTest, IsNotDone) {
    using namespace std::chrono_literals;
    using raw_peer::RawPeer;
    using Clock = std::chrono::steady_clock;
    const GoneCase& c = GetParam();
    zantero::KeywordServer server(zantero::KeywordServer::Variant::Designer);
    server.start();
    StopAtEnd stopAtEnd{server};
    std::mutex mutex;
    int changes = 0;  // written on the queue's thread
    server.websocketServer->onEvent([&](const std::string& event) {
        std::lock_guard lock(mutex);
        changes += event.rfind(R"({"event":"changed")", 0) == 0;
    });
    server.websocketServer->handleMessage(R"({"method":"set","keyword":"store/big","value":")" +
                                          std::string(3'900'000, 'v') + "\"}");
    server.websocketServer->handleMessage(R"({"method":"set","keyword":"store/good","value":"mine"})");
    QElapsedTimer timer;
    timer.start();
    auto changed = [&] {
        std::lock_guard lock(mutex);
        return changes;
    };
    while (changed() < 2 && timer.elapsed() < 30000) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(changed(), 2);
    const int port = server.websocketServer->getPort();

    // The good peer is there before the others: it asks as soon as they have written.
    RawPeer good(port, 60s);
    good.send(raw_peer::upgrade());
    ASSERT_EQ(good.head().rfind("HTTP/1.1 101", 0), 0u);
    // The answer to a "get" (a value or an error), past the changes that come meanwhile.
    auto answer = [&] {
        for (;;) {
            std::optional<std::string> message = good.text();
            if (!message || message->rfind(R"({"event":"changed")", 0) != 0) return message;
        }
    };
    auto get = [](const std::string& keyword) { return R"({"method":"get","keyword":")" + keyword + "\"}"; };

    constexpr int kPeers = 3;
    constexpr int kGets = 200;  // what a peer may have waiting: about 59 KB with their overhead
    const std::string bigGet = raw_peer::textFrame(get("store/big"));
    auto change = [](int i) {
        return R"({"method":"set","keyword":"store/gone)" + std::to_string(i) + R"(","value":)" + std::to_string(i) +
               "}";
    };
    std::vector<std::unique_ptr<RawPeer>> gone;
    for (int i = 0; i < kPeers; ++i) {
        gone.push_back(std::make_unique<RawPeer>(port, 60s, 4 << 10));
        RawPeer& peer = *gone.back();
        ASSERT_TRUE(peer.connected());
        peer.send(raw_peer::upgrade());
        ASSERT_EQ(peer.head().rfind("HTTP/1.1 101", 0), 0u);
    }
    const auto wrote = Clock::now();  // the good peer's wait is measured from here
    for (int i = 0; i < kPeers; ++i) {
        RawPeer& peer = *gone[static_cast<std::size_t>(i)];
        std::string write;
        if (c.going == Going::Closing) {
            // Its first reply is being written (and stays unread) before the rest is read.
            peer.send(bigGet);
            ASSERT_TRUE(peer.readable(60s)) << "no reply began";
        }
        for (int g = 0; g < kGets; ++g) write += bigGet;
        write += raw_peer::textFrame(change(i));
        if (c.going == Going::Closing) write += raw_peer::closeFrame();
        peer.send(write);
    }
    if (c.going == Going::Closed) {
        for (auto& peer : gone) {
            ASSERT_EQ(peer->readSome(1), 1u) << "no reply began";  // its requests were read
            peer->shutdownSending();
        }
    }
    good.sendText(get("store/good"));
    EXPECT_EQ(answer(), R"({"event":"value","keyword":"store/good","value":"mine"})");
    const auto waited = Clock::now() - wrote;
    std::cout << c.name << ": the good peer's \"get\" answered " << std::chrono::duration<double>(waited).count()
              << " s after the others began to write\n";
#if defined(__SANITIZE_ADDRESS__)
    const auto within = c.withinSanitized;
#else
    const auto within = c.within;
#endif
    EXPECT_LT(waited, within) << "the work of the peers that went was still done";
    if (c.going == Going::Dropped) {
        for (auto& peer : gone) EXPECT_TRUE(peer->endedUnread(60s)) << "not dropped";
    }
    // A dropped peer's change had not started when it went: it is not made. The others' are.
    for (int i = 0; i < kPeers; ++i) {
        const std::string keyword = "store/gone" + std::to_string(i);
        good.sendText(get(keyword));
        if (c.going == Going::Dropped) {
            EXPECT_EQ(answer(), R"({"event":"error","message":"no keyword )" + keyword + "\"}");
        } else {
            EXPECT_EQ(answer(), R"({"event":"value","keyword":")" + keyword + R"(","value":)" + std::to_string(i) + "}");
        }
    }
}

const GoneCase kGoneCases[] = {
    {"Dropped", Going::Dropped, std::chrono::milliseconds(2000), std::chrono::milliseconds(20000)},
    {"Closed", Going::Closed, std::chrono::milliseconds(2000), std::chrono::milliseconds(8000)},
    {"Closing", Going::Closing, std::chrono::milliseconds(1200), std::chrono::milliseconds(8000)},
};

INSTANTIATE_TEST_SUITE_P(Peers, GonePeerWorkTest, ::testing::ValuesIn(kGoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that reads nothing makes changes of 300,000-character values until its backlog (they go
// to it too) is over the limit and it is held back; then it sends ten small "set"s and, once they
// have all reached the server, while nothing is being written to it, it goes: it resets its
// connection, or ends its sending (with a close frame first, or without). Its "set"s are carried
// out all the same, in order, and its connection ends and frees the server's socket; though it
// stays connected, the system then holds nothing more to send to it.
enum class Ending { Reset, CloseFrameAndFin, Fin };

struct HeldEndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const HeldEndingCase& c, std::ostream* out) { *out << c.name; }

class HeldPeerThatGoesTest : public KeywordServerTest, public ::testing::WithParamInterface<HeldEndingCase> {};

TEST_P(HeldPeerThatGoesTest, HasItsSetsCarriedOut) {
    using namespace std::chrono_literals;
    using raw_peer::RawPeer;
    const Ending ending = GetParam().ending;
    zantero::KeywordServer server(zantero::KeywordServer::Variant::Designer);
    server.start();
    StopAtEnd stopAtEnd{server};
    const int port = server.websocketServer->getPort();
    const std::string changed = R"({"event":"changed","keyword":"store/held",)";
    const std::string get = raw_peer::textFrame(R"({"method":"get","keyword":"store/held"})");
    auto set = [](const std::string& value) {
        return raw_peer::textFrame(R"({"method":"set","keyword":"store/held","value":")" + value + "\"}");
    };

    RawPeer observer(port, 60s);
    observer.send(raw_peer::upgrade());
    ASSERT_EQ(observer.head().rfind("HTTP/1.1 101", 0), 0u);
    // Answered: the server counts it among its peers, and every change reaches it.
    observer.send(get);
    ASSERT_EQ(observer.text(), R"({"event":"error","message":"no keyword store/held"})");
    // A peer that only ends its sending keeps its own socket.
    const std::size_t sockets = raw_peer::openSockets() + (ending == Ending::Reset ? 0 : 1);
    RawPeer held(port, 60s, 4 << 10);
    held.send(raw_peer::upgrade());
    ASSERT_EQ(held.head().rfind("HTTP/1.1 101", 0), 0u);

    constexpr int kBig = 4;  // the fourth takes its backlog over 1 MiB
    std::string big;
    for (int i = 0; i < kBig; ++i) big += set(std::string(300'000, static_cast<char>('a' + i)));
    std::thread sender([&] { held.send(big); });
    int changes = 0;
    while (changes < kBig) {
        const std::optional<std::string> event = observer.text();
        if (!event) break;
        changes += event->rfind(changed, 0) == 0;
    }
    sender.join();
    ASSERT_EQ(changes, kBig) << "the held peer's changes did not come";
    // It is held back now: what it sends waits in this system.
    constexpr int kSmall = 10;
    std::string small;
    for (int i = 0; i < kSmall; ++i) small += set("small" + std::to_string(i));
    held.send(small);
    ASSERT_TRUE(held.allSent(30s)) << "the server's system did not take the small \"set\"s";
    if (ending == Ending::CloseFrameAndFin) held.send(raw_peer::closeFrame());
    if (ending == Ending::Reset)
        held.reset();
    else
        held.shutdownSending();
    const auto went = std::chrono::steady_clock::now();

    ASSERT_TRUE(raw_peer::socketsBackTo(sockets, 30s)) << "the connection did not end";
    const auto ended = std::chrono::steady_clock::now() - went;
    // Everything it sent has been read: a "get" now comes after its last "set".
    observer.send(get);
    std::optional<std::string> answer;
    while ((answer = observer.text()) && answer->rfind(changed, 0) == 0) ++changes;
    ASSERT_TRUE(answer) << "the get was not answered";
    const std::size_t unsent = raw_peer::unsentOnClosedSockets(port);
    std::cout << GetParam().name << ": the connection ended after " << std::chrono::duration<double>(ended).count()
              << " s; " << changes << " of " << kBig + kSmall << " \"set\"s carried out; the value then "
              << answer->substr(0, 80) << "; " << unsent << " bytes left in the system to send to it\n";
    EXPECT_EQ(unsent, 0u) << "what was still to be sent to it stays in the system";
    EXPECT_EQ(changes, kBig + kSmall);
    EXPECT_TRUE(*answer == R"({"event":"value","keyword":"store/held","value":"small9"})")
        << "the value was left at an earlier \"set\": " << answer->substr(0, 80);
}

const HeldEndingCase kHeldEndingCases[] = {
    {"Reset", Ending::Reset},
    {"CloseFrameAndFin", Ending::CloseFrameAndFin},
    {"Fin", Ending::Fin},
};

INSTANTIATE_TEST_SUITE_P(Peers, HeldPeerThatGoesTest, ::testing::ValuesIn(kHeldEndingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
