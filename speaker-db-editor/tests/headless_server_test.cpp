// In-process checks of the headless server: one backend per connection, the web
// channel answering over the socket, its limits, the file calls answered beside the
// channel, arguments of the wrong kind or number and writes of inherited properties refused
// before it, bad file names refused, long debug messages cut, handshakes that go wrong (raw
// TCP peers), and teardown of open connections.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>
#include <QWebSocket>
#include <QWidget>
#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>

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
    // A long origin (the client's header) is cut as a path is.
    const QString longOrigin = "http://" + QString(5000, 'e') + ".example";
    struct Case {
        QString origin;
        std::string warning;
    } cases[] = {
        {"http://evil.example", "[launcher] [warning] Refused WebSocket connection from origin: \"http://evil.example\""},
        {longOrigin, "[launcher] [warning] Refused WebSocket connection from origin: \"http://" + std::string(293, 'e') +
                         "\" ... (5015 characters)"},
    };
    for (const auto& c : cases) {
        hollin_test::clearLog();
        QWebSocket client(c.origin);
        QSignalSpy connected(&client, &QWebSocket::connected);
        QSignalSpy failed(&client, &QWebSocket::disconnected);
        client.open(QUrl(QString("ws://127.0.0.1:%1").arg(server.serverPort())));
        ASSERT_TRUE(failed.wait(10000));
        EXPECT_EQ(connected.count(), 0);
        EXPECT_TRUE(hollin_test::logged(c.warning)) << c.warning.substr(0, 100);
        for (const auto& line : lumeko::common::log::testing::capturedLines())
            EXPECT_LE(line.message.size(), 400u) << line.message.substr(0, 200);
        EXPECT_EQ(server.connectionCount(), 0);
    }
}

TEST(HeadlessServerTest, PortInUse) {
    HeadlessServer first({}, HeadlessLimits{});
    ASSERT_TRUE(first.listen(0));
    HeadlessServer second({}, HeadlessLimits{});
    EXPECT_FALSE(second.listen(first.serverPort()));
}

TEST(HeadlessServerTest, LimitsFromTheEnvironment) {
    const char* const names[] = {"HLN_MAX_FILE_BYTES", "HLN_MAX_MESSAGE_BYTES", "HLN_MAX_BUFFERED_BYTES",
                                 "HLN_FIRST_MESSAGE_TIMEOUT_MS", "HLN_INCOMPLETE_MESSAGE_TIMEOUT_MS"};
    constexpr qint64 MiB = 1024 * 1024, KiB = 1024;
    struct Case {
        QList<std::pair<const char*, const char*>> env;
        qint64 file, message, buffered;
        int first, incomplete;
    } cases[] = {
        {{}, 16 * MiB, 64 * MiB + 32 * KiB, 128 * MiB + 64 * KiB, 15000, 30000},
        // The message cap follows the file cap; the send queue keeps at least 8 MiB.
        {{{"HLN_MAX_FILE_BYTES", "1000"}}, 1000, 4000 + 32 * KiB, 8 * MiB, 15000, 30000},
        {{{"HLN_MAX_FILE_BYTES", "32000000"}}, 32000000, 128000000 + 32 * KiB, 256000000 + 64 * KiB, 15000, 30000},
        // A smaller message cap or send queue lowers the file cap to what they carry.
        {{{"HLN_MAX_MESSAGE_BYTES", "1048576"}}, (MiB - 32 * KiB) / 4, MiB, 8 * MiB, 15000, 30000},
        {{{"HLN_MAX_MESSAGE_BYTES", "4096"}}, 0, 4096, 8 * MiB, 15000, 30000},
        {{{"HLN_MAX_BUFFERED_BYTES", "1048576"}}, (MiB - 32 * KiB) / 4, 64 * MiB + 32 * KiB, MiB, 15000, 30000},
        {{{"HLN_MAX_FILE_BYTES", "1000"}, {"HLN_MAX_MESSAGE_BYTES", "1048576"}}, 1000, MiB, 8 * MiB, 15000, 30000},
        {{{"HLN_FIRST_MESSAGE_TIMEOUT_MS", "500"}, {"HLN_INCOMPLETE_MESSAGE_TIMEOUT_MS", "700"}},
         16 * MiB, 64 * MiB + 32 * KiB, 128 * MiB + 64 * KiB, 500, 700},
        // Not a positive number: the default.
        {{{"HLN_MAX_FILE_BYTES", "0"}, {"HLN_MAX_MESSAGE_BYTES", "-1"}, {"HLN_FIRST_MESSAGE_TIMEOUT_MS", "x"}},
         16 * MiB, 64 * MiB + 32 * KiB, 128 * MiB + 64 * KiB, 15000, 30000},
    };
    for (const auto& c : cases) {
        for (const char* name : names) qunsetenv(name);
        std::string label;
        for (const auto& [name, value] : c.env) {
            qputenv(name, value);
            label += std::string(name) + "=" + value + " ";
        }
        const HeadlessLimits limits = HeadlessLimits::fromEnvironment();
        EXPECT_EQ(limits.maxFileBytes, c.file) << label;
        EXPECT_EQ(limits.fileBytesLimit(), c.file) << label;
        EXPECT_EQ(limits.maxMessageBytes, quint64(c.message)) << label;
        EXPECT_EQ(limits.maxBufferedBytes, c.buffered) << label;
        EXPECT_EQ(limits.firstMessageTimeoutMs, c.first) << label;
        EXPECT_EQ(limits.incompleteMessageTimeoutMs, c.incomplete) << label;
        // Whatever is set, a file at the cap goes back in one message and fits in the send queue.
        if (limits.maxFileBytes > 0) {
            EXPECT_LE(messageBytesForFile(limits.maxFileBytes), qint64(limits.maxMessageBytes)) << label;
            EXPECT_LE(messageBytesForFile(limits.maxFileBytes), limits.maxBufferedBytes) << label;
        }
    }
    for (const char* name : names) qunsetenv(name);

    EXPECT_EQ(HeadlessLimits::fromEnvironment().handshakeTimeoutMs, 10000);
    EXPECT_EQ(HeadlessLimits::fromEnvironment().maxPendingHandshakes, 64);
    qputenv("HLN_HANDSHAKE_TIMEOUT_MS", "2500");
    qputenv("HLN_MAX_PENDING_HANDSHAKES", "7");
    EXPECT_EQ(HeadlessLimits::fromEnvironment().handshakeTimeoutMs, 2500);
    EXPECT_EQ(HeadlessLimits::fromEnvironment().maxPendingHandshakes, 7);
    qunsetenv("HLN_HANDSHAKE_TIMEOUT_MS");
    qunsetenv("HLN_MAX_PENDING_HANDSHAKES");
}

