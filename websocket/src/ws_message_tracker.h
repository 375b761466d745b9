// The server's websocketpp configuration: a message manager that remembers the data
// message a connection is assembling (so the server can see a message that stops
// growing), and the state the server keeps on each connection object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

namespace lumeko::devices::detail {

template <typename message>
class TrackingMsgManager : public std::enable_shared_from_this<TrackingMsgManager<message>> {
public:
    using type = TrackingMsgManager<message>;
    using ptr = std::shared_ptr<TrackingMsgManager>;
    using weak_ptr = std::weak_ptr<TrackingMsgManager>;
    using message_ptr = typename message::ptr;

    // A reserved opcode never reaches the manager from the protocol processor (it
    // refuses such frames first), so it asks for the message being assembled
    // through the connection's public get_message.
    static constexpr websocketpp::frame::opcode::value probe = websocketpp::frame::opcode::rsv3;

    message_ptr get_message() { return std::make_shared<message>(this->shared_from_this()); }

    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size) {
        if (op == probe) return assembling_.lock();
        auto created = std::make_shared<message>(this->shared_from_this(), op, size);
        // An incoming message lives until it has been delivered; messages made for
        // sending die within the send call, so they never hide one being assembled.
        if (!websocketpp::frame::opcode::is_control(op) && assembling_.expired()) assembling_ = created;
        return created;
    }

    bool recycle(message*) { return false; }

private:
    std::weak_ptr<message> assembling_;
};

using TrackedMessage = websocketpp::message_buffer::message<TrackingMsgManager>;

// What the server keeps per accepted socket, on the connection object itself so that
// the message path reaches it without a table look-up.
struct ServerConnectionState {
    bool refused = false;   // accepted over the connection limit: its handshake is answered 503
    bool dropping = false;  // send queue over its limit: being dropped, sends go nowhere
    std::string id;         // remote endpoint text, read while the socket is surely connected
    bool idKnown = false;   // id holds a real endpoint (not empty, not "Unknown")
    std::weak_ptr<TrackedMessage> message;  // the incoming message seen last by the watchdog
    std::size_t messageSize = 0;
    std::chrono::steady_clock::time_point lastProgress;

    static bool realId(const std::string& text) { return !text.empty() && text != "Unknown"; }
    void setId(std::string text) {
        idKnown = realId(text);
        id = std::move(text);
    }
};

// The base websocketpp gives every connection; one member, so no name meets the connection's own.
struct ServerConnectionBase {
    ServerConnectionState guard;
};

// websocketpp's plain Asio server configuration with the tracking manager, for an
// io_context run by one thread (as the server requires): the transport wraps no
// handler in a strand.
struct TrackingServerConfig : websocketpp::config::asio {
    using type = TrackingServerConfig;
    using connection_base = ServerConnectionBase;
    using message_type = TrackedMessage;
    using con_msg_manager_type = TrackingMsgManager<message_type>;
    using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;

    struct transport_config : websocketpp::config::asio::transport_config {
        static bool const enable_multithreading = false;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

}  // namespace lumeko::devices::detail
