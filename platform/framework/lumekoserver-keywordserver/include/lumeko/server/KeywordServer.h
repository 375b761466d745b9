// The keyword server: a service that turns keyword messages into events on the context's
// queue, and a WebSocket server through which clients (and in-process callers) reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumeko/server/Keywords.h"

namespace lumeko::server {

class KeywordServerService : public ContextService {
public:
    using ContextService::ContextService;
    // Runs on the context's queue: the events the message causes.
    std::vector<std::string> process(const std::string& message);
};

// Limits towards WebSocket peers: a message (and a frame) of at most kMaxMessageBytes (a
// larger one closes the connection with code 1009); at most kMaxPeers connections at once
// (one more is closed with code 1008); a peer's messages waiting for the task queue may cost
// 64 KiB (each counted with 256 bytes more), beyond which it is not read until the queue has
// caught up. While a peer has more than kMaxPeerBacklog bytes waiting to be sent to it, a
// peer that makes a change or has itself more than that waiting is not read on until none of
// the peers over it then is still over it (the peers held go on in the order they were held);
// a peer over kMaxPeerBacklog for kPeerBacklogTime, however much it takes meanwhile, or over
// kHardPeerBacklog is dropped, so no peer is held longer than kPeerBacklogTime (a spell over
// kMaxPeerBacklog ends whenever its backlog is seen under it, also just before each write to
// it). A peer's messages not started when it goes are not carried out once it was dropped;
// once it closed, is closing or reset the connection, only its changes are (after a reset, or
// its FIN while it is held for its backlog, those that had reached this system are still read).
// A change whose event would be larger than kMaxMessageBytes is refused with an error (clients
// take messages of that size).
class KeywordWebsocketServer {
public:
    using EventCallback = std::function<void(const std::string& event)>;

    static constexpr std::uint64_t kMaxMessageBytes = 4 << 20;
    static constexpr int kMaxPeers = 64;
    static constexpr std::uint64_t kMaxPeerBacklog = 1 << 20;
    static constexpr std::chrono::milliseconds kPeerBacklogTime{3000};
    static constexpr std::uint64_t kHardPeerBacklog = 32 << 20;

    explicit KeywordWebsocketServer(std::shared_ptr<EntityContext> context);
    ~KeywordWebsocketServer();
    KeywordWebsocketServer(const KeywordWebsocketServer&) = delete;
    KeywordWebsocketServer& operator=(const KeywordWebsocketServer&) = delete;

    // Listens on the loopback address (loopbackOnly) or on every address, at the port
    // (0: the system chooses). Throws std::runtime_error when it cannot listen.
    // Connections from web pages of other hosts are refused.
    void start(bool loopbackOnly, std::uint16_t port);
    // Closes every connection; stopping a stopped server does nothing. The peers' messages
    // already queued are left to the task queue: only their changes are still carried out, and
    // not even those once the queue stops too (it drops every task that has not started).
    void stop();
    // The bound port, 0 when not listening.
    int getPort() const;

    // A message from an in-process caller (any thread); dropped while the server is stopped.
    void handleMessage(const std::string& message);
    // Changes reach the callbacks (on the context's queue thread) and every WebSocket peer;
    // a reply (value, provider list, error) reaches only the one that asked: the peer, or
    // the callbacks for an in-process caller.
    void onEvent(EventCallback callback);

private:
    struct Private;
    std::shared_ptr<Private> d;
};

}  // namespace lumeko::server
