// Diagnostic inspector of the client application's entities and windows, over a WebSocket on the loopback address.
#pragma once

#include <QList>
#include <QObject>
#include <QWebSocketServer>

class QWebSocket;

namespace zantero {

class ClientDiagWebsocketServer : public QObject {
    Q_OBJECT
public:
    explicit ClientDiagWebsocketServer(QObject* parent = nullptr);
    ~ClientDiagWebsocketServer() override;

    // Listens on 127.0.0.1 at the port; false when that fails (port taken).
    bool listen(quint16 port);
    // The bound port, 0 when not listening.
    quint16 port() const;

private:
    QString snapshot();

    QWebSocketServer* webSocketServer_;
    QList<QWebSocket*> sockets_;
};

}  // namespace zantero
