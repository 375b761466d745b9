// The hand-over of accepted connections to the WebSocket server: the request read whole
// first, no byte read behind it until the server has announced the connection.
#include "websocketaccept.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtNetwork/qtnetwork-config.h>
#if QT_CONFIG(ssl)
#include <QSslConfiguration>
#endif

namespace lumeko::qt {

namespace {

Q_LOGGING_CATEGORY(websocketAccept, "websocket", QtDebugMsg)

// Accepting pauses this long after a failure it cannot make room for, doubling up to the last.
constexpr int kFirstAcceptRetryMs = 50;
constexpr int kLastAcceptRetryMs = 1000;
// Connections taken per wake-up: the event loop keeps turning under a flood.
constexpr int kAcceptsPerWakeUp = 64;
// Listen queue length, as Qt's server has it.
constexpr int kListenBacklog = 50;
// Descriptor shortage is reported at most this often.
constexpr int kStarvedLogMs = 10000;
// A connection accepted this recently has had no time to send its request yet.
constexpr int kYoungMs = 100;
const QString kHandshakeTimer = QStringLiteral("handshakeTimer");
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

bool isOpen(const QPointer<QTcpSocket>& tcp) { return tcp && tcp->state() == QAbstractSocket::ConnectedState; }

// How much of the blank line that ends a request ("\r\n\r\n") the bytes hold once `byte`
// follows those that held `matched` of it.
int endMatchedAfter(int matched, char byte) {
    if (byte == '\r') return matched == 2 ? 3 : 1;
    if (byte == '\n' && (matched == 1 || matched == 3)) return matched + 1;
    return 0;
}
constexpr int kRequestEnd = 4;
// Qt's server reads no longer line of a request (a header line may have 2 bytes more) and closes
// the connection on one without an answer.
constexpr qint64 kMaxLineBytes = 8 * 1024;
// Nor more header fields than this, closing on more likewise.
constexpr int kMaxFields = 100;

// Out of descriptors or of kernel memory: a closed descriptor lets the next accept through.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The connection went before it was taken (Linux also hands over the network errors
// pending on it); the queue behind it is fine.
bool connectionGone(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int v6only = 0;
};

// Binds as Qt's server does: "any" takes IPv4 and IPv6 on one socket, an IPv6 address IPv6 only.
bool endpointOf(const QHostAddress& address, quint16 port, Endpoint& at) {
    at = {};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&at.address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        at.length = sizeof(sockaddr_in);
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol && address.protocol() != QAbstractSocket::AnyIPProtocol)
        return false;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&at.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    at.length = sizeof(sockaddr_in6);
    if (address.protocol() == QAbstractSocket::AnyIPProtocol) return true;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::copy(std::begin(bytes.c), std::end(bytes.c), in6->sin6_addr.s6_addr);
    if (const QString scope = address.scopeId(); !scope.isEmpty()) {
        bool numeric = false;
        in6->sin6_scope_id = scope.toUInt(&numeric);
        if (!numeric) in6->sin6_scope_id = ::if_nametoindex(scope.toLocal8Bit().constData());
    }
    at.v6only = 1;
    return true;
}

// Every WebSocket Qt makes, plain ones too, takes the TLS configuration, and the first one
// loads the TLS back end: its plugins, libraries and settings files, a descriptor each. Made by
// the first handshake of a process already out of descriptors, that load fails, and no back end
// is found for the rest of the process (with warnings at every handshake). It is loaded here,
// before the first connection is accepted.
void loadTlsBackEnd() {
#if QT_CONFIG(ssl)
    (void)QSslConfiguration::defaultConfiguration();
#endif
}

int openListener(const Endpoint& at) {
    const int fd = ::socket(at.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (at.address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &at.v6only, sizeof at.v6only);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0 || ::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

WebSocketAcceptor::WebSocketAcceptor(QWebSocketServer* server, HandshakeLimits limits)
    : QObject(server), m_server(server), m_acceptRetry(new QTimer(this)), m_limits(limits) {
    m_acceptRetry->setSingleShot(true);
    connect(m_acceptRetry, &QTimer::timeout, this, [this] {
        if (!m_incoming) return;
        m_incoming->setEnabled(true);
        acceptConnections();
    });
    connect(m_server, &QWebSocketServer::newConnection, this, &WebSocketAcceptor::announced);
    connect(m_server, &QWebSocketServer::closed, this, &WebSocketAcceptor::close);
}

WebSocketAcceptor::~WebSocketAcceptor() {
    delete m_incoming;
    if (m_listenFd >= 0) ::close(m_listenFd);
}

bool WebSocketAcceptor::listen(const QHostAddress& address, quint16 port) {
    Endpoint at;
    if (m_listenFd >= 0 || !endpointOf(address, port, at)) return false;
    loadTlsBackEnd();
    int fd = openListener(at);
    if (fd < 0 && errno == EAFNOSUPPORT && address.protocol() == QAbstractSocket::AnyIPProtocol) {
        // No IPv6 here: "any" is every IPv4 address.
        endpointOf(QHostAddress(QHostAddress::AnyIPv4), port, at);
        fd = openListener(at);
    }
    if (fd < 0) return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    m_listenFd = fd;
    m_incoming = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_incoming, &QSocketNotifier::activated, this, &WebSocketAcceptor::acceptConnections);
    return true;
}

bool WebSocketAcceptor::isListening() const { return m_listenFd >= 0; }

quint16 WebSocketAcceptor::serverPort() const { return m_port; }

void WebSocketAcceptor::close() {
    m_acceptRetry->stop();
    m_retryMs = 0;
    m_failedAccepts = 0;
    if (m_incoming) {
        // It may be the one whose signal is being delivered.
        m_incoming->setEnabled(false);
        std::exchange(m_incoming, nullptr)->deleteLater();
    }
    if (m_listenFd >= 0) ::close(std::exchange(m_listenFd, -1));
    m_port = 0;
    for (const Reading& reading : std::exchange(m_reading, {})) {
        QTcpSocket* const tcp = reading.tcp;
        if (!tcp) continue;
        tcp->disconnect(this);
        tcp->abort();
        tcp->deleteLater();
    }
}

int WebSocketAcceptor::pendingHandshakes() const {
    return static_cast<int>(std::count_if(m_reading.begin(), m_reading.end(),
                                          [](const Reading& reading) { return isOpen(reading.tcp); }) +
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
    m_reading.removeIf([&gone](const Reading& reading) { return gone(reading.tcp); });
    m_handedOver.removeIf(gone);
    m_upgraded.removeIf(gone);
}

void WebSocketAcceptor::stopReading(const QTcpSocket* tcp) {
    m_reading.removeIf([tcp](const Reading& reading) { return reading.tcp == tcp; });
}

void WebSocketAcceptor::letGo(QTcpSocket* tcp) {
    tcp->disconnect(this);
    tcp->abort();
    tcp->deleteLater();
}

void WebSocketAcceptor::acceptConnections() {
    // Those taken now have not had a turn of the event loop to send their request: they are
    // not the ones to make room.
    QList<const QTcpSocket*> takenNow;
    for (int i = 0; i < kAcceptsPerWakeUp && m_listenFd >= 0; ++i) {
        // Room below the cap is made before the accept, so that a newcomer never goes for want of it.
        if (atLimit() && connectionWaiting() && makeRoom(Need::Place, takenNow) == Room::Later) return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // The accept had a descriptor and found nobody: any shortage is over.
                acceptingAgain();
                return;
            }
            if (connectionGone(error)) continue;
            if (outOfResources(error)) {
                // Without a free descriptor accept fails whether or not a connection waits.
                if (!connectionWaiting()) return;
                prune();
                const Room room = makeRoom(Need::Descriptor, takenNow);
                if (room == Room::Made) continue;
                // Those held have their turn in this pass of the event loop; the notifier comes back after it.
                if (room == Room::Later) return;
            }
            backOff(error);
            return;
        }
        acceptingAgain();
        auto* tcp = new QTcpSocket(this);
        if (!tcp->setSocketDescriptor(fd)) {
            ::close(fd);
            delete tcp;
            continue;
        }
        take(tcp, takenNow);
        takenNow.append(tcp);
    }
}

void WebSocketAcceptor::acceptingAgain() {
    if (m_retryMs == 0) return;
    qCWarning(websocketAccept) << "Accepting WebSocket connections again after failed attempts:" << m_failedAccepts;
    m_retryMs = 0;
    m_failedAccepts = 0;
}

bool WebSocketAcceptor::connectionWaiting() const {
    pollfd incoming{m_listenFd, POLLIN, 0};
    return ::poll(&incoming, 1, 0) > 0 && (incoming.revents & POLLIN);
}

bool WebSocketAcceptor::atLimit() {
    if (m_limits.maxPending <= 0) return false;
    prune();
    return pendingHandshakes() >= m_limits.maxPending;
}

WebSocketAcceptor::Room WebSocketAcceptor::makeRoom(Need need, const QList<const QTcpSocket*>& takenNow) {
    QList<bool> waiting;
    if (releaseGone(waiting) > 0 && (need == Need::Descriptor || pendingHandshakes() < m_limits.maxPending))
        return Room::Made;
    if (m_reading.isEmpty()) return Room::None;
    const qsizetype oldest = oldestIdle(waiting, takenNow);
    if (oldest < 0) return Room::Later;
    if (need == Need::Place) {
        if (!m_full)
            qCWarning(websocketAccept) << "Unfinished WebSocket handshakes at the limit, dropping the oldest:"
                                       << m_limits.maxPending;
        m_full = true;
    } else if (m_starvedLog.isForever() || m_starvedLog.hasExpired()) {
        qCWarning(websocketAccept) << "Out of descriptors, dropping the oldest unfinished WebSocket handshake";
        m_starvedLog.setRemainingTime(kStarvedLogMs);
    }
    letGo(m_reading.takeAt(oldest).tcp);
    return Room::Made;
}

int WebSocketAcceptor::releaseGone(QList<bool>& waiting) {
    // A peer that has closed or reset is seen by its socket only when its turn comes: ask the
    // kernel for all of them at once.
    std::vector<pollfd> sockets;
    sockets.reserve(static_cast<std::size_t>(m_reading.size()));
    for (const Reading& reading : m_reading)
        sockets.push_back({reading.tcp ? static_cast<int>(reading.tcp->socketDescriptor()) : -1, POLLIN | POLLRDHUP, 0});
    if (::poll(sockets.data(), sockets.size(), 0) < 0)
        for (pollfd& socket : sockets) socket.revents = 0;
    waiting.clear();
    int released = 0;
    QList<Reading> left;
    for (qsizetype i = 0; i < m_reading.size(); ++i) {
        QTcpSocket* const tcp = m_reading[i].tcp;
        if (!tcp) continue;
        const short seen = sockets[static_cast<std::size_t>(i)].revents;
        if (tcp->state() != QAbstractSocket::ConnectedState || (seen & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            letGo(tcp);
            ++released;
            continue;
        }
        left.append(m_reading[i]);
        waiting.append((seen & POLLIN) != 0);
    }
    m_reading = std::move(left);
    return released;
}

qsizetype WebSocketAcceptor::oldestIdle(const QList<bool>& waiting, const QList<const QTcpSocket*>& takenNow) const {
    // One accepted moments ago has had no time to send its request: those go only after every
    // older one, the oldest of them first, whether they have sent anything or not. Among the
    // older, one that has sent nothing goes before one that has sent part of a request. One
    // whose bytes wait in its socket is read in this pass and is no candidate.
    qsizetype partial = -1;
    qsizetype young = -1;
    for (qsizetype i = 0; i < m_reading.size(); ++i) {
        const Reading& reading = m_reading[i];
        if (waiting[i] || takenNow.contains(reading.tcp.data())) continue;
        if (!reading.young.hasExpired()) {
            if (young < 0) young = i;
            continue;
        }
        if (reading.searched == 0 && reading.tcp->bytesAvailable() == 0) return i;
        if (partial < 0) partial = i;
    }
    return partial >= 0 ? partial : young;
}

void WebSocketAcceptor::backOff(int error) {
    // Nothing of ours to let go: wait for a descriptor to come back instead of asking again at once.
    m_incoming->setEnabled(false);
    ++m_failedAccepts;
    const bool first = m_retryMs == 0;
    m_retryMs = first ? kFirstAcceptRetryMs : std::min(m_retryMs * 2, kLastAcceptRetryMs);
    if (first || m_retryMs < kLastAcceptRetryMs || m_failedAccepts % 10 == 0)
        qCWarning(websocketAccept) << "Accepting a WebSocket connection failed:" << qt_error_string(error)
                                   << "- trying again in ms:" << m_retryMs;
    m_acceptRetry->start(m_retryMs);
}

void WebSocketAcceptor::take(QTcpSocket* tcp, const QList<const QTcpSocket*>& takenNow) {
    prune();
    const int pending = pendingHandshakes();
    if (m_limits.maxPending > 0 && pending >= m_limits.maxPending &&
        makeRoom(Need::Place, takenNow) != Room::Made) {
        // The others are with the server and finish at once, or have had no turn yet: this one
        // waits in no queue.
        if (!m_full)
            qCWarning(websocketAccept) << "Unfinished WebSocket handshakes at the limit, dropping the oldest:"
                                       << m_limits.maxPending;
        m_full = true;
        tcp->abort();
        tcp->deleteLater();
        return;
    }
    if (pending < m_limits.maxPending / 2) {
        m_full = false;
    }
    m_reading.append({tcp, QDeadlineTimer(kYoungMs)});
    // The request is read as it comes, each byte once; the transaction keeps all of it in the
    // socket for the server, which reads it again from the first byte.
    tcp->startTransaction();
    if (m_limits.timeoutMs > 0) {
        auto* timer = new QTimer(tcp);
        timer->setObjectName(kHandshakeTimer);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, tcp] {
            // With the server the socket is Qt's to delete once it is closed.
            if (!m_handedOver.contains(tcp)) {
                stopReading(tcp);
                tcp->deleteLater();
            }
            tcp->abort();
        });
        timer->start(m_limits.timeoutMs);
    }
    connect(tcp, &QIODevice::readyRead, this, [this, tcp] { readRequest(tcp); });
    connect(tcp, &QAbstractSocket::disconnected, this, [this, tcp] {
        stopReading(tcp);
        tcp->deleteLater();
    });
    if (tcp->bytesAvailable() > 0) readRequest(tcp);
}

