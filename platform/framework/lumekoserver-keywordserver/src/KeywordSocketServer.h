// The sockets of the keyword WebSocket server, on an Asio thread of their own (websocketpp),
// behind a plain interface: messages go out to a handler, their results come back through
// finished(). Qt 6.4's QWebSocket cannot stop reading a peer soundly, which a server needs to
// slow a flooding peer down without losing what it sent; websocketpp's connections can.
//
// What a peer may cost:
// - its messages whose work has not finished count their bytes plus kPendingEntryOverhead
//   each; beyond maxPendingBytes its connection is not read until the work has caught up,
//   so a flood waits in the peer's own socket (the frames already read, at most one read
//   buffer, still go on);
// - a change goes to every peer as one shared message. A peer's backlog is what has been
//   written to it and it has not yet acknowledged (in the server or in the system). While a
//   peer has more than maxPeerBacklog waiting to be sent to it, a peer whose message caused a change, or that
//   has itself more than that waiting, is not read on until none of the peers that were over
//   the limit when it was held is still over it: a slow reader slows down the peers that make
//   changes (or ask faster than they read), and the replies to other peers go on meanwhile.
//   The peers held are read again in the order they were held, the one that has waited
//   longest first;
// - a peer may stay over maxPeerBacklog for backlogTime at most, however much it takes
//   meanwhile, and never pass hardPeerBacklog: otherwise it is dropped. So no peer is held
//   for longer than backlogTime, however many slow readers take turns. A spell over the limit
//   ends whenever the backlog is seen under it: while a peer is held, at the sweep, and just
//   before each write to a peer that is over it.
// A peer's work that has not started is not worth doing once the peer has gone: its ticket
// tells whether it is still there, went by itself (its changes still count), or was dropped.
// A peer that resets the connection has gone by itself: what it sent that had reached this
// system before the reset is still read, within its budget, and its changes carried out; a peer
// held back at the time is read on once its reset is seen (where its backlog is looked at)
// rather than dropped for its backlog. So is a held peer whose FIN has come (after a close frame,
// or alone): it is read to its end. A FIN ends the peer's sending, not its reading: like a close
// frame it asks for nothing more and is sent nothing more, but what was queued for it by then
// (and the close frame after a close frame) is written whole before the connection ends. A
// connection that ends with something still to be sent to a peer that may read it is kept
// while the peer takes it, so that what the system holds for a peer that does not read is
// bounded: closed once the peer has taken everything, or, its FIN not come, once it stops taking
// while under maxPeerBacklog; reset once its spell over the limit has lasted backlogTime, or,
// after the FIN, once it has taken less than 256 bytes a second over endingTime (also while what
// was queued is still being written). Only a connection the peer has reset is reset at
// once. A stop closes these as it closes the open ones.
// Handshakes: at most maxPendingHandshakes unfinished at once (one more makes the oldest go),
// each within handshakeTimeout; what has come of a request is read into the connection's own
// buffer (websocketpp's first reads take it from there), so it is looked at again only once more
// has come, and let go if its peer ends its sending there. A head whose lines end in bare line
// feeds is answered 400 at its empty line. An upgrade request longer than
// maxRequestBytes, or with bytes behind it before the answer, is answered 400, and so is one for
// a WebSocket version the server does not take (0, none, or any but 7, 8 and 13), with the
// versions it takes. A request that websocketpp refuses is answered with its status's reason
// phrase.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumeko::server::detail {

// The longest upgrade request the server reads (a longer one is refused before it is read).
inline constexpr std::size_t kMaxRequestBytes = 16 << 10;

struct KeywordSocketLimits {
    std::uint64_t maxMessageBytes = 4 << 20;
    std::size_t maxPeers = 64;
    std::uint64_t maxPeerBacklog = 1 << 20;
    std::chrono::milliseconds backlogTime{3000};
    // How long a peer whose connection is ending may go on taking less than 256 bytes a second
    // of what is still to be sent to it. Longer than backlogTime: a reader's system acknowledges
    // in steps of a good part of its receive buffer, seconds apart at a modest rate.
    std::chrono::milliseconds endingTime{10000};
    std::uint64_t hardPeerBacklog = 32 << 20;
    std::size_t maxPendingBytes = 64 << 10;
    std::chrono::milliseconds handshakeTimeout{10000};
    std::size_t maxPendingHandshakes = 64;
    std::size_t maxRequestBytes = kMaxRequestBytes;  // more counts as kMaxRequestBytes
};

// What a queued message costs beyond its bytes (the task and its closure).
inline constexpr std::size_t kPendingEntryOverhead = 256;

class KeywordSocketServer {
public:
    // What has become of a peer: there, gone by its own close or reset (or the server's
    // stop), or dropped by the server.
    enum class PeerFate { Open, Closed, Dropped };
    // Which peer a message came from and what it counts against that peer until finished.
    struct Ticket {
        std::uint64_t peer = 0;  // 0: no peer (an in-process caller)
        std::size_t cost = 0;
        std::shared_ptr<const std::atomic<PeerFate>> fate;  // set by the sockets' thread
        // From any thread; an in-process caller is always there.
        PeerFate peerFate() const { return fate ? fate->load() : PeerFate::Open; }
    };
    // A peer's text message, on the sockets' thread. finished() must follow once per ticket.
    using MessageHandler = std::function<void(std::string message, Ticket ticket)>;
    // True when a connection with this Origin header ("" when none) may proceed.
    using OriginCheck = std::function<bool(const std::string& origin)>;

    KeywordSocketServer(KeywordSocketLimits limits, OriginCheck originAllowed);
    ~KeywordSocketServer();
    KeywordSocketServer(const KeywordSocketServer&) = delete;
    KeywordSocketServer& operator=(const KeywordSocketServer&) = delete;

    // Set before start.
    void setMessageHandler(MessageHandler onMessage);
    // Listens (loopback only, or every address; port 0: the system chooses) and starts the
    // sockets' thread. Throws std::runtime_error when it cannot listen.
    void start(bool loopbackOnly, std::uint16_t port);
    // Closes every connection at once and ends the thread; stopping twice does nothing.
    void stop();
    // The bound port, 0 when not listening.
    int port() const;

    // From any thread: the ticket's work is done. Replies go to the ticket's peer, changes
    // to every peer.
    void finished(Ticket ticket, std::vector<std::string> replies, std::vector<std::string> changes);

    struct Private;

private:
    std::shared_ptr<Private> d;
};

}  // namespace lumeko::server::detail
