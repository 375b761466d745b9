// The headless WebSocket server: origin check, connection, handshake, message and
// send-queue caps, silent connections closed, one transport, channel and backend per
// connection, and their teardown at exit.
#include "HeadlessServer.h"

#include <algorithm>
#include <limits>

#include <QAbstractSocket>
#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QWebChannel>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "ArgumentCheck.h"
#include "EnvelopeCheck.h"
#include "LumekoServices.h"
#include "OriginPolicy.h"
#include "SaveFileFastPath.h"
#include "WebChannelWebSocketTransport.h"
#include "launchercategory.h"
#include "websocketaccept.h"

namespace lumeko::services {

namespace {

// Room that is always left for replies waiting to be sent, whatever the file cap:
// the change set of every tracked amplifier fits in it many times.
constexpr qint64 kMinBufferedBytes = 8 * 1024 * 1024;
// A peer that does not answer our close within this time is dropped.
constexpr int kCloseGraceMs = 2000;

// The id the backend is published under.
const QString kBackendId = QStringLiteral("lumekoServices");

qint64 positiveNumber(const char* name) {
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : 0;
}

int positiveInt(const char* name, int fallback) {
    const qint64 value = positiveNumber(name);
    return value > 0 ? static_cast<int>(std::min<qint64>(value, std::numeric_limits<int>::max())) : fallback;
}

void closeConnection(QWebSocket* socket, const QString& reason) {
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    QTimer::singleShot(kCloseGraceMs, socket, [socket] {
        if (socket->state() != QAbstractSocket::UnconnectedState) socket->abort();
    });
}

// Answers a message the channel must not see (see refuseBadEnvelope, refuseBadArguments) as its
// call is answered when it fails.
bool answerRefusedMessage(const QJsonObject& message, const std::function<void(const QString&)>& reply) {
    auto refused = refuseBadEnvelope(message, LumekoServices::staticMetaObject, kBackendId);
    if (!refused) refused = refuseBadArguments(message, LumekoServices::staticMetaObject, kBackendId);
    if (!refused) return false;
    if (refused->answer && message.contains("id")) reply(channelResponseText(*refused->answer, message.value("id")));
    return true;
}

// The channel prints a client's debug message whole on standard output: a long one is
// printed here instead, cut as every line the program writes is.
bool printLongDebugMessage(const QJsonObject& message) {
    if (message.value("type").toInt(-1) != kChannelDebug) return false;
    const QString text = message.value("data").toString();
    if (text.size() <= kLoggedPathChars) return false;
    QTextStream(stdout) << "DEBUG: " << QStringView(text).left(loggedPrefixLength(text)) << "... (" << text.size()
                        << " characters)" << Qt::endl;
    return true;
}

// A connection's socket goes with its transport, which waits for the calls still running.
void endConnection(QWebSocket* socket) {
    if (auto* transport = socket->findChild<QWebChannelWebSocketTransport*>(QString(), Qt::FindDirectChildrenOnly))
        transport->end();
    else
        socket->deleteLater();
}

}  // namespace

// The web channel would turn every byte of the file into a variant of its own on the
// way (tens of MB and most of a second per MiB, while every other client waits); the
// reply is built directly instead.
bool answerFileCall(const QJsonObject& message, qint64 maxFileBytes, const std::function<void(const QString&)>& reply) {
    static const int loadIndex = LumekoServices::staticMetaObject.indexOfMethod("loadFile(QString)");
    static const int saveIndex = LumekoServices::staticMetaObject.indexOfMethod("saveFile(QString,QJsonArray)");
    if (message.value("type").toInt(-1) != kChannelInvokeMethod || message.value("object") != kBackendId ||
        !message.contains("id"))
        return false;
    const QJsonValue method = message.value("method");
    const QJsonArray args = message.value("args").toArray();
    const auto is = [&method](const char* name, int index) {
        return method.isString() ? method.toString() == QLatin1String(name) : method.toInt(-1) == index;
    };
    const bool load = is("loadFile", loadIndex) && args.size() == 1 && args[0].isString();
    const bool save = is("saveFile", saveIndex) && args.size() == 2 && args[0].isString() && args[1].isArray();
    if (!load && !save) return false;
    const QJsonValue id = message.value("id");
    if (save) {
        saveAndReply(args[0].toString(), bytesFromJsonArray(args[1].toArray()), id, reply);
        return true;
    }
    const QByteArray bytes = readFileBytes(args[0].toString(), maxFileBytes).value_or(QByteArray());
    // Keys in the order of the channel's compact JSON.
    const QByteArray idArray = QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
    const QString idText = QString::fromUtf8(idArray.mid(1, idArray.size() - 2));
    QString text;
    text.reserve(bytes.size() * kJsonCharsPerByte + idText.size() + 32);
    text += QLatin1String("{\"data\":");
    appendJsonTextOfBytes(text, bytes);
    text += QLatin1String(",\"id\":") + idText + QLatin1String(",\"type\":") + QString::number(kChannelResponse) + u'}';
    reply(text);
    return true;
}

HeadlessLimits HeadlessLimits::fromEnvironment() {
    HeadlessLimits limits;
    limits.maxConnections = positiveInt("HLN_MAX_CONNECTIONS", limits.maxConnections);
    limits.maxFileBytes = maxFileBytesFromEnvironment();
    const qint64 message = positiveNumber("HLN_MAX_MESSAGE_BYTES");
    limits.maxMessageBytes = static_cast<quint64>(message > 0 ? message : messageBytesForFile(limits.maxFileBytes));
    const qint64 buffered = positiveNumber("HLN_MAX_BUFFERED_BYTES");
    limits.maxBufferedBytes =
        buffered > 0 ? buffered : std::max(kMinBufferedBytes, 2 * messageBytesForFile(limits.fileBytesLimit()));
    limits.firstMessageTimeoutMs = positiveInt("HLN_FIRST_MESSAGE_TIMEOUT_MS", limits.firstMessageTimeoutMs);
    limits.incompleteMessageTimeoutMs =
        positiveInt("HLN_INCOMPLETE_MESSAGE_TIMEOUT_MS", limits.incompleteMessageTimeoutMs);
    limits.handshakeTimeoutMs = positiveInt("HLN_HANDSHAKE_TIMEOUT_MS", limits.handshakeTimeoutMs);
    limits.maxPendingHandshakes = positiveInt("HLN_MAX_PENDING_HANDSHAKES", limits.maxPendingHandshakes);
    limits.maxFileBytes = limits.fileBytesLimit();
    limits.allowedOrigins = allowedOriginsFromEnvironment();
    return limits;
}

qint64 HeadlessLimits::fileBytesLimit() const {
    const auto message = static_cast<qint64>(std::min<quint64>(maxMessageBytes, std::numeric_limits<qint64>::max()));
    qint64 limit = std::min(maxFileBytes, fileBytesForMessage(message));
    if (maxBufferedBytes > 0) limit = std::min(limit, fileBytesForMessage(maxBufferedBytes));
    return limit;
}

HeadlessServer::HeadlessServer(QString startupProject, HeadlessLimits limits, QObject* parent)
    : QObject(parent),
      m_server(new QWebSocketServer("Hollin Backend", QWebSocketServer::NonSecureMode, this)),
      m_acceptor(new lumeko::qt::WebSocketAcceptor(
          m_server, lumeko::qt::HandshakeLimits{limits.handshakeTimeoutMs, limits.maxPendingHandshakes})),
      m_startupProject(std::move(startupProject)),
      m_limits(std::move(limits)) {
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this, &HeadlessServer::checkOrigin,
            Qt::DirectConnection);
    connect(m_server, &QWebSocketServer::newConnection, this, &HeadlessServer::setUpConnection,
            Qt::DirectConnection);
}

