// The hand-over of accepted connections to the WebSocket server: the request read whole
// first, no byte read behind it until the server has announced the connection.
#include "websocketaccept.h"

#include <algorithm>

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace lumeko::qt {

namespace {

Q_LOGGING_CATEGORY(websocketAccept, "websocket", QtDebugMsg)

// Out of descriptors (or another accept failure): accepting pauses this long, then resumes.
constexpr int kAcceptRetryMs = 250;
// Descriptor shortage is reported at most this often.
constexpr int kStarvedLogMs = 10000;
const QString kHandshakeTimer = QStringLiteral("handshakeTimer");
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

bool isOpen(const QPointer<QTcpSocket>& tcp) { return tcp && tcp->state() == QAbstractSocket::ConnectedState; }

}  // namespace

WebSocketAcceptor::WebSocketAcceptor(QWebSocketServer* server, HandshakeLimits limits)
    : QObject(server),
      m_server(server),
      m_listener(new QTcpServer(this)),
      m_acceptRetry(new QTimer(this)),
      m_limits(limits) {
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(kAcceptRetryMs);
    connect(m_acceptRetry, &QTimer::timeout, m_listener, &QTcpServer::resumeAccepting);
    connect(m_listener, &QTcpServer::newConnection, this, &WebSocketAcceptor::acceptConnections);
    connect(m_listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        // Qt stops accepting after such an error; without a resume nobody would get in again.
        prune();
        if (error == QAbstractSocket::SocketResourceError && !m_reading.isEmpty()) {
            // Out of descriptors: the connection that has waited longest for its request makes room.
            if (m_starvedLog.isForever() || m_starvedLog.hasExpired()) {
                qCWarning(websocketAccept) << "Out of descriptors, dropping the oldest unfinished WebSocket handshake";
                m_starvedLog.setRemainingTime(kStarvedLogMs);
            }
            dropOldest();
            m_listener->resumeAccepting();
            return;
        }
        m_listener->pauseAccepting();
        if (m_acceptRetry->isActive()) return;
        qCWarning(websocketAccept) << "Accepting a connection failed:" << error << "- trying again in ms:"
                                   << kAcceptRetryMs;
        m_acceptRetry->start();
    });
    connect(m_server, &QWebSocketServer::newConnection, this, &WebSocketAcceptor::announced);
    connect(m_server, &QWebSocketServer::closed, this, &WebSocketAcceptor::close);
}

WebSocketAcceptor::~WebSocketAcceptor() = default;

bool WebSocketAcceptor::listen(const QHostAddress& address, quint16 port) { return m_listener->listen(address, port); }

bool WebSocketAcceptor::isListening() const { return m_listener->isListening(); }

quint16 WebSocketAcceptor::serverPort() const { return m_listener->serverPort(); }

void WebSocketAcceptor::close() {
    m_acceptRetry->stop();
    m_listener->close();
    for (const auto& tcp : std::exchange(m_reading, {})) {
        if (!tcp) continue;
        tcp->disconnect(this);
        tcp->abort();
        tcp->deleteLater();
    }
}

int WebSocketAcceptor::pendingHandshakes() const {
    return static_cast<int>(std::count_if(m_reading.begin(), m_reading.end(), isOpen) +
                            std::count_if(m_handedOver.begin(), m_handedOver.end(), isOpen));
}

QTcpSocket* WebSocketAcceptor::tcpSocketOf(const QWebSocket* socket) const {
    for (const auto& tcp : m_upgraded) {
        if (tcp && tcp->state() != QAbstractSocket::UnconnectedState && tcp->peerPort() == socket->peerPort() &&
            tcp->peerAddress() == socket->peerAddress())
            return tcp;
    }
    return nullptr;
}

