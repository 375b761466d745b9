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

// Per peer: one snapshot in flight; a request while one is in flight is kept (once) and
// answered when the snapshot is written; requests while the backlog exceeds the cap are ignored.
class SnapshotPacer {
public:
    enum class Action { Send, Defer, Ignore };
    static constexpr qint64 kBacklogCap = 1 << 20;

    explicit SnapshotPacer(qint64 cap = kBacklogCap) : cap_(cap) {}
    // A request arrived; backlog is what the peer's socket has not written yet.
    Action onRequest(qint64 backlog);
    // The caller sent a snapshot.
    void sent() { inFlight_ = true; }
    // Bytes were written; true when a deferred snapshot is due now.
    bool onWritten(qint64 backlog);

private:
    qint64 cap_;
    bool inFlight_ = false;
    bool deferred_ = false;
};

// Adds the peer to the list, answers every text message with a snapshot (paced), removes
// and deletes the peer when it disconnects, and sends the first snapshot at once.
void attachInspectorClient(QList<QWebSocket*>& sockets, QWebSocket* socket, std::function<QString()> snapshot);

}  // namespace zantero
