// Event records of the WebSocket library and the variants observers receive.
// The order of each variant's alternatives is part of the interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace lumeko::devices {

// Client events.
struct WsActionWebsocketConnected {
    std::string local;   // IP address of the client's end, no port
    std::string remote;  // IP address of the server's end, no port
};
struct WsActionWebsocketClosed {};
struct WsActionWebsocketFailed {};
struct WsActionWebsocketMessageReceived {
    std::string payload;
};

// Server events; `id` is the client's remote endpoint text.
struct WsActionWebsocketClientMessageReceived {
    std::string id;
    std::string payload;
};
struct WsActionWebsocketClientConnected {
    std::string id;
};
struct WsActionWebsocketClientClosed {
    std::string id;
};
struct WsActionWebsocketClientFailed {
    std::string id;
};
struct WsActionWebsocketClientProtocolRequest {
    std::string id;
    std::vector<std::string> protocols;
};
struct WsActionWebsocketListeningStarted {
    std::int32_t port;
};

using WsClientAction = std::variant<std::monostate, WsActionWebsocketConnected, WsActionWebsocketClosed,
                                    WsActionWebsocketFailed, WsActionWebsocketMessageReceived>;

using WsServerAction =
    std::variant<std::monostate, WsActionWebsocketClientMessageReceived, WsActionWebsocketClientConnected,
                 WsActionWebsocketClientClosed, WsActionWebsocketClientFailed, WsActionWebsocketClientProtocolRequest,
                 WsActionWebsocketListeningStarted>;

using WsClientObserver = std::function<void(const WsClientAction&)>;
using WsServerObserver = std::function<void(const WsServerAction&)>;

}  // namespace lumeko::devices
