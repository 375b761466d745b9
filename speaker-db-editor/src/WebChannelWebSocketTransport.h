// Carries the web channel's messages over one WebSocket: each text frame in is one
// JSON object for the channel, each message out one compact text frame.
#pragma once

#include <QJsonObject>
#include <QWebChannelAbstractTransport>

class QWebSocket;

class QWebChannelWebSocketTransport : public QWebChannelAbstractTransport {
    Q_OBJECT

public:
    // The transport becomes a child of the socket and deletes itself when the socket disconnects.
    explicit QWebChannelWebSocketTransport(QWebSocket* socket);
    ~QWebChannelWebSocketTransport() override;

    void sendMessage(const QJsonObject& message) override;

private slots:
    void textMessageReceived(const QString& message);

private:
    QWebSocket* const m_socket;
};
