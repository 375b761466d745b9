// The web channel's WebSocket transport: JSON objects in text frames.
#include "WebChannelWebSocketTransport.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QWebSocket>

QWebChannelWebSocketTransport::QWebChannelWebSocketTransport(QWebSocket* socket)
    : QWebChannelAbstractTransport(socket), m_socket(socket) {
    connect(socket, &QWebSocket::textMessageReceived, this, &QWebChannelWebSocketTransport::textMessageReceived);
    connect(socket, &QWebSocket::disconnected, this, &QWebChannelWebSocketTransport::deleteLater);
}

QWebChannelWebSocketTransport::~QWebChannelWebSocketTransport() { m_socket->deleteLater(); }

void QWebChannelWebSocketTransport::sendMessage(const QJsonObject& message) {
    const QJsonDocument document(message);
    m_socket->sendTextMessage(QString::fromUtf8(document.toJson(QJsonDocument::Compact)));
}

void QWebChannelWebSocketTransport::textMessageReceived(const QString& message) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error) {
        qWarning() << "Failed to parse text message as JSON object:" << message << "Error is:" << error.errorString();
        return;
    }
    if (!document.isObject()) {
        qWarning() << "Received JSON message that is not an object: " << message;
        return;
    }
    emit messageReceived(document.object(), this);
}
