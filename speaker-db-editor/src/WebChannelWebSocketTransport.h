// Carries the web channel's messages over one WebSocket: each text frame in is one
// JSON object for the channel, each message out one compact text frame.
#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QQueue>
#include <QWebChannelAbstractTransport>

class QWebSocket;

class QWebChannelWebSocketTransport : public QWebChannelAbstractTransport {
    Q_OBJECT

public:
    // Sees each incoming message (parsed) before the web channel; true when it has answered it.
    using MessageFilter = std::function<bool(const QJsonObject& message)>;
    // Sees each incoming text before it is parsed; true when it has answered it. What it
    // leaves is parsed and goes on to the message filter as before.
    using TextFilter = std::function<bool(const QString& text)>;

    // The transport becomes a child of the socket and ends (see end()) when the socket disconnects.
    explicit QWebChannelWebSocketTransport(QWebSocket* socket);
    ~QWebChannelWebSocketTransport() override;

    void sendMessage(const QJsonObject& message) override;
    // Sends JSON text that is already built as one text message.
    void sendJsonText(const QString& json);

    // When more than this many bytes wait to be sent (a peer that does not read), the
    // connection is dropped at once; 0: no cap. Checked after every message sent and
    // whenever limitBufferedBytes is called (for what the socket sends by itself: pongs).
    void setMaxBufferedBytes(qint64 bytes) { m_maxBufferedBytes = bytes; }
    void limitBufferedBytes();
    void setMessageFilter(MessageFilter filter) { m_filter = std::move(filter); }
    void setTextFilter(TextFilter filter) { m_textFilter = std::move(filter); }

    // Deletes the transport, and with it the channel, the backend and (later) the socket,
    // once no call it has handed on is running and the requests read before are handled. A
    // call may run an event loop of its own (a modal file dialog) in which the connection
    // ends; what is on that call's stack must outlive it.
    void end();

private slots:
    void textMessageReceived(const QString& message);

private:
    void postHandling();
    void handleReceived();
    void handleMessage(const QString& message);

    QWebSocket* const m_socket;
    QQueue<QString> m_received;
    qint64 m_maxBufferedBytes = 0;
    MessageFilter m_filter;
    TextFilter m_textFilter;
    int m_callsRunning = 0;
    bool m_handlingPosted = false;
    bool m_ended = false;
    bool m_dropped = false;
};
