// The in-process keyword server: registration, discovery settings, start and stop of both
// variants (the control variant on its fixed port 27999).
#include <cstdlib>
#include <filesystem>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <lumeko/devices/ulmex/UlmexService.h>

#include "KeywordServer.h"

namespace {

using lumeko::devices::ulmex::UlmexService;
using namespace lumeko::server;
namespace fs = std::filesystem;

int argc = 1;
char name[] = "keywordserver-tests";
char* argv[] = {name, nullptr};

void app() { static QCoreApplication application(argc, argv); }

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

TEST_F(KeywordServerTest, ControlVariantStartsStopsAndStartsAgain) {
    setFamilyModelsForTesting("wzq", {"WZQ10", "RWA5:4", "WZQ10"});
    setenv("LUMEKO_ALLOW_SECURE", "1", 1);
    zantero::KeywordServer server;
    EXPECT_EQ(server.port, 27999);
    server.start();
    EXPECT_TRUE(UlmexService::getInstance().isRunning());
    ASSERT_TRUE(UlmexService::getInstance().settings());
    EXPECT_TRUE(UlmexService::getInstance().settings()->allowSecure);
    EXPECT_EQ(server.url().toStdString(), "ws://localhost:27999");
    EXPECT_EQ(server.websocketServer->getPort(), 27999);
    // A repeated model name: the later provider replaces the earlier one.
    EXPECT_EQ(server.wzqProviders.size(), 2u);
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

}  // namespace