void WebSocketAcceptor::readRequest(QTcpSocket* tcp) {
    const auto reading = std::find_if(m_reading.begin(), m_reading.end(),
                                      [tcp](const Reading& reading) { return reading.tcp == tcp; });
    if (reading == m_reading.end()) return;
    // All the peer has sent so far; only what came since the last time is looked at, and no
    // byte beyond the limit.
    const qint64 arrived = reading->searched + tcp->bytesAvailable();
    const qint64 searchable = std::min(arrived, m_limits.maxRequestBytes);
    char bytes[1024];
    bool beyondQt = false;  // a line or a field more than Qt's server reads
    while (reading->endMatched < kRequestEnd && !beyondQt && reading->searched < searchable) {
        const qint64 n = tcp->read(bytes, std::min<qint64>(sizeof bytes, searchable - reading->searched));
        if (n <= 0) break;
        for (qint64 i = 0; i < n && reading->endMatched < kRequestEnd && !beyondQt; ++i) {
            reading->endMatched = endMatchedAfter(reading->endMatched, bytes[i]);
            ++reading->searched;
            beyondQt = ++reading->lineBytes > kMaxLineBytes;
            if (bytes[i] != '\n') continue;
            reading->lineBytes = 0;
            // Every line but the request line and the blank one that ends the request is a field.
            if (reading->endMatched < kRequestEnd) beyondQt = beyondQt || ++reading->lines > kMaxFields + 1;
        }
    }
    const bool ended = reading->endMatched == kRequestEnd;
    const qint64 requestBytes = reading->searched;
    if (!ended && !beyondQt && arrived <= m_limits.maxRequestBytes) return;
    // Done with it: the socket holds all the peer has sent again, from the first byte.
    tcp->rollbackTransaction();
    if (!ended || beyondQt || arrived > requestBytes) {
        refuse(tcp);
        return;
    }
    stopReading(tcp);
    tcp->disconnect(this);
    // Nothing more is read from the connection until the server has announced it.
    tcp->setReadBufferSize(arrived);
    m_handedOver.append(tcp);
    m_server->handleConnection(tcp);
}

void WebSocketAcceptor::refuse(QTcpSocket* tcp) {
    qCWarning(websocketAccept) << "Refused WebSocket upgrade request: too long, too many header fields, or data sent before the answer";
    stopReading(tcp);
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
