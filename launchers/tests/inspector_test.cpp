// The inspectors' pieces without a window: object trees, fallbacks, origin check, pacing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <lumeko/server/EntityContext.h>
#include <zt7/server/Application.h>

#include "InspectorAttach.h"
#include "InspectorJson.h"

namespace {

// QObject with two QObject* properties, a string property and a list property, used to see which
// properties qobjectToJson lists as text and where the objects behind the pointer properties end
// up; the test expects the one behind overlay to be listed as the first child and the one behind
// other not at all.
class WithOverlay : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* overlay READ overlay CONSTANT)
    Q_PROPERTY(QObject* other READ other CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QVariantList list READ list CONSTANT)
public:
    QObject* overlay() const { return overlay_; }
    QObject* other() const { return other_; }
    QString label() const { return QStringLiteral("hello"); }
    QVariantList list() const { return {1, 2}; }
    // Public so the test can point them at objects on its stack; they are not owned and stay null
    // until set.
    QObject* overlay_ = nullptr;
    QObject* other_ = nullptr;
};

int argc = 1;
char name[] = "inspector-tests";
char* argv[] = {name, nullptr};

// A function-local static builds one QGuiApplication on the first call and keeps it for the rest
// of the process; each test calls this first so an application exists before it touches any
// QObject.
QGuiApplication& app() {
    static QGuiApplication application(argc, argv);
    return application;
}

TEST(ObjectTree, LeafHasNoChildrenMember) {
    app();
    QObject leaf;
    leaf.setObjectName("leaf");
    const QJsonObject node = zantero::qobjectToJson(&leaf, 0);
    EXPECT_EQ(node.value("class").toString().toStdString(), "QObject");
    EXPECT_FALSE(node.contains("children"));
    EXPECT_EQ(node.value("properties").toObject().value("objectName").toString().toStdString(), "leaf");
    // A null object gives an empty JSON object rather than a node.
    EXPECT_TRUE(zantero::qobjectToJson(nullptr, 0).isEmpty());
}

TEST(ObjectTree, DeeperThan64LevelsEndsInEmptyObjects) {
    app();
    QObject root;
    QObject* parent = &root;
    // Each new object is owned by the one before it, giving a chain 71 deep with root at depth 0;
    // root's destruction at the end of the test deletes the whole chain.
    for (int i = 0; i < 70; ++i) parent = new QObject(parent);
    QJsonObject node = zantero::qobjectToJson(&root, 0);
    // Follows the first child down 64 levels, each still a full QObject node; the node reached is
    // depth 64, and its single child at depth 65 is expected to be an empty object, so the walk
    // stops there.
    for (int level = 1; level <= 64; ++level) {
        ASSERT_TRUE(node.contains("children")) << level;
        node = node.value("children").toArray().at(0).toObject();
        ASSERT_EQ(node.value("class").toString().toStdString(), "QObject") << level;
    }
    const QJsonArray last = node.value("children").toArray();
    ASSERT_EQ(last.size(), 1);
    EXPECT_TRUE(last.at(0).toObject().isEmpty());  // level 65
}

TEST(ObjectTree, OverlayFirstObjectPointersNeverListed) {
    app();
    WithOverlay object;
    QObject overlay;
    overlay.setObjectName("overlay");
    QObject other;
    other.setObjectName("other");
    object.overlay_ = &overlay;
    object.other_ = &other;
    auto* child = new QObject(&object);
    child->setObjectName("child");
    const QJsonObject node = zantero::qobjectToJson(&object, 0);
    const QJsonObject properties = node.value("properties").toObject();
    EXPECT_FALSE(properties.contains("overlay"));
    EXPECT_FALSE(properties.contains("other"));
    EXPECT_EQ(properties.value("label").toString().toStdString(), "hello");
    EXPECT_FALSE(properties.contains("list"));  // not convertible to text
    const QJsonArray children = node.value("children").toArray();
    // Expected order is the overlay object first, then the real child; the object behind other
    // appears neither here nor among the properties.
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children.at(0).toObject().value("properties").toObject().value("objectName").toString().toStdString(),
              "overlay");
    EXPECT_EQ(children.at(1).toObject().value("properties").toObject().value("objectName").toString().toStdString(),
              "child");
}

TEST(Snapshots, FallbacksAreFixedTexts) {
    app();
    // A plain Qt application is no framework client application.
    EXPECT_EQ(zantero::collectClientJson().toStdString(), R"({"source":"client","entities":[]})");
    int count = 1;
    zt7::server::Application server(count, argv);
    // The server is neither created nor run, so it has no entity context and the fixed fallback
    // text comes back, with source before entities.
    EXPECT_EQ(zantero::collectEntitiesJson(server).toStdString(), R"({"source":"server","entities":[]})");
}

