// The LNP endpoint: one JSON object per line over TCP, on the loopback address.
//   client: {"hello":"<name>"}      server: {"welcome":"<server>","endpoint":"tcp://..."}
//   client: {"keyword":"<message>"} server: {"keywordEvent":"<event>"}
// An event goes either to the client whose message it answers (reply) or to every client
// (broadcast); each client gets its events in the order they were sent.
// Limits (Limits below, defaults in brackets):
// - a line is at most kMaxLineBytes with its line break, both ways: a longer one read is
//   answered with an error and the connection closed; lines nest at most kMaxKeywordNesting
//   deep. The programs' own clients take no longer line, so none is sent: a reply that would be
//   longer is answered with a keyword error event instead, and a change that would be longer is
//   not broadcast (the server application refuses it before, see eventFits);
// - what waits to be sent to one client is at most kMaxQueuedBytes (a client that does not
//   read is closed beyond);
// - at most maxConnections clients at once [64]: one more gets an error line and is closed;
// - a client must finish a line within lineTimeout [10 s]: from its connection until its
//   first line, and from the first byte of an unfinished line until its end; otherwise it
//   gets an error line and is closed (once it has sent a complete line, an empty one too, it
//   may stay quiet as long as it likes);
// - the clients' keyword messages wait in one queue per client, and the work queue takes one
//   message of each client in turn, so a client waits behind at most one message of every other;
// - a client's messages waiting there (each counted with 256 bytes more) and the replies to it
//   that wait to be sent may cost at most maxPendingBytes [64 KiB]: a client with more unsent
//   reply bytes is given no further work until it reads, and beyond the budget its connection
//   is not read, so a flood waits in the peer's socket rather than here; a client that goes
//   takes its waiting messages with it;
// - a failed accept (out of descriptors) is logged, and accepting resumes after a pause
//   that grows from 50 ms to 1 s while it keeps failing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumeko::server {

struct LnpLimits {
    std::size_t maxConnections = 64;
    std::chrono::milliseconds lineTimeout = std::chrono::seconds(10);
    std::size_t maxPendingBytes = 64 << 10;
};

class LnpServer {
public:
    static constexpr std::size_t kMaxLineBytes = 1 << 20;
    static constexpr std::size_t kMaxQueuedBytes = 16 << 20;

    using Limits = LnpLimits;

    // Queues a task on the work queue (any thread); false when that queue does not run, and
    // the task is dropped.
    using Post = std::function<bool(std::function<void()> task)>;
    // Sends an event to the client whose message it answers; nothing when that client has gone.
    using Reply = std::function<void(const std::string& keywordEvent)>;
    // Does one keyword message's work, on the work queue's thread (in a task given to Post).
    using KeywordHandler = std::function<void(const std::string& message, const Reply& reply)>;
    // A client said hello. Hello lines are reported at most once per interval: further ones
    // are counted, and the next report (at the latest when the interval is over) names the
    // latest client and how many hello lines went unreported before it.
    using HelloHandler = std::function<void(const std::string& name, std::size_t unreported)>;

    LnpServer(std::string serverName, Post post, KeywordHandler onKeyword, HelloHandler onHello,
              std::chrono::milliseconds helloInterval = std::chrono::seconds(1), Limits limits = Limits());
    ~LnpServer();
    // Listens on 127.0.0.1 at a port the system chooses; serves on a thread of its own.
    void start();
    void stop();
    std::uint16_t port() const;
    // Sends an event to every client (from any thread); one that does not fit a line is dropped
    // (and logged).
    void broadcast(const std::string& keywordEvent);
    // True when the event's line, with its line break, is at most kMaxLineBytes.
    static bool eventFits(const std::string& keywordEvent);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumeko::server
