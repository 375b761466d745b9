// What both inspectors share: origin check, attaching a peer, pacing its snapshots.
#pragma once

#include <functional>

#include <QList>
#include <QLoggingCategory>
#include <QString>

class QWebSocket;
class QWebSocketServer;

Q_DECLARE_LOGGING_CATEGORY(diagWebsocket)

namespace zantero {

// No origin (non-browser tools) or a page served from the loopback host.
bool isLoopbackOrigin(const QString& origin);
// Refuses handshakes from other origins on the server.
void refuseForeignOrigins(QWebSocketServer& server);

// Limits of an inspector: peers send only short requests (a larger message or frame closes
// the connection with code 1009), and at most kMaxInspectorPeers are attached at once (one
// more is closed with code 1008).
inline constexpr quint64 kMaxInspectorRequestBytes = 64 * 1024;
inline constexpr int kMaxInspectorPeers = 16;

// Per peer: one snapshot in flight. Requests that arrive while it is being written are
// counted, and answered one after another, each once the peer has read everything sent
// before; so a peer that does not read holds at most one snapshot here, and every request
// it made is answered once it reads.
class SnapshotPacer {
public:
    enum class Action { Send, Defer };

    // A request arrived; backlog is what the peer's socket has not written yet.
    Action onRequest(qint64 backlog);
    // The caller sent a snapshot.
    void sent() { inFlight_ = true; }
    // Bytes were written; true when a deferred request is to be answered now.
    bool onWritten(qint64 backlog);
    qint64 deferred() const { return deferred_; }

private:
    bool inFlight_ = false;
    qint64 deferred_ = 0;
};

// Adds the peer to the list, answers every text message with a snapshot (paced), removes
// and deletes the peer when it disconnects, and sends the first snapshot at once. A peer
// beyond kMaxInspectorPeers is closed instead.
void attachInspectorClient(QList<QWebSocket*>& sockets, QWebSocket* socket, std::function<QString()> snapshot);

}  // namespace zantero