WebSocketAcceptor* WebSocketAcceptor::of(const QWebSocketServer* server) {
    return server ? server->findChild<WebSocketAcceptor*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

bool WebSocketAcceptor::listenFor(QWebSocketServer* server, const QHostAddress& address, quint16 port) {
    WebSocketAcceptor* acceptor = of(server);
    if (!acceptor) acceptor = new WebSocketAcceptor(server);
    return acceptor->listen(address, port);
}

quint16 WebSocketAcceptor::portOf(const QWebSocketServer* server) {
    const WebSocketAcceptor* acceptor = of(server);
    return acceptor && acceptor->isListening() ? acceptor->serverPort() : 0;
}

bool WebSocketAcceptor::keepIfOpen(QWebSocket* socket) {
    if (socket->state() == QAbstractSocket::ConnectedState) return true;
    socket->deleteLater();
    return false;
}

void WebSocketAcceptor::prune() {
    const auto gone = [](const QPointer<QTcpSocket>& tcp) { return !tcp || tcp->state() == QAbstractSocket::UnconnectedState; };
    m_reading.removeIf(gone);
    m_handedOver.removeIf(gone);
    m_upgraded.removeIf(gone);
}

void WebSocketAcceptor::dropOldest() {
    QTcpSocket* oldest = m_reading.takeFirst();
    oldest->disconnect(this);
    oldest->abort();
    oldest->deleteLater();
}

void WebSocketAcceptor::acceptConnections() {
    while (QTcpSocket* tcp = m_listener->nextPendingConnection()) {
        prune();
        const int pending = pendingHandshakes();
        if (m_limits.maxPending > 0 && pending >= m_limits.maxPending) {
            if (!m_full)
                qCWarning(websocketAccept) << "Unfinished WebSocket handshakes at the limit, dropping the oldest:"
                                           << m_limits.maxPending;
            m_full = true;
            if (m_reading.isEmpty()) {
                // All of them are with the server and finish at once: this one waits in no queue.
                tcp->abort();
                tcp->deleteLater();
                continue;
            }
            dropOldest();
        } else if (pending < m_limits.maxPending / 2) {
            m_full = false;
        }
        m_reading.append(tcp);
        if (m_limits.timeoutMs > 0) {
            auto* timer = new QTimer(tcp);
            timer->setObjectName(kHandshakeTimer);
            timer->setSingleShot(true);
            connect(timer, &QTimer::timeout, this, [this, tcp] {
                // With the server the socket is Qt's to delete once it is closed.
                if (!m_handedOver.contains(tcp)) {
                    m_reading.removeAll(tcp);
                    tcp->deleteLater();
                }
                tcp->abort();
            });
            timer->start(m_limits.timeoutMs);
        }
        connect(tcp, &QIODevice::readyRead, this, [this, tcp] { readRequest(tcp); });
        connect(tcp, &QAbstractSocket::disconnected, this, [this, tcp] {
            m_reading.removeAll(tcp);
            tcp->deleteLater();
        });
        if (tcp->bytesAvailable() > 0) readRequest(tcp);
    }
}

void WebSocketAcceptor::readRequest(QTcpSocket* tcp) {
    const qint64 available = tcp->bytesAvailable();
    const QByteArray head = tcp->peek(std::min(available, m_limits.maxRequestBytes + 4));
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (available > m_limits.maxRequestBytes) refuse(tcp);
        return;
    }
    const qint64 requestBytes = end + 4;
    if (requestBytes > m_limits.maxRequestBytes || available > requestBytes) {
        refuse(tcp);
        return;
    }
    m_reading.removeAll(tcp);
    tcp->disconnect(this);
    // Nothing more is read from the connection until the server has announced it.
    tcp->setReadBufferSize(available);
    m_handedOver.append(tcp);
    m_server->handleConnection(tcp);
}

void WebSocketAcceptor::refuse(QTcpSocket* tcp) {
    qCWarning(websocketAccept) << "Refused WebSocket upgrade request: too long, or data sent before the answer";
    m_reading.removeAll(tcp);
    tcp->disconnect(this);
    connect(tcp, &QAbstractSocket::disconnected, tcp, &QObject::deleteLater);
    // Whatever else the peer sends is not read (nor kept) any more.
    tcp->setReadBufferSize(std::max<qint64>(1, tcp->bytesAvailable()));
    tcp->write(kBadRequest);
    tcp->disconnectFromHost();
    // The handshake timer, still running, cuts off a peer that does not take the answer.
    if (auto* timer = tcp->findChild<QTimer*>(kHandshakeTimer, Qt::FindDirectChildrenOnly)) {
        timer->disconnect();
        connect(timer, &QTimer::timeout, tcp, [tcp] {
            tcp->abort();
            tcp->deleteLater();
        });
    }
}

void WebSocketAcceptor::announced() {
    // The server has answered every socket whose request it has read: those still open
    // are its new connections, and may now read their frames.
    for (auto it = m_handedOver.begin(); it != m_handedOver.end();) {
        const QPointer<QTcpSocket> tcp = *it;
        if (!isOpen(tcp)) {
            it = m_handedOver.erase(it);
            continue;
        }
        if (tcp->bytesAvailable() > 0) {
            ++it;
            continue;
        }
        delete tcp->findChild<QTimer*>(kHandshakeTimer, Qt::FindDirectChildrenOnly);
        tcp->setReadBufferSize(0);
        m_upgraded.append(tcp);
        it = m_handedOver.erase(it);
    }
    m_upgraded.removeIf([](const QPointer<QTcpSocket>& tcp) { return !tcp || tcp->state() == QAbstractSocket::UnconnectedState; });
}

}  // namespace lumeko::qt
