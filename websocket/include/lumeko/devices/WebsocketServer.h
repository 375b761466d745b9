// A plain WebSocket server on the caller's io_context with a table of client
// connections by remote endpoint and observable events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "lumeko/devices/WsAction.h"

namespace lumeko::devices {

class WebsocketServer {
public:
    enum MsgType { Binary = 0, Text = 1 };

    WebsocketServer(boost::asio::io_context& ioContext, std::int32_t port);
    WebsocketServer(const WebsocketServer& other);
    WebsocketServer& operator=(const WebsocketServer& other);
    ~WebsocketServer();

    void start();
    void send(const std::string& id, const std::string& payload, MsgType kind);
    void selectSubprotocol(const std::string& id, const std::string& protocol);
    std::uint64_t getBufferedBytes(const std::string& id);
    void stopListening();
    std::int32_t getPort() const;
    boost::signals2::connection observe(const WsServerObserver& observer);

    // Limits for a server facing a network. Each may be changed at any time (on the
    // io_context's thread) and governs what happens from then on; 0 switches it off.

    // Sockets served at once, handshakes in progress included (default 512). A client
    // beyond it is answered "503 Service Unavailable" and ends as a failed connection.
    void setMaxConnections(std::size_t count);
    // How long a message begun by a client may go without receiving a further byte
    // (default 30 s); then the connection is closed with status 1008.
    void setIncompleteMessageTimeout(std::chrono::milliseconds timeout);
    // Bytes that may wait in one connection's send queue (default 64 MiB). A send or
    // pong that would exceed it is not queued; the connection is dropped instead.
    void setMaxBufferedBytes(std::uint64_t bytes);

    class Private;

private:
    std::shared_ptr<Private> d;
};

}  // namespace lumeko::devices
