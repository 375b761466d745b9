// The LNP endpoint: one JSON object per line over TCP, on the loopback address.
//   client: {"hello":"<name>"}      server: {"welcome":"<server>","endpoint":"tcp://..."}
//   client: {"keyword":"<message>"} server (to every client): {"keywordEvent":"<event>"}
// Limits: a line is at most kMaxLineBytes (a longer one is answered with an error and the
// connection closed); what waits to be sent to one client is at most kMaxQueuedBytes (a
// client that does not read is closed beyond); lines nest at most kMaxKeywordNesting deep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumeko::server {

class LnpServer {
public:
    static constexpr std::size_t kMaxLineBytes = 1 << 20;
    static constexpr std::size_t kMaxQueuedBytes = 16 << 20;

    using KeywordHandler = std::function<void(const std::string& message)>;
    // A client said hello. Hello lines are reported at most once per interval: further ones
    // are counted, and the next report (at the latest when the interval is over) names the
    // latest client and how many hello lines went unreported before it.
    using HelloHandler = std::function<void(const std::string& name, std::size_t unreported)>;

    LnpServer(std::string serverName, KeywordHandler onKeyword, HelloHandler onHello,
              std::chrono::milliseconds helloInterval = std::chrono::seconds(1));
    ~LnpServer();
    // Listens on 127.0.0.1 at a port the system chooses; serves on a thread of its own.
    void start();
    void stop();
    std::uint16_t port() const;
    void broadcast(const std::string& keywordEvent);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumeko::server
