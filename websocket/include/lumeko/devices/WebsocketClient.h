// One WebSocket connection (ws:// or wss://) on the caller's io_context, kept
// alive by pings and failed when nothing arrives for the message time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "lumeko/devices/WsAction.h"

namespace lumeko::devices {

class WebsocketClient {
public:
    enum WsProtocol { Text = 0, Binary = 1 };

    // Environment variable naming a CA file (PEM) that wss:// servers are verified against
    // in addition to the system's trusted certificates.
    static constexpr const char* CaFileVariable = "LUMEKO_WEBSOCKET_CA_FILE";

    WebsocketClient(boost::asio::io_context& ioContext, const std::string& url);
    WebsocketClient(const WebsocketClient& other);
    WebsocketClient& operator=(const WebsocketClient& other);
    ~WebsocketClient();

    void connect();
    void send(const std::string& payload, WsProtocol kind);
    void disconnect();
    void terminate();
    boost::signals2::connection observe(const WsClientObserver& observer);
    bool isConnected() const;
    void setMessageTimeout(std::chrono::seconds timeout);

    class Private;

private:
    std::shared_ptr<Private> d;
};

}  // namespace lumeko::devices