namespace {

// A web channel's own replies, for comparison.
class CapturingTransport : public QWebChannelAbstractTransport {
public:
    void sendMessage(const QJsonObject& message) override {
        sent.push_back(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void deliver(const QJsonObject& message) { emit messageReceived(message, this); }
    QStringList sent;
};

}  // namespace

TEST(HeadlessServerTest, FileCallsAnswerAsTheChannelWould) {
    QTemporaryDir dir;
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    const QString allBytes = dir.filePath("all.bin"), big = dir.filePath("big.bin"), saved = dir.filePath("saved.bin");
    for (const auto& [path, bytes] : {std::pair{allBytes, all}, std::pair{big, QByteArray(101, 'x')}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    LumekoServices services;
    services.setMaxFileBytes(100);
    QWebChannel channel;
    CapturingTransport transport;
    channel.registerObject("lumekoServices", &services);
    channel.connectTo(&transport);
    const int load = LumekoServices::staticMetaObject.indexOfMethod("loadFile(QString)");
    const int save = LumekoServices::staticMetaObject.indexOfMethod("saveFile(QString,QJsonArray)");
    const int exists = LumekoServices::staticMetaObject.indexOfMethod("existsFile(QString)");
    const auto call = [](QJsonValue method, QJsonArray args, QJsonValue id) {
        QJsonObject m{{"type", 6}, {"object", "lumekoServices"}, {"method", method}, {"args", args}};
        if (!id.isUndefined()) m["id"] = id;
        return m;
    };
    const QJsonArray someBytes{104, 105, 256, -1, 1.5, "x"};
    struct Case {
        const char* name;
        QJsonObject message;
        bool answered;
    } cases[] = {
        {"load every byte value", call(load, {allBytes}, 1), true},
        {"load by name, text id", call("loadFile", {allBytes}, "x"), true},
        {"load, fractional id", call(load, {allBytes}, 1.5), true},
        {"load, null id", call(load, {allBytes}, QJsonValue::Null), true},
        {"load a missing file", call(load, {dir.filePath("missing")}, 2), true},
        {"load above the cap", call(load, {big}, 3), true},
        {"save", call(save, {saved, someBytes}, 4), true},
        {"save by name", call("saveFile", {saved, someBytes}, 5), true},
        {"save into a missing folder", call(save, {dir.filePath("no/x"), QJsonArray{1}}, 6), true},
        {"load, two arguments", call(load, {allBytes, 1}, 7), false},
        {"load, a number", call(load, {5}, 8), false},
        {"save, no array", call(save, {saved, "abc"}, 9), false},
        {"another method", call(exists, {allBytes}, 10), false},
        {"another object", [&] { auto m = call(load, {allBytes}, 11); m["object"] = "other"; return m; }(), false},
        {"no id", call(load, {allBytes}, QJsonValue::Undefined), false},
        {"type as text", [&] { auto m = call(load, {allBytes}, 12); m["type"] = "6"; return m; }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport.sent.clear();
        transport.deliver(c.message);
        QStringList direct;
        const bool answered =
            answerFileCall(c.message, services.maxFileBytes(), [&direct](const QString& text) { direct << text; });
        EXPECT_EQ(answered, c.answered);
        if (answered) EXPECT_EQ(direct, transport.sent);
        else EXPECT_TRUE(direct.isEmpty());
        if (c.message["args"].toArray().at(1) == someBytes) {
            QFile f(saved);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), QByteArray::fromHex("686900ff0000"));
        }
    }
}

QJsonObject requestText(QWebSocket& client, const QString& text) {
    QSignalSpy spy(&client, &QWebSocket::textMessageReceived);
    client.sendTextMessage(text);
    if (!spy.wait(10000)) return {};
    return QJsonDocument::fromJson(spy.takeFirst().at(0).toString().toUtf8()).object();
}

QString callText(const QJsonValue& method, const QJsonArray& args, int id) {
    const QJsonObject m{{"type", 6}, {"object", "lumekoServices"}, {"method", method}, {"args", args}, {"id", id}};
    return QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
}

// A value as JSON text, so that a failed check prints it readably.
std::string jsonText(const QJsonValue& value) {
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// True when one line of the log holds every one of the texts.
bool loggedTogether(std::initializer_list<std::string> texts) {
    for (const auto& line : lumeko::common::log::testing::capturedLines()) {
        if (std::all_of(texts.begin(), texts.end(),
                        [&line](const std::string& text) { return line.message.find(text) != std::string::npos; }))
            return true;
    }
    return false;
}

void expectShortLog() {
    for (const auto& line : lumeko::common::log::testing::capturedLines())
        EXPECT_LE(line.message.size(), 400u) << line.message.substr(0, 200);
}

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A value of the wrong kind never reaches the channel, which would print it whole and turn
// what is not an array into an empty one (saveFile would empty the file and answer true):
// the call gets its failure result and one short warning, and no file changes.
TEST(HeadlessServerTest, WrongKindsOfArgumentsAreRefused) {
    QTemporaryDir dir;
    const QString kept = dir.filePath("kept.bin");
    ASSERT_TRUE(writeFile(kept, "keep me"));
    HeadlessServer server("/p/demo.hln", HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    const auto& meta = LumekoServices::staticMetaObject;
    const int save = meta.indexOfMethod("saveFile(QString,QJsonArray)");
    const int load = meta.indexOfMethod("loadFile(QString)");
    const int exists = meta.indexOfMethod("existsFile(QString)");
    const int encrypt = meta.indexOfMethod("encryptAndSave(QString,QString,bool)");
    const int open = meta.indexOfMethod("openFileDialog(QString)");
    const int send = meta.indexOfMethod("send(QVariantMap)");
    QJsonArray zeros;
    for (int i = 0; i < 5000; ++i) zeros.append(0);
    struct Case {
        const char* name;
        QJsonValue method;
        QJsonArray args;
        QJsonValue answer;
        const char* warning;
    } cases[] = {
        {"saveFile, null", save, {kept, QJsonValue::Null}, false, "argument 2 is null, not an array"},
        {"saveFile, text", save, {kept, "abc"}, false, "argument 2 is a string, not an array"},
        {"saveFile, object", save, {kept, QJsonObject{}}, false, "argument 2 is an object, not an array"},
        {"saveFile, number", save, {kept, 65}, false, "argument 2 is a number, not an array"},
        {"saveFile by name, boolean", "saveFile", {kept, true}, false, "argument 2 is a boolean, not an array"},
        {"saveFile, name a number", save, {65, QJsonArray{1}}, false, "argument 1 is a number, not a string"},
        {"saveFile, missing buffer, wrong name", save, {zeros}, false, "argument 1 is an array, not a string"},
        {"loadFile, array", load, {zeros}, QJsonArray{}, "argument 1 is an array, not a string"},
        {"existsFile, object", exists, {QJsonObject{{"a", zeros}}}, false, "argument 1 is an object, not a string"},
        {"existsFile, more arguments", exists, {zeros, 1}, false, "argument 1 is an array, not a string"},
        {"encryptAndSave, database", encrypt, {kept, zeros, false}, false, "argument 2 is an array, not a string"},
        {"encryptAndSave, flag", encrypt, {kept, "{}", "yes"}, false, "argument 3 is a string, not a boolean"},
        {"openFileDialog, array", open, {zeros}, QString(), "argument 1 is an array, not a string"},
        {"send, array", send, {zeros}, QJsonValue::Null, "argument 1 is an array, not an object"},
        // The channel takes at most ten arguments and answers more with an empty array (true to a page).
        {"saveFile, eleven arguments", save, {kept, QJsonArray{65}, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false,
         "more than ten arguments (11)"},
        {"existsFile by name, eleven arguments", "existsFile", {kept, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false,
         "more than ten arguments (11)"},
        {"encryptAndSave, twelve arguments", encrypt, {kept, "{}", false, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false,
         "more than ten arguments (12)"},
        {"loadFile, eleven arguments", load, {kept, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, QJsonArray{},
         "more than ten arguments (11)"},
    };
    // A call that got through would open a dialog and wait for a user: any is closed.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    closer.start(50);
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hollin_test::clearLog();
        const QJsonObject reply = requestText(client, callText(c.method, c.args, ++id));
        EXPECT_EQ(reply["id"].toInt(), id);
        EXPECT_EQ(reply["data"], c.answer);
        const QByteArray method = c.method.isString() ? c.method.toString().toUtf8() : meta.method(c.method.toInt()).name();
        EXPECT_TRUE(hollin_test::logged("[CLIENT] [warning] Refused call \"" + method.toStdString() + "\": " + c.warning));
        expectShortLog();
        EXPECT_EQ(contentOf(kept), QByteArray("keep me"));
    }
    // The refused call answers as the channel answers a call of that method that went through.
    EXPECT_EQ(requestText(client, callText(send, {QJsonObject{}}, ++id))["data"], QJsonValue::Null);
    // A property write of the wrong kind is dropped the same way.
    hollin_test::clearLog();
    const QJsonObject write{{"type", 9}, {"object", "lumekoServices"},
                            {"property", meta.indexOfProperty("startupProject")}, {"value", zeros}};
    client.sendTextMessage(QString::fromUtf8(QJsonDocument(write).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(hollin_test::waitUntil([] {
        return hollin_test::logged("Refused write of property \"startupProject\": the value is an array, not a string");
    }, 10000));
    expectShortLog();
    ASSERT_EQ(server.backends().size(), 1);
    EXPECT_EQ(server.backends()[0]->startupProject(), QString("/p/demo.hln"));
    // Arrays keep their conversion; a missing array is still false.
    EXPECT_EQ(requestText(client, callText(save, {kept, QJsonArray{104, 105, 256, -1, 1.5, "x"}}, ++id))["data"], true);
    EXPECT_EQ(contentOf(kept), QByteArray::fromHex("686900ff0000"));
    EXPECT_EQ(requestText(client, callText(save, {kept}, ++id))["data"], false);
    EXPECT_EQ(contentOf(kept), QByteArray::fromHex("686900ff0000"));
}

// By name the channel calls only a method that takes exactly the arguments given and answers
// any other call with an empty array, which a page reads as success: such a call gets its
// method's failure result and one short warning, and nothing is carried out. Calls by index
// keep the channel's rules (missing arguments are empty, further ones are ignored). A name of
// only signals or methods that are not public is refused as an unknown method is.
TEST(HeadlessServerTest, CallsByNameWithTheWrongNumberOfArgumentsAreRefused) {
    QTemporaryDir dir;
    const QString kept = dir.filePath("kept.bin"), database = dir.filePath("db.sdb"), extra = dir.filePath("extra.bin");
    ASSERT_TRUE(writeFile(kept, "keep me"));
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    ASSERT_EQ(server.backends().size(), 1);
    LumekoServices* const backend = server.backends()[0];
    QSignalSpy acknowledged(backend, &LumekoServices::acknowledgeCloseWindow);
    QSignalSpy closeRequested(backend, &LumekoServices::requestCloseWindow);
    QSignalSpy received(backend, &LumekoServices::receive);
    QSignalSpy renamed(backend, &QObject::objectNameChanged);
    QSignalSpy startupChanged(backend, &LumekoServices::startupProjectChanged);
    QSignalSpy destroyed(backend, &QObject::destroyed);
    const auto& meta = LumekoServices::staticMetaObject;
    const int save = meta.indexOfMethod("saveFile(QString,QJsonArray)");
    const int exists = meta.indexOfMethod("existsFile(QString)");
    struct Case {
        const char* name;
        QJsonValue method;
        QJsonArray args;
        QJsonValue answer;
        const char* warning;  // empty: the channel's own rules
    } cases[] = {
        {"saveFile, one", "saveFile", {kept}, false, "called by name with 1 argument, it takes 2"},
        {"saveFile, three", "saveFile", {kept, QJsonArray{65}, 1}, false, "called by name with 3 arguments, it takes 2"},
        {"existsFile, none", "existsFile", {}, false, "called by name with 0 arguments, it takes 1"},
        {"existsFile, two", "existsFile", {kept, 1}, false, "called by name with 2 arguments, it takes 1"},
        {"encryptAndSave, two", "encryptAndSave", {database, "{}"}, false,
         "called by name with 2 arguments, it takes 3"},
        {"encryptAndSave, four", "encryptAndSave", {database, "{}", false, 1}, false,
         "called by name with 4 arguments, it takes 3"},
        {"loadFile, none", "loadFile", {}, QJsonArray{}, "called by name with 0 arguments, it takes 1"},
        {"loadFile, two", "loadFile", {kept, kept}, QJsonArray{}, "called by name with 2 arguments, it takes 1"},
        {"openFileDialog, none", "openFileDialog", {}, QString(), "called by name with 0 arguments, it takes 1"},
        {"openSaveAsDialog, two", "openSaveAsDialog", {"*", "*"}, QString(),
         "called by name with 2 arguments, it takes 1"},
        {"send, none", "send", {}, QJsonValue::Null, "called by name with 0 arguments, it takes 1"},
        {"closeWindow, one", "closeWindow", {1}, QJsonValue::Null, "called by name with 1 argument, it takes 0"},
        // Wrong kinds and more than ten arguments keep their own warnings.
        {"saveFile, a number", "saveFile", {kept, 1}, false, "argument 2 is a number, not an array"},
        {"existsFile, eleven", "existsFile", {kept, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false,
         "more than ten arguments (11)"},
        // By index: a missing name is empty, a further argument is ignored.
        {"existsFile by index, none", exists, {}, false, ""},
        {"saveFile by index, three", save, {extra, QJsonArray{65}, 1}, true, ""},
        // The channel calls by name only public slots and invokable methods: a signal or a method
        // that is not public is an unknown method, with or without its own number of arguments.
        {"receive, one", "receive", {QJsonObject{{"method", "reconnect"}}}, QJsonArray{},
         "Refused message: unknown method \"receive\""},
        {"receive, none", "receive", {}, QJsonArray{}, "Refused message: unknown method \"receive\""},
        {"requestCloseWindow, none", "requestCloseWindow", {}, QJsonArray{},
         "Refused message: unknown method \"requestCloseWindow\""},
        {"acknowledgeCloseWindow, none", "acknowledgeCloseWindow", {}, QJsonArray{},
         "Refused message: unknown method \"acknowledgeCloseWindow\""},
        {"startupProjectChanged, none", "startupProjectChanged", {}, QJsonArray{},
         "Refused message: unknown method \"startupProjectChanged\""},
        {"destroyed, none", "destroyed", {}, QJsonArray{}, "Refused message: unknown method \"destroyed\""},
        {"destroyed, one", "destroyed", {QJsonValue::Null}, QJsonArray{},
         "Refused message: unknown method \"destroyed\""},
        {"objectNameChanged, one", "objectNameChanged", {"name"}, QJsonArray{},
         "Refused message: unknown method \"objectNameChanged\""},
        {"private slot, one", "_q_reregisterTimers", {1}, QJsonArray{},
         "Refused message: unknown method \"_q_reregisterTimers\""},
    };
    // A dialog that opened would wait for a user: any is closed, and counted.
    int dialogs = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&dialogs] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++dialogs;
            modal->close();
        }
    });
    closer.start(50);
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hollin_test::clearLog();
        const QJsonObject reply = requestText(client, callText(c.method, c.args, ++id));
        EXPECT_EQ(reply["id"].toInt(), id);
        EXPECT_EQ(jsonText(reply["data"]), jsonText(c.answer));
        const QByteArray method = c.method.isString() ? c.method.toString().toUtf8() : meta.method(c.method.toInt()).name();
        if (QByteArray(c.warning).startsWith("Refused message: "))
            EXPECT_TRUE(hollin_test::logged(std::string("[CLIENT] [warning] ") + c.warning));
        else if (*c.warning)
            EXPECT_TRUE(hollin_test::logged("[CLIENT] [warning] Refused call \"" + method.toStdString() + "\": " +
                                            c.warning));
        else
            EXPECT_FALSE(hollin_test::logged("Refused"));
        expectShortLog();
    }
    // The backend is still the channel's, and served.
    EXPECT_EQ(requestText(client, callText("existsFile", {kept}, ++id))["data"], true);
    EXPECT_EQ(contentOf(kept), QByteArray("keep me"));
    EXPECT_FALSE(QFile::exists(database));
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(acknowledged.count(), 0);
    EXPECT_EQ(closeRequested.count(), 0);
    EXPECT_EQ(received.count(), 0);
    EXPECT_EQ(renamed.count(), 0);
    EXPECT_EQ(startupChanged.count(), 0);
    EXPECT_EQ(destroyed.count(), 0);
    EXPECT_EQ(contentOf(extra), QByteArray("A"));
}

// A client may write only the property the backend declares (the startup project): the object
// name it inherits would go whole into every warning the channel writes about the object, a
// line of a megabyte for each call of an unknown index or of the wrong number of arguments.
TEST(HeadlessServerTest, OnlyTheBackendsOwnPropertyIsWritten) {
    HeadlessServer server("/p/demo.hln", HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    ASSERT_EQ(server.backends().size(), 1);
    const QPointer<LumekoServices> backend = server.backends()[0];
    const auto& meta = LumekoServices::staticMetaObject;
    const QString name(1024 * 1024, 'n');
    const auto write = [](const QJsonValue& property, const QJsonValue& value) {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", 9}, {"object", "lumekoServices"},
                                                           {"property", property}, {"value", value}})
                                     .toJson(QJsonDocument::Compact));
    };
    struct Case {
        const char* name;
        QJsonValue property;
        const char* warning;
    } cases[] = {
        {"the object name", meta.indexOfProperty("objectName"), "Refused write of property \"objectName\": "
                                                                "not a property of the backend's own"},
        // The channel reads the index as an int, -1 for anything else.
        {"an index as text", "0", "Refused write of property -1: not a property of the backend's own"},
        {"a fraction", 0.5, "Refused write of property -1: not a property of the backend's own"},
        {"past the last", meta.propertyCount(), "Refused write of property 2: not a property of the backend's own"},
        {"negative", -3, "Refused write of property -3: not a property of the backend's own"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hollin_test::clearLog();
        client.sendTextMessage(write(c.property, name));
        // Handled in order: the calls after it show what the channel would print about the object.
        EXPECT_EQ(jsonText(requestText(client, callText(100000, {}, ++id))["data"]), "[[]]");
        EXPECT_EQ(jsonText(requestText(client, callText("existsFile", {}, ++id))["data"]), "[false]");
        EXPECT_TRUE(hollin_test::logged(std::string("[CLIENT] [warning] ") + c.warning));
        expectShortLog();
        ASSERT_FALSE(backend.isNull());
        EXPECT_EQ(backend->objectName().size(), 0);
    }
    // The backend's own property is written as before, and tells the client.
    hollin_test::clearLog();
    client.sendTextMessage(write(meta.indexOfProperty("startupProject"), "/p/other.hln"));
    EXPECT_EQ(requestText(client, callText("existsFile", {"/"}, ++id))["data"], true);
    EXPECT_EQ(backend->startupProject(), QString("/p/other.hln"));
    EXPECT_FALSE(hollin_test::logged("[warning]"));
}

// The channel's own warnings about a message it cannot place (no type, an init or call without
// an id, an unknown object or method name) print the whole message or name: such a message is
// refused before it with one short warning, and a call the channel answers is answered alike.
// Messages of every kind the page sends still reach the channel.
TEST(HeadlessServerTest, MessagesTheChannelCannotPlaceAreRefusedBriefly) {
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    const QString big = QString(1024 * 1024, 'v');
    const QString bigArray = "[" + QString("0,").repeated(512 * 1024) + "0]";
    const QString exists = R"("method":"existsFile","args":["%1"])";
    struct Case {
        const char* name;
        QString text;
        QJsonValue answer;  // undefined: none
        const char* warning;
    } cases[] = {
        {"no type", R"({"object":"lumekoServices",)" + exists.arg(big) + R"(,"id":1})", QJsonValue::Undefined,
         "Refused message: no \"type\""},
        {"no type, an array", R"({"data":)" + bigArray + "}", QJsonValue::Undefined, "Refused message: no \"type\""},
        {"call without id", R"({"type":6,"object":"lumekoServices",)" + exists.arg(big) + "}", QJsonValue::Undefined,
         "Refused message: no \"id\" in a message of type 6"},
        {"init without id", R"({"type":3,"data":)" + bigArray + "}", QJsonValue::Undefined,
         "Refused message: no \"id\" in a message of type 3"},
        {"unknown object", R"({"type":6,"object":")" + big + R"(",)" + exists.arg("x") + R"(,"id":2})",
         QJsonValue::Undefined, "Refused message: unknown object \"vvvvvvvvvv"},
        {"unknown object, signal", R"({"type":7,"object":")" + big + R"(","signal":5})", QJsonValue::Undefined,
         "Refused message: unknown object \"vvvvvvvvvv"},
        {"unknown method", R"({"type":6,"object":"lumekoServices","method":")" + big + R"(","args":[],"id":3})",
         QJsonArray{}, "Refused message: unknown method \"vvvvvvvvvv"},
        {"unknown method, large arguments",
         R"({"type":6,"object":"lumekoServices","method":"noSuchMethod","args":[)" + bigArray + R"(],"id":4})",
         QJsonArray{}, "Refused message: unknown method \"noSuchMethod\""},
        {"well-formed messages", R"({"type":4})", QJsonValue::Undefined, ""},
        {"", R"({"type":7,"object":"lumekoServices","signal":5})", QJsonValue::Undefined, ""},
        {"", R"({"type":8,"object":"lumekoServices","signal":5})", QJsonValue::Undefined, ""},
        {"", R"({"type":5,"data":"page says hello"})", QJsonValue::Undefined, ""},
        {"", R"({"type":9,"object":"lumekoServices","property":1,"value":"/p/x.hln"})", QJsonValue::Undefined, ""},
        {"", R"({"type":6,"object":"lumekoServices","method":"existsFile","args":["/"],"id":5})", true, ""},
        {"", R"({"type":3,"id":6})", QJsonValue::Undefined, ""},
    };
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hollin_test::clearLog();
        QSignalSpy received(&client, &QWebSocket::textMessageReceived);
        client.sendTextMessage(c.text);
        // A call sent after it is answered after it (and after its answer, if any).
        client.sendTextMessage(callText("existsFile", {"/"}, ++id));
        ASSERT_TRUE(hollin_test::waitUntil([&] {
            return !received.isEmpty() && received.last().at(0).toString().contains(QString("\"id\":%1").arg(id));
        }, 20000));
        QJsonArray ids;
        for (const auto& args : received) ids.append(QJsonDocument::fromJson(args.at(0).toString().toUtf8())["id"]);
        const QJsonObject first = QJsonDocument::fromJson(received.first().at(0).toString().toUtf8()).object();
        if (QString(c.text).startsWith(R"({"type":3,"id")")) {
            EXPECT_EQ(ids, (QJsonArray{6, id}));
        } else if (c.answer.isUndefined()) {
            EXPECT_EQ(ids, QJsonArray{id});
        } else {
            EXPECT_EQ(ids.size(), 2);
            EXPECT_EQ(first["data"], c.answer);
        }
        if (*c.warning) EXPECT_TRUE(hollin_test::logged(std::string("[CLIENT] [warning] ") + c.warning));
        else EXPECT_FALSE(hollin_test::logged("[warning]"));
        expectShortLog();
    }
    ASSERT_EQ(server.backends().size(), 1);
    EXPECT_EQ(server.backends()[0]->startupProject(), QString("/p/x.hln"));
}

// Qt's JSON parser keeps an escaped lone surrogate as the lone unit (it makes no U+FFFD of it),
// as the transport parses a message: a file name holds it when it reaches a file call, and the
// file access refuses it there.
TEST(HeadlessServerTest, TheParserKeepsLoneSurrogates) {
    struct Case {
        const char* json;
        QList<char16_t> units;
        bool refused;
    } cases[] = {
        {R"({"args":["a\udc00b"]})", {u'a', 0xdc00, u'b'}, true},
        {R"({"args":["a\ud800b"]})", {u'a', 0xd800, u'b'}, true},
        {R"({"args":["\uD800"]})", {0xd800}, true},
        {R"({"args":["\ud800\ud800\udc00"]})", {0xd800, 0xd800, 0xdc00}, true},
        {R"({"args":["\udc00\ud800"]})", {0xdc00, 0xd800}, true},
        // A pair is one character, and U+FFFD itself stays what it is.
        {R"({"args":["\ud83d\ude00"]})", {0xd83d, 0xde00}, false},
        {R"({"args":["\ufffd"]})", {0xfffd}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(QString(c.json).toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        const QString name = document.object()["args"].toArray().at(0).toString();
        EXPECT_EQ(QList<char16_t>(name.utf16(), name.utf16() + name.size()), c.units);
        EXPECT_EQ(fileNameFault(name), c.refused ? QString("the name holds a lone surrogate") : QString());
    }
}

// Names as the JSON text carries them: an escaped NUL or a lone surrogate is refused by the
// file access on every path a call can take (the parser keeps both as they are); a pair of
// surrogates and a plain U+FFFD are names like any other.
TEST(HeadlessServerTest, FileNamesWithNulOrLoneSurrogatesAreRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("victim"), "victim's bytes"));
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    const QString save = QString::number(LumekoServices::staticMetaObject.indexOfMethod("saveFile(QString,QJsonArray)"));
    const QString folder = dir.path();
    const auto call = [&](const QString& method, const QString& jsonName, const QString& more = {}) {
        return QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":["%2/%3"%4],"id":7})")
            .arg(method, folder, jsonName, more);
    };
    // The warnings of the file access, each with the name and the reason.
    const char* const saving = "[CLIENT] [warning] Could not open file for writing:";
    const char* const loading = "[CLIENT] [warning] Could not open file:";
    const char* const looking = "[CLIENT] [warning] Could not look for file:";
    const char* const encrypting = "[CLIENT] [warning] Could not save the speaker database to";
    const char* const nul = "\"the name holds NUL\"";
    const char* const lone = "\"the name holds a lone surrogate\"";
    struct Case {
        const char* name;
        QString text;
        QJsonValue answer;
        const char* refusal;  // empty: the call goes through
        const char* reason;
    } cases[] = {
        {"save, NUL", call(save, R"(nul-\u0000x.bin)", ",[65,66]"), false, saving, nul},
        {"save by name, NUL", call("\"saveFile\"", R"(nul-\u0000x.bin)", ",[65,66]"), false, saving, nul},
        {"load, NUL", call("\"loadFile\"", R"(victim\u0000.bin)"), QJsonArray{}, loading, nul},
        {"exists, NUL", call("\"existsFile\"", R"(victim\u0000)"), false, looking, nul},
        {"save, lone low", call(save, R"(s-\udc00.bin)", ",[65]"), false, saving, lone},
        {"save, lone high", call(save, R"(s-\ud800.bin)", ",[65]"), false, saving, lone},
        {"save, high at the end", call(save, R"(s-\uD800)", ",[65]"), false, saving, lone},
        {"save, two highs", call(save, R"(s-\ud800\ud800\udc00)", ",[65]"), false, saving, lone},
        {"save, U+FFFD and a lone low", call(save, R"(s-\ufffd\udc00)", ",[65]"), false, saving, lone},
        {"load, lone low", call("\"loadFile\"", R"(victim\udc00)"), QJsonArray{}, loading, lone},
        {"exists, lone high", call("\"existsFile\"", R"(victim\ud800)"), false, looking, lone},
        {"encrypt, lone high", call("\"encryptAndSave\"", R"(s-\ud800.sdb)", R"(,"{}",false)"), false, encrypting,
         lone},
        {"save, a pair", call(save, R"(pair-\ud83d\ude00.bin)", ",[65]"), true, "", ""},
        {"save, U+FFFD itself", call(save, "fffd-\xef\xbf\xbd.bin", ",[66]"), true, "", ""},
        {"save, U+FFFD escaped", call(save, R"(fffd-esc-\ufffd.bin)", ",[67]"), true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hollin_test::clearLog();
        EXPECT_EQ(requestText(client, c.text)["data"], c.answer);
        if (*c.refusal) EXPECT_TRUE(loggedTogether({c.refusal, c.reason}));
        else EXPECT_FALSE(hollin_test::logged("[warning]"));
    }
    QStringList files = QDir(folder).entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList{"fffd-esc-\xef\xbf\xbd.bin", "fffd-\xef\xbf\xbd.bin", "pair-\xf0\x9f\x98\x80.bin", "victim"}));
    EXPECT_EQ(contentOf(dir.filePath("fffd-\xef\xbf\xbd.bin")), QByteArray("B"));
}

// A real U+FFFD in a name is a name like any other, whatever lone surrogates the rest of the
// message holds (also where "args" is written with an escape or given twice, as the parser
// reads it); a lone surrogate in the name itself is refused by the file access.
TEST(HeadlessServerTest, LoneSurrogatesOutsideTheNameDoNotRefuseIt) {
    QTemporaryDir dir;
    const QString key = dir.filePath("key");
    ASSERT_TRUE(writeFile(key, QByteArray(32, '\x42')));
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(key));
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    const QString save = QString::number(LumekoServices::staticMetaObject.indexOfMethod("saveFile(QString,QJsonArray)"));
    const QString fffd = QString(QChar::ReplacementCharacter);
    const auto name = [&](const char* stem) { return dir.path() + "/" + stem + fffd; };
    struct Case {
        const char* name;
        QString text;
        QJsonValue answer;
        QString file;  // written when the answer is true
    } cases[] = {
        {"an extra key", QString(R"({"x":"\ud800","type":6,"object":"lumekoServices","method":%1,"args":["%2",[65]],"id":1})")
                             .arg(save, name("key")), true, name("key")},
        {"nested values first",
         QString(R"({"x":[["\udc00",{"y":"\"]}\\"}],1e3,true,null],"type":6,"object":"lumekoServices",)"
                 R"("method":%1,"args" : [ "%2" , [66] ] ,"id":2})").arg(save, name("nested")), true, name("nested")},
        {"a third argument", QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":["%2",[67],"\ud800"],"id":3})")
                                 .arg(save, name("third")), true, name("third")},
        {"the database text",
         QString(R"({"type":6,"object":"lumekoServices","method":"encryptAndSave","args":["%1","{\"a\":\"\ud800\"}",false],"id":4})")
             .arg(name("db")), true, name("db")},
        {"a text id", QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":["%2",[68]],"id":"\udc00"})")
                          .arg(save, name("id")), true, name("id")},
        {"args given twice, the last kept",
         QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":["%2\ud800",[69]],"args":["%3",[69]],"id":6})")
             .arg(save, dir.path() + "/first", name("last")), true, name("last")},
        {"the lone surrogate in the name, args escaped",
         QString(R"({"type":6,"object":"lumekoServices","method":%1,"\u0061rgs":["%2\ud800",[70]],"id":7})")
             .arg(save, dir.path() + "/escaped"), false, {}},
        {"the lone surrogate in the name, U+FFFD elsewhere",
         QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":["%2\udc00",[71]],"x":"%3","id":8})")
             .arg(save, dir.path() + "/lone", fffd), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hollin_test::clearLog();
        EXPECT_EQ(requestText(client, c.text)["data"], c.answer);
        EXPECT_EQ(loggedTogether({"[CLIENT] [warning] Could not open file for writing:",
                                  "\"the name holds a lone surrogate\""}),
                  c.answer == false);
        if (!c.file.isEmpty()) {
            EXPECT_TRUE(QFile::exists(c.file));
        }
    }
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
    QStringList files = QDir(dir.path()).entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList{"db" + fffd, "id" + fffd, "key", "key" + fffd, "last" + fffd, "nested" + fffd,
                                  "third" + fffd}));
    EXPECT_EQ(contentOf(name("nested")), QByteArray("B"));
}

