// Client inspector: a peer gets a snapshot at once and one for every text message it sends.
#include "ClientDiagWebsocketServer.h"

#include <QHostAddress>
#include <QWebSocket>

#include "InspectorAttach.h"
#include "InspectorJson.h"
#include "websocketaccept.h"

namespace zantero {

ClientDiagWebsocketServer::ClientDiagWebsocketServer(QObject* parent)
    : QObject(parent),
      webSocketServer_(new QWebSocketServer(QStringLiteral("ClientEntityInspector"), QWebSocketServer::NonSecureMode, this)) {
    refuseForeignOrigins(*webSocketServer_);
    connect(webSocketServer_, &QWebSocketServer::newConnection, this, [this] {
        if (QWebSocket* socket = webSocketServer_->nextPendingConnection())
            attachInspectorClient(sockets_, socket, [this] { return snapshot(); });
    });
}

ClientDiagWebsocketServer::~ClientDiagWebsocketServer() {
    webSocketServer_->close();
    // The peers' handlers refer to this inspector's list: cut them before it goes.
    for (QWebSocket* socket : std::as_const(sockets_)) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

bool ClientDiagWebsocketServer::listen(quint16 port) {
    // Through the acceptor: it hands a connection over only with its request complete (unmasked closes).
    const bool ok = lumeko::qt::WebSocketAcceptor::listenFor(webSocketServer_, QHostAddress(QHostAddress::LocalHost), port);
    qCInfo(diagWebsocket) << "ClientDiagWebsocketServer listening on port" << this->port() << "(ok="
                          << ok << ")";
    return ok;
}

quint16 ClientDiagWebsocketServer::port() const { return lumeko::qt::WebSocketAcceptor::portOf(webSocketServer_); }

QString ClientDiagWebsocketServer::snapshot() {
    try {
        return collectClientJson();
    } catch (const std::exception& e) {
        qCWarning(diagWebsocket) << "snapshot failed:" << e.what();
        return QStringLiteral(R"({"source":"error","entities":[]})");
    }
}

}  // namespace zantero
