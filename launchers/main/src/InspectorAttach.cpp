// Attaching inspector peers: origin check and paced snapshots.
#include "InspectorAttach.h"

#include <memory>

#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

// Messages are enabled down to debug level unless logging rules change that.
Q_LOGGING_CATEGORY(diagWebsocket, "zt7.diagwebsocket", QtDebugMsg)

namespace zantero {

namespace {
constexpr int kRefusedCloseMs = 2000;
}  // namespace

bool isLoopbackOrigin(const QString& origin) {
    if (origin.isEmpty()) return true;
    const QUrl url(origin.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) return false;
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != "/") || url.hasQuery()) return false;
    const QString host = url.host().toLower();
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void refuseForeignOrigins(QWebSocketServer& server) {
    // Connected with the server as context, so the check is removed along with the server. A
    // refused origin fails the handshake.
    QObject::connect(&server, &QWebSocketServer::originAuthenticationRequired, &server,
                     [](QWebSocketCorsAuthenticator* authenticator) {
                         const bool allowed = isLoopbackOrigin(authenticator->origin());
                         authenticator->setAllowed(allowed);
                         if (!allowed)
                             qCWarning(diagWebsocket) << "refused inspector connection from origin"
                                                      << authenticator->origin();
                     });
}

SnapshotPacer::Action SnapshotPacer::onRequest(qint64 backlog) {
    // A request that arrives while bytes are still queued, or while an answer is already pending,
    // is counted instead of answered.
    if (inFlight_ || backlog > 0) {
        // Answered from onWritten once the backlog is gone.
        inFlight_ = true;
        ++deferred_;
        return Action::Defer;
    }
    return Action::Send;
}

// Called after each write. Once the backlog is empty, it clears the pending flag and releases one
// counted request. For example, two requests during a backlog make deferred_ 2, and each later
// drained write allows one send until it is 0.
bool SnapshotPacer::onWritten(qint64 backlog) {
    if (backlog > 0) return false;
    inFlight_ = false;
    if (deferred_ == 0) return false;
    --deferred_;
    return true;
}

void attachInspectorClient(QList<QWebSocket*>& sockets, QWebSocket* socket, std::function<QString()> snapshot) {
    socket->setMaxAllowedIncomingFrameSize(kMaxInspectorRequestBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxInspectorRequestBytes);
    if (sockets.size() >= kMaxInspectorPeers) {
        qCWarning(diagWebsocket) << "refused inspector connection: already" << kMaxInspectorPeers << "peers";
        // The socket is the server's child; one that does not answer the close is cut off soon.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kRefusedCloseMs, socket, [socket] { socket->abort(); });
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many connections"));
        return;
    }
    sockets.append(socket);
    // Both handlers share this one pacer, and it lives as long as their connections on the socket.
    auto pacer = std::make_shared<SnapshotPacer>();
    auto send = [socket, snapshot, pacer] {
        socket->sendTextMessage(snapshot());
        pacer->sent();
    };
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [socket, pacer, send](const QString&) {
        if (pacer->onRequest(socket->bytesToWrite()) == SnapshotPacer::Action::Send) send();
    });
    QObject::connect(socket, &QWebSocket::bytesWritten, socket, [socket, pacer, send](qint64) {
        if (pacer->onWritten(socket->bytesToWrite())) send();
    });
    // Captures the list by reference, so the list must outlive the socket's connections.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [&sockets, socket] {
        sockets.removeAll(socket);
        socket->deleteLater();
    });
    // The first snapshot goes out at once, without passing through the pacer's request check.
    send();
}

}  // namespace zantero
