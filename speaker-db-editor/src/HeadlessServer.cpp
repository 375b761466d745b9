// The headless WebSocket server: origin check, connection and message caps, one
// transport, channel and backend per connection, and their teardown at exit.
#include "HeadlessServer.h"

#include <QHostAddress>
#include <QWebChannel>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "LumekoServices.h"
#include "OriginPolicy.h"
#include "WebChannelWebSocketTransport.h"
#include "launchercategory.h"

namespace lumeko::services {

HeadlessLimits HeadlessLimits::fromEnvironment() {
    HeadlessLimits limits;
    bool ok = false;
    const int connections = qEnvironmentVariableIntValue("HLN_MAX_CONNECTIONS", &ok);
    if (ok && connections > 0) limits.maxConnections = connections;
    const quint64 bytes = qEnvironmentVariable("HLN_MAX_MESSAGE_BYTES").toULongLong(&ok);
    if (ok && bytes > 0) limits.maxMessageBytes = bytes;
    limits.allowedOrigins = allowedOriginsFromEnvironment();
    return limits;
}

HeadlessServer::HeadlessServer(QString startupProject, HeadlessLimits limits, QObject* parent)
    : QObject(parent),
      m_server(new QWebSocketServer("Hollin Backend", QWebSocketServer::NonSecureMode, this)),
      m_startupProject(std::move(startupProject)),
      m_limits(std::move(limits)) {
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this, &HeadlessServer::checkOrigin,
            Qt::DirectConnection);
    connect(m_server, &QWebSocketServer::newConnection, this, &HeadlessServer::setUpConnection,
            Qt::DirectConnection);
}

HeadlessServer::~HeadlessServer() { closeConnections(); }

bool HeadlessServer::listen(quint16 port) { return m_server->listen(QHostAddress::LocalHost, port); }

quint16 HeadlessServer::serverPort() const { return m_server->serverPort(); }

int HeadlessServer::connectionCount() const {
    int count = 0;
    for (const auto& socket : m_sockets) count += socket ? 1 : 0;
    return count;
}

QList<LumekoServices*> HeadlessServer::backends() const {
    QList<LumekoServices*> result;
    for (const auto& socket : m_sockets)
        if (socket) result += socket->findChildren<LumekoServices*>();
    return result;
}

void HeadlessServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    const bool allowed = isOriginAllowed(authenticator->origin(), m_limits.allowedOrigins);
    authenticator->setAllowed(allowed);
    if (!allowed) qCWarning(launcher) << "Refused WebSocket connection from origin:" << authenticator->origin();
}

void HeadlessServer::setUpConnection() {
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        m_sockets.removeAll(nullptr);
        socket->setMaxAllowedIncomingFrameSize(m_limits.maxMessageBytes);
        socket->setMaxAllowedIncomingMessageSize(m_limits.maxMessageBytes);
        if (m_sockets.size() >= m_limits.maxConnections) {
            qCWarning(launcher) << "Refused WebSocket connection, connection limit reached:" << m_limits.maxConnections;
            socket->setParent(this);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "too many connections");
            continue;
        }
        m_sockets.push_back(socket);
        auto* transport = new QWebChannelWebSocketTransport(socket);
        auto* channel = new QWebChannel(transport);
        auto* services = new LumekoServices(channel);
        services->setStartupProject(m_startupProject);
        channel->connectTo(transport);
        channel->registerObject("lumekoServices", services);
    }
}

void HeadlessServer::closeConnections() {
    // Without an event loop the sockets' deferred deletions would never run: the
    // backends (and their device connections) are destroyed here, before the engine.
    const auto sockets = std::exchange(m_sockets, {});
    for (const auto& socket : sockets) {
        if (!socket) continue;
        socket->disconnect();
        delete socket->findChild<QWebChannelWebSocketTransport*>(QString(), Qt::FindDirectChildrenOnly);
        socket->abort();
        delete socket.data();
    }
}

}  // namespace lumeko::services
