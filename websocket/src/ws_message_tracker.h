// A websocketpp connection message manager that remembers the data message the
// connection is assembling, so the server can see a message that stops growing.
#pragma once

#include <memory>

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

// websocketpp's plain Asio server configuration with the tracking manager.
struct TrackingServerConfig : websocketpp::config::asio {
    using type = TrackingServerConfig;
    using message_type = websocketpp::message_buffer::message<TrackingMsgManager>;
    using con_msg_manager_type = TrackingMsgManager<message_type>;
    using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
};

}  // namespace lumeko::devices::detail