TEST(Snapshots, ServerEntitiesInDatabaseOrder) {
    app();
    int count = 1;
    zt7::server::Application server(count, argv);
    // create and run must come before collecting; teardown follows at once, so the server is
    // stopped before any assertion below can fail and return early.
    server.create();
    server.run();
    const QString text = zantero::collectEntitiesJson(server);
    server.teardown();
    const QJsonObject snapshot = QJsonDocument::fromJson(text.toUtf8()).object();
    // The normal form writes members in key order: entities before source, and the first entity's
    // first key is context.
    EXPECT_TRUE(text.startsWith(R"({"entities":[{"context":)")) << text.toStdString();
    EXPECT_EQ(snapshot.value("source").toString().toStdString(), "server");
    const QJsonArray entities = snapshot.value("entities").toArray();
    ASSERT_GE(entities.size(), 3);
    // The second entity has exactly one member, keyed by its name.
    EXPECT_EQ(entities.at(1).toObject().keys(), QStringList{"zt7/system"});
    EXPECT_EQ(entities.at(1).toObject().value("zt7/system").toObject().value("type").toString().toStdString(),
              "zt7.system");
}

// A registry with an entity context whose database holds nothing: the normal form, with
// the members in key order, unlike the fallback without a context.
TEST(Snapshots, EmptyDatabaseIsTheNormalFormWithNoEntities) {
    app();
    int count = 1;
    zt7::server::Application server(count, argv);
    server.create();
    server.run();
    auto context = server.getGlobals()->get<lumeko::server::EntityContext>();
    ASSERT_TRUE(context);
    // Removes every entity by key inside the context's work call, leaving the context in place
    // with an empty database.
    context->work([](lumeko::server::EntityContext& c) {
        for (const auto& entity : c.db()->all()) c.db()->remove(entity->key());
    });
    const QString text = zantero::collectEntitiesJson(server);
    server.teardown();
    // Same members as the fallback, but in key order: entities first.
    EXPECT_EQ(text.toStdString(), R"({"entities":[],"source":"server"})");
}

struct OriginCase {
    const char* origin;
    bool allowed;
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, OnlyLoopbackOrNone) {
    EXPECT_EQ(zantero::isLoopbackOrigin(QString::fromUtf8(GetParam().origin)), GetParam().allowed)
        << GetParam().origin;
}

const OriginCase kOrigins[] = {
    {"", true},
    {"http://localhost", true},
    {"http://localhost:8080", true},
    {"https://127.0.0.1:3000", true},
    {"http://[::1]:80", true},
    {"HTTP://LOCALHOST", true},
    {"null", false},
    {"file://", false},
    {"http://evil.example", false},
    {"http://localhost.evil.example", false},
    {"http://127.0.0.2", false},
    {"http://user@localhost", false},
    {"ws://localhost", false},
    {"http://localhost/page?x=1", false},
};

INSTANTIATE_TEST_SUITE_P(Table, OriginTest, ::testing::ValuesIn(kOrigins));

