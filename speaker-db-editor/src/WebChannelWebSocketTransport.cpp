// The web channel's WebSocket transport: JSON objects in text frames.
#include "WebChannelWebSocketTransport.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QWebSocket>

#include "FileAccess.h"
#include "launchercategory.h"

namespace {

// A refused frame goes to the log with its first few hundred characters, then its length.
void quoteFrame(QDebug& debug, const QString& frame, qsizetype utf8Bytes) {
    if (frame.size() <= lumeko::services::kLoggedPathChars) {
        debug << frame;
        return;
    }
    debug << frame.left(lumeko::services::loggedPrefixLength(frame));
    debug.noquote() << QString("... (%1 bytes)").arg(utf8Bytes);
    debug.quote();
}

}  // namespace

QWebChannelWebSocketTransport::QWebChannelWebSocketTransport(QWebSocket* socket)
    : QWebChannelAbstractTransport(socket), m_socket(socket) {
    connect(socket, &QWebSocket::textMessageReceived, this, &QWebChannelWebSocketTransport::textMessageReceived);
    connect(socket, &QWebSocket::disconnected, this, &QWebChannelWebSocketTransport::end);
}

QWebChannelWebSocketTransport::~QWebChannelWebSocketTransport() { m_socket->deleteLater(); }

void QWebChannelWebSocketTransport::end() {
    m_ended = true;
    // Requests read before the close are still carried out (their answers go to nobody).
    if (m_callsRunning == 0 && m_received.isEmpty()) deleteLater();
}

void QWebChannelWebSocketTransport::sendMessage(const QJsonObject& message) {
    sendJsonText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void QWebChannelWebSocketTransport::sendJsonText(const QString& json) {
    if (m_socket->state() != QAbstractSocket::ConnectedState) return;
    m_socket->sendTextMessage(json);
    limitBufferedBytes();
}

void QWebChannelWebSocketTransport::limitBufferedBytes() {
    if (m_maxBufferedBytes > 0 && m_socket->state() == QAbstractSocket::ConnectedState &&
        m_socket->bytesToWrite() > m_maxBufferedBytes) {
        // What waits cannot be delivered to a peer that does not read: drop it with the connection.
        qCWarning(launcher) << "Closed WebSocket connection, bytes waiting to be sent above:" << m_maxBufferedBytes;
        // Nor are the requests it has sent carried out.
        m_dropped = true;
        m_received.clear();
        m_socket->abort();
    }
}

void QWebChannelWebSocketTransport::textMessageReceived(const QString& message) {
    // Handled from the event loop, not inside the socket's signal: a call may run an event
    // loop of its own (a modal file dialog), in which the socket must be free to read its
    // close and end, with none of its own code still on the stack.
    m_received.enqueue(message);
    postHandling();
}

void QWebChannelWebSocketTransport::postHandling() {
    if (m_handlingPosted) return;
    m_handlingPosted = true;
    QMetaObject::invokeMethod(this, &QWebChannelWebSocketTransport::handleReceived, Qt::QueuedConnection);
}

void QWebChannelWebSocketTransport::handleReceived() {
    m_handlingPosted = false;
    ++m_callsRunning;
    // Everything one read of the socket brought is handled before the socket is read again, so
    // a client that sends faster than its calls run waits in its own socket, not in this queue.
    while (!m_received.isEmpty()) {
        const QString message = m_received.dequeue();
        // Should this call run an event loop of its own, the rest are handled in that loop.
        if (!m_received.isEmpty()) postHandling();
        handleMessage(message);
    }
    // An end asked for during the call (its client left) happens now that nothing of it runs.
    if (--m_callsRunning == 0 && m_ended && m_received.isEmpty()) deleteLater();
}

void QWebChannelWebSocketTransport::handleMessage(const QString& message) {
    // Requests read before the peer's close are carried out (the socket reads nothing after
    // it); those of a connection dropped for not reading its answers are not.
    if (m_dropped) return;
    if (m_textFilter && m_textFilter(message)) return;
    QJsonParseError error;
    qsizetype utf8Bytes = 0;
    const QJsonDocument document = [&] {
        // The UTF-8 copy of a large message is let go as soon as it is parsed.
        const QByteArray utf8 = message.toUtf8();
        utf8Bytes = utf8.size();
        return QJsonDocument::fromJson(utf8, &error);
    }();
    if (error.error) {
        QDebug warning = qWarning();
        warning << "Failed to parse text message as JSON object:";
        quoteFrame(warning, message, utf8Bytes);
        warning << "Error is:" << error.errorString();
        return;
    }
    if (!document.isObject()) {
        QDebug warning = qWarning();
        warning << "Received JSON message that is not an object: ";
        quoteFrame(warning, message, utf8Bytes);
        return;
    }
    const QJsonObject object = document.object();
    if (!m_filter || !m_filter(object)) emit messageReceived(object, this);
}
