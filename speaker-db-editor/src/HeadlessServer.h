// Headless mode's WebSocket server on the loopback address: every accepted
// connection gets its own transport, web channel and backend object.
#pragma once

#include <functional>

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "FileAccess.h"

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class QWebSocketCorsAuthenticator;

namespace lumeko::qt {
class WebSocketAcceptor;
}

namespace lumeko::services {

class LumekoServices;

// What one connection may cost. The file cap and the message caps agree: every file
// that loadFile reads fits in one saveFile message and in what may wait to be sent.
struct HeadlessLimits {
    int maxConnections = 8;                                               // HLN_MAX_CONNECTIONS
    qint64 maxFileBytes = kDefaultMaxFileBytes;                           // HLN_MAX_FILE_BYTES
    quint64 maxMessageBytes = messageBytesForFile(kDefaultMaxFileBytes);  // HLN_MAX_MESSAGE_BYTES, per frame and message
    qint64 maxBufferedBytes = 2 * messageBytesForFile(kDefaultMaxFileBytes);  // HLN_MAX_BUFFERED_BYTES waiting to be sent
    int firstMessageTimeoutMs = 15000;       // HLN_FIRST_MESSAGE_TIMEOUT_MS: a complete message after the handshake
    int incompleteMessageTimeoutMs = 30000;  // HLN_INCOMPLETE_MESSAGE_TIMEOUT_MS: no byte of an unfinished message
    int handshakeTimeoutMs = 10000;          // HLN_HANDSHAKE_TIMEOUT_MS: from the accept to a finished handshake
    int maxPendingHandshakes = 64;           // HLN_MAX_PENDING_HANDSHAKES: beyond it an unfinished one goes (see the acceptor)
    QStringList allowedOrigins;              // HLN_ALLOWED_ORIGINS, beside the loopback pages

    // Unset values follow from the file cap (messages: 4 bytes a byte plus the call's
    // envelope; send queue: two such replies).
    static HeadlessLimits fromEnvironment();
    // The file cap the backends get: no larger than a message or the send queue can carry.
    qint64 fileBytesLimit() const;
};

// Answers a "loadFile" or "saveFile" call on the backend published as "lumekoServices"
// without the web channel, handing `reply` the text the channel would send; false
// (nothing done) for any other message, which the channel then handles.
bool answerFileCall(const QJsonObject& message, qint64 maxFileBytes, const std::function<void(const QString&)>& reply);

class HeadlessServer : public QObject {
    Q_OBJECT

public:
    HeadlessServer(QString startupProject, HeadlessLimits limits, QObject* parent = nullptr);
    // Closes the connections still open and destroys their backends.
    ~HeadlessServer() override;

    bool listen(quint16 port);
    quint16 serverPort() const;
    // Open connections: those whose socket still exists and is not closed.
    int connectionCount() const;
    // Accepted connections whose handshake has not finished.
    int pendingHandshakes() const;
    // The backends of the open connections.
    QList<LumekoServices*> backends() const;
    void closeConnections();

private:
    struct Connection {
        QPointer<QWebSocket> socket;
        QPointer<QTcpSocket> tcp;
        bool isOpen() const;
    };

    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    void setUpConnection();
    void watchForSilence(QWebSocket* socket, QTcpSocket* tcp);

    // The WebSocket server handles the handshakes of the connections the acceptor takes
    // in, so that the bytes of each connection can be watched.
    QWebSocketServer* const m_server;
    lumeko::qt::WebSocketAcceptor* const m_acceptor;
    const QString m_startupProject;
    const HeadlessLimits m_limits;
    QList<Connection> m_connections;
};

}  // namespace lumeko::services
