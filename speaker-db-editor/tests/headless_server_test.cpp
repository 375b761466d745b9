// In-process checks of the headless server: one backend per connection, the web
// channel answering over the socket, and teardown of open connections.
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <gtest/gtest.h>

#include "HeadlessServer.h"
#include "LumekoServices.h"
#include "test_main_env.h"

using namespace lumeko::services;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

bool openClient(QWebSocket& client, quint16 port) {
    QSignalSpy connected(&client, &QWebSocket::connected);
    client.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    return connected.wait(10000);
}

QJsonObject request(QWebSocket& client, const QJsonObject& message) {
    QSignalSpy spy(&client, &QWebSocket::textMessageReceived);
    client.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    if (!spy.wait(10000)) return {};
    return QJsonDocument::fromJson(spy.takeFirst().at(0).toString().toUtf8()).object();
}

}  // namespace

TEST(HeadlessServerTest, OneBackendPerConnectionWithTheStartupProject) {
    HeadlessServer server("/p/demo.hln", HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket a, b;
    ASSERT_TRUE(openClient(a, server.serverPort()));
    ASSERT_TRUE(openClient(b, server.serverPort()));
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.connectionCount() == 2; }, 10000));
    const auto backends = server.backends();
    ASSERT_EQ(backends.size(), 2);
    EXPECT_NE(backends[0], backends[1]);
    for (auto* backend : backends) EXPECT_EQ(backend->startupProject(), QString("/p/demo.hln"));

    const QJsonObject init = request(a, {{"type", 3}, {"id", 1}});
    EXPECT_EQ(init["type"].toInt(), 10);
    EXPECT_TRUE(init["data"].toObject().contains("lumekoServices"));
    const auto startup = init["data"].toObject()["lumekoServices"].toObject()["properties"].toArray();
    bool found = false;
    for (const auto& p : startup)
        if (p.toArray().at(1).toString() == "startupProject") found = p.toArray().at(3).toString() == "/p/demo.hln";
    EXPECT_TRUE(found);

    // A peer that leaves takes its backend with it once the event loop has run.
    QList<QPointer<LumekoServices>> watched{backends[0], backends[1]};
    a.close();
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.backends().size() == 1; }, 10000));
    ASSERT_TRUE(hollin_test::waitUntil([&] { return watched[0].isNull() != watched[1].isNull(); }, 10000));
}

TEST(HeadlessServerTest, BadFramesLeaveTheConnectionOpen) {
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    hollin_test::clearLog();
    client.sendTextMessage("{broken");
    client.sendTextMessage("[1]");
    client.sendTextMessage("42");
    client.sendBinaryMessage(QByteArray("\x01\x02", 2));
    const QJsonObject init = request(client, {{"type", 3}, {"id", 9}});
    EXPECT_EQ(init["id"].toInt(), 9);
    EXPECT_TRUE(hollin_test::logged("[CLIENT] [warning] Failed to parse text message as JSON object: \"{broken\" "
                                    "Error is: \""));
    EXPECT_TRUE(hollin_test::logged("[CLIENT] [warning] Received JSON message that is not an object:  \"[1]\""));
    // Qt's parser takes only objects and arrays at the top level: a bare number is a parse error.
    EXPECT_TRUE(hollin_test::logged("[CLIENT] [warning] Failed to parse text message as JSON object: \"42\""));
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
}

TEST(HeadlessServerTest, OpenConnectionsEndWithTheServer) {
    QList<QPointer<LumekoServices>> watched;
    QWebSocket a, b;
    QSignalSpy aGone(&a, &QWebSocket::disconnected);
    {
        HeadlessServer server({}, HeadlessLimits{});
        ASSERT_TRUE(server.listen(0));
        ASSERT_TRUE(openClient(a, server.serverPort()));
        ASSERT_TRUE(openClient(b, server.serverPort()));
        ASSERT_TRUE(hollin_test::waitUntil([&] { return server.backends().size() == 2; }, 10000));
        for (auto* backend : server.backends()) watched.push_back(backend);
    }
    // Destroyed with the server, not left to the end of the process.
    for (const auto& backend : watched) EXPECT_TRUE(backend.isNull());
    EXPECT_TRUE(aGone.count() > 0 || aGone.wait(10000));
}

TEST(HeadlessServerTest, ConnectionCapAndMessageCap) {
    HeadlessLimits limits;
    limits.maxConnections = 1;
    limits.maxMessageBytes = 1024;
    HeadlessServer server({}, limits);
    ASSERT_TRUE(server.listen(0));
    QWebSocket a, b;
    ASSERT_TRUE(openClient(a, server.serverPort()));
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.connectionCount() == 1; }, 10000));
    hollin_test::clearLog();
    QSignalSpy bClosed(&b, &QWebSocket::disconnected);
    ASSERT_TRUE(openClient(b, server.serverPort()));
    ASSERT_TRUE(bClosed.count() > 0 || bClosed.wait(10000));
    EXPECT_EQ(b.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(hollin_test::logged("[launcher] [warning] Refused WebSocket connection, connection limit reached: 1"));
    EXPECT_EQ(server.connectionCount(), 1);

    QSignalSpy aClosed(&a, &QWebSocket::disconnected);
    a.sendTextMessage(QString(4000, 'x'));
    ASSERT_TRUE(aClosed.wait(10000));
    EXPECT_EQ(a.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.connectionCount() == 0; }, 10000));
}

TEST(HeadlessServerTest, RefusedOriginIsLogged) {
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    hollin_test::clearLog();
    QWebSocket client("http://evil.example");
    QSignalSpy connected(&client, &QWebSocket::connected);
    QSignalSpy failed(&client, &QWebSocket::disconnected);
    client.open(QUrl(QString("ws://127.0.0.1:%1").arg(server.serverPort())));
    ASSERT_TRUE(failed.wait(10000));
    EXPECT_EQ(connected.count(), 0);
    EXPECT_TRUE(hollin_test::logged("[launcher] [warning] Refused WebSocket connection from origin: \"http://evil.example\""));
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HeadlessServerTest, PortInUse) {
    HeadlessServer first({}, HeadlessLimits{});
    ASSERT_TRUE(first.listen(0));
    HeadlessServer second({}, HeadlessLimits{});
    EXPECT_FALSE(second.listen(first.serverPort()));
}