HeadlessServer::~HeadlessServer() { closeConnections(); }

bool HeadlessServer::listen(quint16 port) { return m_acceptor->listen(QHostAddress::LocalHost, port); }

quint16 HeadlessServer::serverPort() const { return m_acceptor->serverPort(); }

// A slot is held by a socket that exists and is not closed, whatever signals it has sent.
bool HeadlessServer::Connection::isOpen() const {
    return socket && tcp && socket->state() != QAbstractSocket::UnconnectedState &&
           tcp->state() != QAbstractSocket::UnconnectedState;
}

int HeadlessServer::connectionCount() const {
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [](const Connection& c) { return c.isOpen(); }));
}

int HeadlessServer::pendingHandshakes() const { return m_acceptor->pendingHandshakes(); }

QList<LumekoServices*> HeadlessServer::backends() const {
    QList<LumekoServices*> result;
    for (const auto& connection : m_connections)
        if (connection.isOpen()) result += connection.socket->findChildren<LumekoServices*>();
    return result;
}

void HeadlessServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    const bool allowed = isOriginAllowed(authenticator->origin(), m_limits.allowedOrigins);
    authenticator->setAllowed(allowed);
    if (!allowed) {
        // The client's header, cut as a path is (an upgrade request may carry 16 KiB of it).
        QDebug warning = QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).warning(launcher());
        warning << "Refused WebSocket connection from origin:";
        quotePath(warning, authenticator->origin());
    }
}

