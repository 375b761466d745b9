// A plain WebSocket server on the caller's io_context with a table of client
// connections by remote endpoint and observable events.
#pragma once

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

    class Private;

private:
    std::shared_ptr<Private> d;
};

}  // namespace lumeko::devices
