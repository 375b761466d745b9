// The launchers' WebSocket servers (the two inspectors and the keyword server) against a raw
// TCP peer that sends bytes together with its upgrade request: no masked frame ever comes
// back (a server must not mask), and a good client is still served afterwards.
#include <functional>
#include <memory>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <lumeko/server/EntityContext.h>
#include <lumeko/server/KeywordServer.h>
#include <zt7/server/Application.h>

#include "ClientDiagWebsocketServer.h"
#include "ServerDiagWebsocketServer.h"

namespace {

int argc = 1;
char name[] = "ws-close-frame-tests";
char* argv[] = {name, nullptr};

void app() { static QGuiApplication application(argc, argv); }

bool waitUntil(const std::function<bool()>& condition, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);
    }
    return true;
}

QByteArray upgradeRequest(quint16 port) {
    return QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Sends `bytes` in one write (then `after`, once the answer has come), and collects what
// comes back until the server closes; the mask bits of the frames behind the HTTP answer.
struct RawExchange {
    QByteArray received;
    QList<bool> maskedFrames;
    bool closed = false;
};

RawExchange exchange(quint16 port, const QByteArray& bytes, const QByteArray& after = {}) {
    RawExchange result;
    QTcpSocket socket;
    QObject::connect(&socket, &QIODevice::readyRead, [&] { result.received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) return result;
    socket.write(bytes);
    if (!after.isEmpty()) {
        if (!waitUntil([&] { return result.received.contains("\r\n\r\n"); })) return result;
        socket.write(after);
    }
    result.closed = waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    const qsizetype head = result.received.indexOf("\r\n\r\n");
    for (qsizetype at = head < 0 ? result.received.size() : head + 4; at + 2 <= result.received.size();) {
        const auto b1 = static_cast<quint8>(result.received[at + 1]);
        result.maskedFrames.push_back((b1 & 0x80) != 0);
        qint64 length = b1 & 0x7f;
        qsizetype header = 2;
        if (length == 126 && at + 4 <= result.received.size()) {
            length = (static_cast<quint8>(result.received[at + 2]) << 8) | static_cast<quint8>(result.received[at + 3]);
            header = 4;
        } else if (length == 127) {
            break;
        }
        at += header + ((b1 & 0x80) ? 4 : 0) + length;
    }
    return result;
}

// A good client connects and stays connected; the inspectors also send it a snapshot.
void expectGoodClient(quint16 port, bool snapshot) {
    QWebSocket client;
    QSignalSpy connected(&client, &QWebSocket::connected);
    QSignalSpy message(&client, &QWebSocket::textMessageReceived);
    client.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    ASSERT_TRUE(connected.wait(10000));
    if (snapshot) {
        EXPECT_TRUE(message.count() > 0 || message.wait(10000));
    }
    QTest::qWait(100);
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState) << client.closeReason().toStdString();
}

// Runs the raw peers against one server: many with bytes behind the request, then a few
// that send a bad frame after the answer, which are closed with an unmasked close frame.
void checkServer(quint16 port, bool snapshot) {
    ASSERT_NE(port, 0);
    int masked = 0;
    for (const QByteArray& behind : {QByteArray("AA"), QByteArray("\x81\x02hi", 4)}) {
        for (int i = 0; i < 20; ++i) {
            const RawExchange r = exchange(port, upgradeRequest(port) + behind);
            EXPECT_TRUE(r.closed) << r.received.left(200).toStdString();
            masked += static_cast<int>(r.maskedFrames.count(true));
        }
    }
    EXPECT_EQ(masked, 0) << "masked frames from the server";
    for (int i = 0; i < 3; ++i) {
        const RawExchange r = exchange(port, upgradeRequest(port), "AA");
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(r.received.startsWith("HTTP/1.1 101")) << r.received.left(200).toStdString();
        ASSERT_FALSE(r.maskedFrames.isEmpty()) << "no close frame";
        EXPECT_EQ(r.maskedFrames.count(true), 0);
    }
    expectGoodClient(port, snapshot);
}

TEST(WebSocketCloseFrames, ClientInspector) {
    app();
    zantero::ClientDiagWebsocketServer inspector;
    ASSERT_TRUE(inspector.listen(0));
    checkServer(inspector.port(), true);
}

TEST(WebSocketCloseFrames, ServerInspector) {
    app();
    int count = 1;
    zt7::server::Application server(count, argv);
    zantero::ServerDiagWebsocketServer inspector(server);
    ASSERT_TRUE(inspector.listen(0));
    checkServer(inspector.port(), true);
}

TEST(WebSocketCloseFrames, KeywordServer) {
    app();
    auto context = std::make_shared<lumeko::server::EntityContext>();
    lumeko::server::KeywordWebsocketServer server(context);
    server.start(true, 0);
    checkServer(static_cast<quint16>(server.getPort()), false);
    server.stop();
}

}  // namespace