void HeadlessServer::setUpConnection() {
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        // Closed ones end with their backends, also where Qt sent no disconnected().
        for (const auto& connection : std::as_const(m_connections))
            if (!connection.isOpen() && connection.socket) endConnection(connection.socket);
        m_connections.removeIf([](const Connection& c) { return !c.isOpen(); });
        QTcpSocket* tcp = m_acceptor->tcpSocketOf(socket);
        if (!tcp) socket->abort();
        if (!lumeko::qt::WebSocketAcceptor::keepIfOpen(socket)) continue;
        socket->setMaxAllowedIncomingFrameSize(m_limits.maxMessageBytes);
        socket->setMaxAllowedIncomingMessageSize(m_limits.maxMessageBytes);
        if (connectionCount() >= m_limits.maxConnections) {
            qCWarning(launcher) << "Refused WebSocket connection, connection limit reached:" << m_limits.maxConnections;
            socket->setParent(this);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            closeConnection(socket, "too many connections");
            continue;
        }
        m_connections.push_back({socket, tcp});
        // The connection's end takes its backend along, whatever the WebSocket reports.
        connect(tcp, &QAbstractSocket::disconnected, socket, [socket] { endConnection(socket); });
        connect(tcp, &QObject::destroyed, socket, [socket] { endConnection(socket); });
        connect(socket, &QObject::destroyed, tcp, [tcp] {
            if (tcp->state() == QAbstractSocket::UnconnectedState) tcp->deleteLater();
        });
        watchForSilence(socket, tcp);
        auto* transport = new QWebChannelWebSocketTransport(socket);
        transport->setMaxBufferedBytes(m_limits.maxBufferedBytes);
        // The socket answers pings by itself: what a peer that sends pings and reads nothing
        // makes wait is checked after every read.
        connect(tcp, &QIODevice::readyRead, transport, [transport] { transport->limitBufferedBytes(); });
        auto* channel = new QWebChannel(transport);
        auto* services = new LumekoServices(channel);
        services->setStartupProject(m_startupProject);
        services->setMaxFileBytes(m_limits.fileBytesLimit());
        transport->setMessageFilter(
            [transport, backend = QPointer<LumekoServices>(services)](const QJsonObject& m) {
                if (!backend) return false;
                const auto reply = [transport](const QString& json) { transport->sendJsonText(json); };
                return answerRefusedMessage(m, reply) || printLongDebugMessage(m) ||
                       answerFileCall(m, backend->maxFileBytes(), reply);
            });
        // A saveFile call is read from the text: parsing its million numbers first costs more than the save.
        transport->setTextFilter([transport, backend = QPointer<LumekoServices>(services)](const QString& text) {
            return backend && answerSaveFileText(text, kBackendId,
                                                 [transport](const QString& reply) { transport->sendJsonText(reply); });
        });
        channel->connectTo(transport);
        channel->registerObject(kBackendId, services);
    }
}

void HeadlessServer::watchForSilence(QWebSocket* socket, QTcpSocket* tcp) {
    // A connection that sends no complete message after its handshake would hold its
    // place (and with a few more, everyone's) for as long as it likes.
    if (const int ms = m_limits.firstMessageTimeoutMs; ms > 0) {
        auto* first = new QTimer(socket);
        first->setSingleShot(true);
        connect(first, &QTimer::timeout, socket, [socket, ms] {
            qCWarning(launcher) << "Closed WebSocket connection, no complete message within ms:" << ms;
            closeConnection(socket, "no message in time");
        });
        connect(socket, &QWebSocket::textMessageReceived, first, &QTimer::stop);
        connect(socket, &QWebSocket::binaryMessageReceived, first, &QTimer::stop);
        first->start(ms);
    }
    // A message left unfinished (a fragment without its last frame) that receives no
    // further byte. Within a frame the WebSocket module has a shorter rule of its own.
    if (const int ms = m_limits.incompleteMessageTimeoutMs; ms > 0) {
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(ms);
        connect(idle, &QTimer::timeout, socket, [socket, ms] {
            qCWarning(launcher) << "Closed WebSocket connection, unfinished message idle for ms:" << ms;
            closeConnection(socket, "message time-out");
        });
        const auto frame = [idle](const auto&, bool isLastFrame) {
            if (isLastFrame) idle->stop();
            else idle->start();
        };
        connect(socket, &QWebSocket::textFrameReceived, idle, frame);
        connect(socket, &QWebSocket::binaryFrameReceived, idle, frame);
        // Every byte counts, also those of a frame still on its way.
        connect(tcp, &QIODevice::readyRead, idle, [idle] {
            if (idle->isActive()) idle->start();
        });
    }
}

void HeadlessServer::closeConnections() {
    // Without an event loop the sockets' deferred deletions would never run: the
    // backends (and their device connections) are destroyed here, before the engine.
    const auto connections = std::exchange(m_connections, {});
    for (const auto& connection : connections) {
        const QPointer<QWebSocket> socket = connection.socket;
        if (!socket) continue;
        socket->disconnect();
        delete socket->findChild<QWebChannelWebSocketTransport*>(QString(), Qt::FindDirectChildrenOnly);
        socket->abort();
        delete socket.data();
    }
}

}  // namespace lumeko::services