// A client's debug message is printed on standard output; a long one only as its first few
// hundred characters and its length.
TEST(HeadlessServerTest, LongDebugMessagesAreCut) {
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    QTemporaryFile out;
    ASSERT_TRUE(out.open());
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(::dup2(out.handle(), STDOUT_FILENO), 0);
    client.sendTextMessage(QString(R"({"type":5,"data":"%1"})").arg(QString(100000, 'y')));
    client.sendTextMessage(R"({"type":5,"data":"short"})");
    const bool printed = hollin_test::waitUntil([&] { return QFile(out.fileName()).size() > 300; }, 10000) &&
                         hollin_test::waitUntil([&] { return contentOf(out.fileName()).contains("DEBUG: short\n"); },
                                                10000);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ASSERT_TRUE(printed);
    EXPECT_EQ(contentOf(out.fileName()),
              "DEBUG: " + QByteArray(300, 'y') + "... (100000 characters)\nDEBUG: short\n");
}

TEST(HeadlessServerTest, LongBadFramesAreCutInTheLog) {
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    ASSERT_TRUE(openClient(client, server.serverPort()));
    QString array = "[";
    for (int i = 0; i < 30000; ++i) array += "1,";
    array += "1]";
    struct Case {
        QString frame;
        std::string warning;
    } cases[] = {
        {QString(100000, 'x'), "Failed to parse text message as JSON object: \"" + std::string(300, 'x') +
                                   "\" ... (100000 bytes) Error is: \""},
        {QString(299, QChar(0x00e9)) + "\U0001F600" + QString(1000, 'y'),
         "Failed to parse text message as JSON object: \"" + QString(299, QChar(0x00e9)).toStdString() +
             "\" ... (1602 bytes) Error is:"},
        {array, "Received JSON message that is not an object:  \"" + array.left(300).toStdString() + "\" ... (" +
                    std::to_string(array.size()) + " bytes)"},
    };
    for (const auto& c : cases) {
        hollin_test::clearLog();
        client.sendTextMessage(c.frame);
        ASSERT_TRUE(hollin_test::waitUntil([&] { return hollin_test::logged(c.warning); }, 10000)) << c.warning;
        for (const auto& line : lumeko::common::log::testing::capturedLines())
            EXPECT_LT(line.message.size(), 1000u) << line.message.substr(0, 200);
    }
    EXPECT_EQ(request(client, {{"type", 3}, {"id", 1}})["id"].toInt(), 1);
}

