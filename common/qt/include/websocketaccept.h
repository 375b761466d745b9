// Accepts TCP connections for a QWebSocketServer and hands each over only once its
// upgrade request has fully arrived with nothing behind it, within a time limit.
//
// Qt 6.4 builds the QWebSocket of an upgraded connection from the TCP socket and, inside
// that constructor, already parses the bytes that came in behind the request; only then
// does it switch the new socket to the server's side (no masking). Bytes that are not a
// valid frame close the connection there, with a *masked* close frame, and the socket is
// handed out already closed: it never emits disconnected() to whoever takes it. Here the
// socket reads no further than the request until the server has announced the new
// connection, and a request with bytes already behind it is refused (a client must wait
// for the answer before it sends frames), as is one with a line too long for Qt's server
// (which would close it without an answer). Qt's handleConnection() also sets no time
// limit on a connection that never completes its request; this does. When the process is
// out of descriptors, or at the cap of unfinished handshakes, room is made from those whose
// peer has gone, then from the oldest that has sent nothing, then from the oldest with part of
// a request, those accepted in the last 100 ms (which have had no time to send a request) only
// after every older one, the oldest of them first; accepting goes on. One whose request waits
// in its socket is read first. With none to drop, accepting pauses briefly
// (50 ms, doubling up to 1 s, from 50 ms again for every shortage) and resumes. Qt's TLS back
// end, which even a plain handshake loads, is loaded when listening starts, while descriptors
// are still free.
#pragma once

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace lumeko::qt {

struct HandshakeLimits {
    // From the accept to the server's answer; a connection that takes longer is dropped.
    int timeoutMs = 10000;
    // Unfinished handshakes held at once. When a new connection comes beyond it, those whose
    // peer has gone go, else the one that has waited longest without a request waiting in its
    // socket, one that has sent nothing before one with part of a request, and one accepted
    // moments ago only after every older one; so connections that send nothing, or a byte now
    // and then, cannot keep a good client (or the process's descriptors) for themselves.
    int maxPending = 64;
    // An upgrade request longer than this is refused, as is one with a line longer than
    // 8 KiB with its line end (Qt's server would close the connection without an answer).
    qint64 maxRequestBytes = 16 * 1024;
};

class WebSocketAcceptor : public QObject {
    Q_OBJECT

public:
    // Becomes the server's child and listens in its place: the server itself must not
    // listen. Closing the server closes the acceptor too.
    explicit WebSocketAcceptor(QWebSocketServer* server, HandshakeLimits limits = {});
    ~WebSocketAcceptor() override;

    bool listen(const QHostAddress& address, quint16 port);
    bool isListening() const;
    quint16 serverPort() const;
    void close();

    // Connections accepted whose handshake has not finished.
    int pendingHandshakes() const;
    // The TCP connection under a socket the server has handed out; null when it is gone.
    QTcpSocket* tcpSocketOf(const QWebSocket* socket) const;

    // The acceptor that listens for `server`, or null.
    static WebSocketAcceptor* of(const QWebSocketServer* server);
    // Listens for `server` through its acceptor, made on first use.
    static bool listenFor(QWebSocketServer* server, const QHostAddress& address, quint16 port);
    // The port the server's acceptor listens on; 0 when it does not listen.
    static quint16 portOf(const QWebSocketServer* server);
    // True when a socket the server has handed out is open. A closed one (its peer may
    // have gone between the handshake and now) is scheduled for deletion: it will send
    // no signal that would release what a caller holds for it.
    static bool keepIfOpen(QWebSocket* socket);

private:
    // What making room for one more connection came to.
    enum class Room { Made, Later, None };
    // Why room is needed: a free descriptor, or a place below the cap of unfinished handshakes.
    enum class Need { Descriptor, Place };

    void acceptConnections();
    void acceptingAgain();
    void take(QTcpSocket* tcp, const QList<const QTcpSocket*>& takenNow);
    bool connectionWaiting() const;
    bool atLimit();
    Room makeRoom(Need need, const QList<const QTcpSocket*>& takenNow);
    int releaseGone(QList<bool>& waiting);
    qsizetype oldestIdle(const QList<bool>& waiting, const QList<const QTcpSocket*>& takenNow) const;
    void backOff(int error);
    void readRequest(QTcpSocket* tcp);
    void refuse(QTcpSocket* tcp);
    void announced();
    void prune();
    void stopReading(const QTcpSocket* tcp);
    void letGo(QTcpSocket* tcp);

    QWebSocketServer* const m_server;
    // The listening socket is our own: Qt 6.4's QTcpServer keeps the first accept error it
    // ever records, so it cannot tell running out of descriptors from the end of the queue.
    int m_listenFd = -1;
    quint16 m_port = 0;
    QSocketNotifier* m_incoming = nullptr;
    QTimer* const m_acceptRetry;
    int m_retryMs = 0;  // 0 while accepting works
    int m_failedAccepts = 0;
    const HandshakeLimits m_limits;
    // A connection whose request is not complete yet.
    struct Reading {
        QPointer<QTcpSocket> tcp;
        QDeadlineTimer young;  // runs while the connection has had no time to send its request
        qint64 searched = 0;   // bytes looked at for the blank line that ends the request
        int endMatched = 0;    // of that blank line ("\r\n\r\n"), bytes the last of them hold
        qint64 lineBytes = 0;  // of the line being looked at, so far
        int lines = 0;         // ended so far, the request line's too
    };
    QList<Reading> m_reading;                  // oldest first
    QList<QPointer<QTcpSocket>> m_handedOver;  // with the server, not announced yet
    QList<QPointer<QTcpSocket>> m_upgraded;    // under the sockets the server handed out
    bool m_full = false;
    QDeadlineTimer m_starvedLog{QDeadlineTimer::Forever};
};

}  // namespace lumeko::qt
