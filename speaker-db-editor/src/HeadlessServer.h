// Headless mode's WebSocket server on the loopback address: every accepted
// connection gets its own transport, web channel and backend object.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QWebSocket;
class QWebSocketServer;
class QWebSocketCorsAuthenticator;

namespace lumeko::services {

class LumekoServices;

struct HeadlessLimits {
    int maxConnections = 8;                       // HLN_MAX_CONNECTIONS
    quint64 maxMessageBytes = 64 * 1024 * 1024;   // HLN_MAX_MESSAGE_BYTES, per frame and per message
    QStringList allowedOrigins;                   // HLN_ALLOWED_ORIGINS, beside the loopback pages

    static HeadlessLimits fromEnvironment();
};

class HeadlessServer : public QObject {
    Q_OBJECT

public:
    HeadlessServer(QString startupProject, HeadlessLimits limits, QObject* parent = nullptr);
    // Closes the connections still open and destroys their backends.
    ~HeadlessServer() override;

    bool listen(quint16 port);
    quint16 serverPort() const;
    int connectionCount() const;
    // The backends of the open connections.
    QList<LumekoServices*> backends() const;
    void closeConnections();

private:
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    void setUpConnection();

    QWebSocketServer* const m_server;
    const QString m_startupProject;
    const HeadlessLimits m_limits;
    QList<QPointer<QWebSocket>> m_sockets;
};

}  // namespace lumeko::services