TEST(HeadlessServerTest, SilentConnectionIsClosed) {
    HeadlessLimits limits;
    limits.firstMessageTimeoutMs = 300;
    HeadlessServer server({}, limits);
    ASSERT_TRUE(server.listen(0));
    hollin_test::clearLog();
    QWebSocket silent, talking;
    QSignalSpy silentClosed(&silent, &QWebSocket::disconnected);
    ASSERT_TRUE(openClient(silent, server.serverPort()));
    ASSERT_TRUE(openClient(talking, server.serverPort()));
    EXPECT_EQ(request(talking, {{"type", 3}, {"id", 1}})["id"].toInt(), 1);
    ASSERT_TRUE(silentClosed.count() > 0 || silentClosed.wait(10000));
    EXPECT_EQ(silent.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(hollin_test::logged("[launcher] [warning] Closed WebSocket connection, no complete message within ms: 300"));
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.connectionCount() == 1; }, 10000));
    // One that has spoken may then stay quiet.
    QTest::qWait(600);
    EXPECT_EQ(talking.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(request(talking, {{"type", 3}, {"id", 2}})["id"].toInt(), 2);
}

namespace {

QByteArray upgradeRequest(quint16 port) {
    return QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A raw TCP peer: what it received until the server closed the connection (or the time ran out).
struct RawPeer {
    QTcpSocket socket;
    QByteArray received;

    bool connect(quint16 port) {
        QObject::connect(&socket, &QIODevice::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        return hollin_test::waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000);
    }
    bool closedByServer(int ms = 20000) {
        return hollin_test::waitUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
    // The frames behind the HTTP answer: (first byte, second byte) of each frame header.
    QList<std::pair<quint8, quint8>> frames() const {
        QList<std::pair<quint8, quint8>> result;
        const qsizetype head = received.indexOf("\r\n\r\n");
        if (head < 0) return result;
        for (qsizetype at = head + 4; at + 2 <= received.size();) {
            const auto b0 = static_cast<quint8>(received[at]), b1 = static_cast<quint8>(received[at + 1]);
            result.push_back({b0, b1});
            qint64 length = b1 & 0x7f;
            qsizetype header = 2;
            if (length == 126 && at + 4 <= received.size()) {
                length = (static_cast<quint8>(received[at + 2]) << 8) | static_cast<quint8>(received[at + 3]);
                header = 4;
            } else if (length == 127) {
                break;
            }
            at += header + ((b1 & 0x80) ? 4 : 0) + length;
        }
        return result;
    }
};

// A good client is served at once: connected and answered.
void expectGoodClientServed(quint16 port) {
    QWebSocket good;
    ASSERT_TRUE(openClient(good, port));
    EXPECT_EQ(request(good, {{"type", 3}, {"id", 1}})["id"].toInt(), 1);
    EXPECT_EQ(good.state(), QAbstractSocket::ConnectedState) << good.closeReason().toStdString();
}

}  // namespace

// Bytes that came with the upgrade request used to be parsed while Qt still built the
// socket: it closed there, with a masked close frame, and was handed out closed, so its
// slot was never given back. Such a request gets HTTP 400 and nothing behind it.
TEST(HeadlessServerTest, BytesBehindTheUpgradeRequestLeakNoSlot) {
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    const quint16 port = server.serverPort();
    struct Case {
        const char* name;
        QByteArray behind;
    } cases[] = {
        {"two bytes that are no frame", "AA"},
        {"an unmasked frame", QByteArray("\x81\x02hi", 4)},
        {"a masked text frame", QByteArray("\x81\x82\x01\x02\x03\x04", 6) + QByteArray("\x69\x6b", 2)},
        {"a frame announced as 2 GiB", QByteArray("\x82\xff\x00\x00\x00\x00\x80\x00\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // More than the connection cap (8) of them, one after another.
        for (int i = 0; i < 10; ++i) {
            RawPeer peer;
            ASSERT_TRUE(peer.connect(port));
            peer.socket.write(upgradeRequest(port) + c.behind);
            ASSERT_TRUE(peer.closedByServer()) << peer.received.left(200).toStdString();
            EXPECT_TRUE(peer.received.startsWith("HTTP/1.1 400 ")) << peer.received.left(200).toStdString();
            EXPECT_TRUE(peer.received.endsWith("\r\n\r\n")) << "bytes behind the answer";
        }
        ASSERT_TRUE(hollin_test::waitUntil([&] { return server.connectionCount() == 0; }, 10000))
            << server.connectionCount();
        expectGoodClientServed(port);
    }
}

// Once the handshake is answered, a bad frame closes the connection with an unmasked close
// frame and gives the slot back.
TEST(HeadlessServerTest, BadFrameAfterTheAnswerClosesUnmasked) {
    HeadlessLimits limits;
    limits.maxConnections = 2;
    HeadlessServer server({}, limits);
    ASSERT_TRUE(server.listen(0));
    const quint16 port = server.serverPort();
    for (int i = 0; i < 4; ++i) {
        RawPeer peer;
        ASSERT_TRUE(peer.connect(port));
        peer.socket.write(upgradeRequest(port));
        ASSERT_TRUE(hollin_test::waitUntil([&] { return peer.received.contains("\r\n\r\n"); }, 10000));
        ASSERT_TRUE(peer.received.startsWith("HTTP/1.1 101")) << peer.received.toStdString();
        peer.socket.write("AA");
        ASSERT_TRUE(peer.closedByServer()) << peer.received.toStdString();
        const auto frames = peer.frames();
        ASSERT_FALSE(frames.isEmpty());
        EXPECT_EQ(frames.back().first, 0x88) << "a close frame";
        EXPECT_EQ(frames.back().second & 0x80, 0) << "unmasked";
    }
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.connectionCount() == 0; }, 10000));
    expectGoodClientServed(port);
}

// A connection that never completes its request is let go after the handshake time-out, and
// no more than the cap of them are held: the oldest goes, a good client still gets through.
TEST(HeadlessServerTest, UnfinishedHandshakesAreTimedAndCapped) {
    HeadlessLimits limits;
    limits.handshakeTimeoutMs = 2000;
    limits.maxPendingHandshakes = 4;
    HeadlessServer server({}, limits);
    ASSERT_TRUE(server.listen(0));
    const quint16 port = server.serverPort();
    hollin_test::clearLog();

    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(silent.back()->connect(port));
        // Half of them send an unfinished request.
        if (i % 2) silent.back()->socket.write(upgradeRequest(port).left(40));
    }
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.pendingHandshakes() > 0; }, 10000));
    EXPECT_LE(server.pendingHandshakes(), 4);
    // The oldest went at once; the others within the time-out.
    EXPECT_TRUE(silent.front()->closedByServer(10000));
    expectGoodClientServed(port);
    for (auto& peer : silent) EXPECT_TRUE(peer->closedByServer(10000));
    EXPECT_EQ(server.pendingHandshakes(), 0);
    EXPECT_TRUE(hollin_test::logged("[websocket] [warning] Unfinished WebSocket handshakes at the limit, dropping the oldest: 4"));

    // An upgrade request too long to be one is refused.
    RawPeer huge;
    ASSERT_TRUE(huge.connect(port));
    huge.socket.write("GET / HTTP/1.1\r\nX: " + QByteArray(20000, 'x'));
    ASSERT_TRUE(huge.closedByServer(10000));
    EXPECT_TRUE(huge.received.startsWith("HTTP/1.1 400")) << huge.received.toStdString();
}
