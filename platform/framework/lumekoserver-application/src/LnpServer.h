// The LNP endpoint: one JSON object per line over TCP, on the loopback address.
//   client: {"hello":"<name>"}      server: {"welcome":"<server>","endpoint":"tcp://..."}
//   client: {"keyword":"<message>"} server (to every client): {"keywordEvent":"<event>"}
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumeko::server {

class LnpServer {
public:
    using KeywordHandler = std::function<void(const std::string& message)>;
    using HelloHandler = std::function<void(const std::string& name)>;

    LnpServer(std::string serverName, KeywordHandler onKeyword, HelloHandler onHello);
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