TEST(SnapshotPacer, OneInFlightEveryRequestAnswered) {
    using Action = zantero::SnapshotPacer::Action;
    zantero::SnapshotPacer pacer;
    // Nothing in flight and nothing waiting, so the first request goes out at once.
    EXPECT_EQ(pacer.onRequest(0), Action::Send);
    // Marks one snapshot in flight; later requests are deferred until it has been written.
    pacer.sent();
    // While the snapshot is in flight, requests are counted, each to be answered in turn,
    // however much the peer has left unread.
    EXPECT_EQ(pacer.onRequest(500), Action::Defer);
    EXPECT_EQ(pacer.onRequest(5'000'000), Action::Defer);
    EXPECT_EQ(pacer.onRequest(50'000'000), Action::Defer);
    EXPECT_FALSE(pacer.onWritten(200));  // not all written yet
    int answered = 0;
    // With 0 bytes left each call hands out one deferred request; three were deferred, so the loop
    // runs three times and leaves the count at zero.
    while (pacer.onWritten(0)) {
        ++answered;
        pacer.sent();
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(pacer.deferred(), 0);
    // Other bytes waiting (a pong) hold the next snapshot back until they are written.
    EXPECT_EQ(pacer.onRequest(10), Action::Defer);
    // Once the waiting bytes are written the deferred request may go.
    EXPECT_TRUE(pacer.onWritten(0));
}

// A raw WebSocket peer with a small receive buffer that does not read until it has sent all
// its requests, against an inspector whose socket has a small send buffer: the snapshot is
// far larger than what the kernel holds, so it stays in the inspector's backlog.
class SlowReader {
public:
    // The 4096-byte receive buffer is set before connect so it limits what the peer takes from the
    // start. connect blocks; only afterwards is the socket made non-blocking so the reads never
    // wait.
    explicit SlowReader(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // connected_ stays true only if connect worked and the whole upgrade request went out in
        // one send.
        connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    }
    ~SlowReader() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Reads what has arrived (the upgrade answer first); true once the answer is complete.
    bool readAvailable() {
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) buffer_.append(chunk, size_t(n));
        if (!upgraded_) {
            // Until the blank line ending the HTTP answer has arrived, nothing more is parsed; the
            // head is then dropped and later calls go straight to the frames.
            const auto end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            upgraded_ = true;
            buffer_.erase(0, end + 4);
        }
        parseFrames();
        return true;
    }
    void sendText(const std::string& text) {
        // 0x81 is a final text frame; the mask bit is set with a 7-bit length, so only texts up to
        // 125 bytes fit, e.g. 15 bytes of "snapshot please" give 0x8F. Frames from a client must
        // be masked, here with a fixed key.
        std::string frame{char(0x81), char(0x80 | text.size())};  // short texts only
        const char mask[4] = {1, 2, 3, 4};
        frame.append(mask, 4);
        for (size_t i = 0; i < text.size(); ++i) frame.push_back(char(text[i] ^ mask[i % 4]));
        ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Complete text messages received, and their sizes.
    std::vector<size_t> messages;

private:
    // Takes whole frames off the front of the buffer and returns as soon as one is incomplete,
    // keeping it for the next read. Frames from the server carry no mask, so the header is 2, 4 or
    // 10 bytes; a 1,800,000-byte frame has length code 127 and a 10-byte header.
    void parseFrames() {
        for (;;) {
            if (buffer_.size() < 2) return;
            const auto b0 = static_cast<unsigned char>(buffer_[0]);
            const auto b1 = static_cast<unsigned char>(buffer_[1]);
            size_t header = 2;
            uint64_t length = b1 & 0x7f;
            if (length == 126) {
                if (buffer_.size() < 4) return;
                length = (uint64_t(uint8_t(buffer_[2])) << 8) | uint8_t(buffer_[3]);
                header = 4;
            } else if (length == 127) {
                if (buffer_.size() < 10) return;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | uint8_t(buffer_[i]);
                header = 10;
            }
            if (buffer_.size() < header + length) return;
            const int opcode = b0 & 0x0f;
            // Text and continuation frames add to the current message and the FIN bit closes it;
            // any other frame is skipped without being counted.
            if (opcode == 1 || opcode == 0) {
                current_ += length;
                if (b0 & 0x80) {
                    messages.push_back(current_);
                    current_ = 0;
                }
            }
            buffer_.erase(0, header + length);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool upgraded_ = false;
    std::string buffer_;
    // Bytes of the message being assembled across its fragments.
    size_t current_ = 0;
};

TEST(InspectorPeer, EveryRequestAnsweredWithSnapshotsLargerThanWhatWaits) {
    app();
    constexpr size_t kSnapshotBytes = 1'800'000;
    constexpr int kRequests = 5;
    const QString snapshot(kSnapshotBytes, QLatin1Char('s'));
    QList<QWebSocket*> sockets;  // outlives the server, whose sockets report their end to it
    QWebSocketServer server(QStringLiteral("test inspector"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // Accepted sockets take the listening socket's small send buffer.
    const int small = 4096;
    ::setsockopt(int(server.socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int requests = 0;
    // Each accepted socket counts the text messages it receives and is attached with a provider
    // that always returns the same 1.8 MB snapshot.
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        while (QWebSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [&requests] { ++requests; });
            zantero::attachInspectorClient(sockets, socket, [&snapshot] { return snapshot; });
        }
    });

    SlowReader peer(server.serverPort());
    ASSERT_TRUE(peer.connected());
    QElapsedTimer timer;
    timer.start();
    // Runs the event loop in 10 ms slices until done holds or 60 s have passed on the shared
    // timer, which is not restarted per call.
    auto pumpUntil = [&](const std::function<bool()>& done) {
        while (!done() && timer.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    // Only the upgrade answer is read: the first snapshot then waits in the inspector.
    ASSERT_TRUE(pumpUntil([&] { return peer.readAvailable(); }));
    // All five requests go out before the peer reads any snapshot, so they arrive while the first
    // is still in flight.
    for (int i = 0; i < kRequests; ++i) peer.sendText("snapshot please");
    ASSERT_TRUE(pumpUntil([&] { return requests == kRequests; }));
    ASSERT_EQ(sockets.size(), 1);
    EXPECT_GT(sockets.first()->bytesToWrite(), qint64(1) << 20);  // the backlog is over 1 MiB

    // Now the peer reads: the first snapshot and one for each request.
    EXPECT_TRUE(pumpUntil([&] {
        peer.readAvailable();
        return peer.messages.size() >= size_t(1 + kRequests);
    })) << peer.messages.size() << " snapshots";
    // Keeps reading for another 300 ms so that any answer beyond the six expected would show up in
    // the final check.
    timer.restart();
    while (timer.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peer.readAvailable();
    }
    // Exactly six messages of 1,800,000 bytes each: one snapshot per request plus the first, none
    // merged, lost or duplicated.
    EXPECT_EQ(peer.messages, std::vector<size_t>(1 + kRequests, kSnapshotBytes));
}

}  // namespace

#include "inspector_test.moc"
