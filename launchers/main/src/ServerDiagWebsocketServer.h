// Diagnostic inspector of the server application's entity database, over a WebSocket on the loopback address.
#pragma once

#include <QList>
#include <QObject>
#include <QWebSocketServer>

#include <zt7/server/Application.h>

class QWebSocket;

namespace zantero {

class ServerDiagWebsocketServer : public QObject {
    Q_OBJECT
public:
    explicit ServerDiagWebsocketServer(zt7::server::Application& server, QObject* parent = nullptr);
    ~ServerDiagWebsocketServer() override;

    // Listens on 127.0.0.1 at the port; false when that fails (port taken).
    bool listen(quint16 port);
    // The bound port, 0 when not listening.
    quint16 port() const;

private:
    QString snapshot();

    zt7::server::Application& server_;  // not owned
    QWebSocketServer* webSocketServer_;
    QList<QWebSocket*> sockets_;
};

}  // namespace zantero
