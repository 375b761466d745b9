// WebsocketServer: a websocketpp server endpoint on the caller's io_context that
// keeps its client connections by remote endpoint and reports every event.
#include "lumeko/devices/WebsocketServer.h"

#include <iostream>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/signals2/signal.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "ws_log.h"

namespace lumeko::devices {

namespace {
using Endpoint = websocketpp::server<websocketpp::config::asio>;

// The connection's remote endpoint in websocketpp's own words ("1.2.3.4:5",
// "[::1]:5", "Unknown"), without the string stream it builds for every call: the
// id is read for every message.
std::string remoteEndpointText(Endpoint& endpoint, Endpoint::connection_type& connection) {
    boost::system::error_code ec;
    const auto remote = connection.get_raw_socket().remote_endpoint(ec);
    if (ec) {
        endpoint.get_elog().write(websocketpp::log::elevel::info,
                                  "Error getting remote endpoint: " + std::string(ec.category().name()) + ":" +
                                      std::to_string(ec.value()) + " (" + ec.message() + ")");
        return "Unknown";
    }
    const auto address = remote.address();
    const std::string port = std::to_string(remote.port());
    return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}
}  // namespace

class WebsocketServer::Private : public std::enable_shared_from_this<WebsocketServer::Private> {
public:
    Private(boost::asio::io_context& io, std::int32_t p)
        : ioContext(&io), port(p), endpoint(std::make_shared<Endpoint>()) {}

    ~Private() {
        // websocketpp's accept loop calls back into the endpoint through a raw
        // pointer: an accept aborted by closing the listening socket is still queued
        // on the io_context, so the endpoint must outlive it.
        websocketpp::lib::error_code ec;
        if (endpoint->is_listening()) endpoint->stop_listening(ec);
        auto keep = endpoint;
        auto* io = ioContext;
        boost::asio::post(*io, [keep, io] { boost::asio::post(*io, [keep] {}); });
    }

    boost::asio::io_context* ioContext;
    std::int32_t port;
    std::shared_ptr<Endpoint> endpoint;
    std::map<std::string, websocketpp::connection_hdl> connections;
    boost::signals2::signal<void(const WsServerAction&)> signal;

    void run();
    std::string conToString(websocketpp::connection_hdl hdl);
    std::string endingId(websocketpp::connection_hdl hdl);
    void on_validate(websocketpp::connection_hdl hdl);
    void on_open(websocketpp::connection_hdl hdl);
    void on_message(websocketpp::connection_hdl hdl, Endpoint::message_ptr msg);
    void on_close(websocketpp::connection_hdl hdl);
    void closeSteps(const std::string& id);
    void on_fail(websocketpp::connection_hdl hdl);
};

std::string WebsocketServer::Private::conToString(websocketpp::connection_hdl hdl) {
    try {
        return remoteEndpointText(*endpoint, *endpoint->get_con_from_hdl(hdl));
    } catch (const std::exception& e) {
        WS_LOG_ERROR("Couldn't resolve con hdl to string ", std::string(e.what()));
        return {};
    }
}

void WebsocketServer::Private::run() {
    try {
        endpoint->clear_access_channels(websocketpp::log::alevel::all);
        endpoint->init_asio(ioContext);

        // Handlers hold this object weakly: a callback after the last handle is gone does nothing.
        std::weak_ptr<Private> weak = shared_from_this();
        endpoint->set_open_handler([weak](websocketpp::connection_hdl h) {
            if (auto self = weak.lock()) self->on_open(h);
        });
        endpoint->set_validate_handler([weak](websocketpp::connection_hdl h) {
            if (auto self = weak.lock()) self->on_validate(h);
            return true;  // the handshake is always accepted
        });
        endpoint->set_close_handler([weak](websocketpp::connection_hdl h) {
            if (auto self = weak.lock()) self->on_close(h);
        });
        endpoint->set_message_handler([weak](websocketpp::connection_hdl h, Endpoint::message_ptr m) {
            if (auto self = weak.lock()) self->on_message(h, m);
        });
        endpoint->set_fail_handler([weak](websocketpp::connection_hdl h) {
            if (auto self = weak.lock()) self->on_fail(h);
        });
        endpoint->set_socket_init_handler(
            [](websocketpp::connection_hdl, boost::asio::ip::tcp::socket&) { WS_LOG_INFO("Socket init"); });
        endpoint->set_interrupt_handler([](websocketpp::connection_hdl) { WS_LOG_INFO("Interrupt handler"); });

        endpoint->set_open_handshake_timeout(5000);
        endpoint->set_close_handshake_timeout(5000);
        endpoint->set_pong_timeout(60000);
        endpoint->set_max_message_size(64000000);
        endpoint->set_reuse_addr(true);
        endpoint->listen(boost::asio::ip::tcp::v4(), static_cast<uint16_t>(port));

        boost::system::error_code ec;
        auto local = endpoint->get_local_endpoint(ec);
        if (!ec) {
            signal(WsServerAction{WsActionWebsocketListeningStarted{local.port()}});
            WS_LOG_INFO("Server listening on ", local.address().to_string(), ":", local.port());
        }
        endpoint->start_accept();
    } catch (const websocketpp::exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
        std::cout << "other exception" << std::endl;
    }
}

// The id of a connection that is ending. Its socket may already be shut down, so the
// remote endpoint can read "Unknown"; the table still knows which client this handle
// was, and the events and the table clean-up need that name.
std::string WebsocketServer::Private::endingId(websocketpp::connection_hdl hdl) {
    std::string id = conToString(hdl);
    if (!id.empty() && id != "Unknown") return id;
    for (const auto& [known, handle] : connections)
        if (!handle.owner_before(hdl) && !hdl.owner_before(handle)) return known;
    return id;
}

void WebsocketServer::Private::on_validate(websocketpp::connection_hdl hdl) {
    const std::string id = conToString(hdl);
    WS_LOG_DEBUG("Client connected: ", id);
    connections[id] = hdl;
    const std::vector<std::string> protocols = endpoint->get_con_from_hdl(hdl)->get_requested_subprotocols();
    if (!protocols.empty()) signal(WsServerAction{WsActionWebsocketClientProtocolRequest{id, protocols}});
}

void WebsocketServer::Private::on_open(websocketpp::connection_hdl hdl) {
    signal(WsServerAction{WsActionWebsocketClientConnected{conToString(hdl)}});
}

void WebsocketServer::Private::on_message(websocketpp::connection_hdl hdl, Endpoint::message_ptr msg) {
    const std::string& payload = msg->get_payload();
    WS_LOG_DEBUG("Received message: ", payload.size());
    if (payload.empty()) return;
    try {
        const std::string id = conToString(hdl);
        WS_LOG_DEBUG("Fire message: {} {} ", id, payload.size());
        signal(WsServerAction{WsActionWebsocketClientMessageReceived{id, payload}});
    } catch (const std::exception& e) {
        // An observer failing on one message says nothing about the connection: it
        // stays open and in the table.
        WS_LOG_ERROR("Exception occured ", std::string(e.what()));
    } catch (...) {
    }
}

void WebsocketServer::Private::on_close(websocketpp::connection_hdl hdl) { closeSteps(endingId(hdl)); }

void WebsocketServer::Private::closeSteps(const std::string& id) {
    WS_LOG_DEBUG("Client disconnected: ", id);
    connections.erase(id);
    signal(WsServerAction{WsActionWebsocketClientClosed{id}});
}

void WebsocketServer::Private::on_fail(websocketpp::connection_hdl hdl) {
    const std::string id = endingId(hdl);
    WS_LOG_DEBUG("Client failed: ", id);
    // One reading for both events, so Closed and Failed name the same client.
    closeSteps(id);
    signal(WsServerAction{WsActionWebsocketClientFailed{id}});
}

WebsocketServer::WebsocketServer(boost::asio::io_context& ioContext, std::int32_t port)
    : d(std::make_shared<Private>(ioContext, port)) {}

WebsocketServer::WebsocketServer(const WebsocketServer& other) = default;
WebsocketServer& WebsocketServer::operator=(const WebsocketServer& other) = default;
WebsocketServer::~WebsocketServer() = default;

void WebsocketServer::start() { d->run(); }

void WebsocketServer::send(const std::string& id, const std::string& payload, MsgType kind) {
    auto it = d->connections.find(id);
    if (it == d->connections.end()) return;
    d->endpoint->send(it->second, payload,
                      kind == Text ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary);
}

namespace {
websocketpp::connection_hdl handleOf(const std::map<std::string, websocketpp::connection_hdl>& table,
                                     const std::string& id) {
    auto it = table.find(id);
    return it == table.end() ? websocketpp::connection_hdl{} : it->second;
}
}  // namespace

void WebsocketServer::selectSubprotocol(const std::string& id, const std::string& protocol) {
    auto connection = d->endpoint->get_con_from_hdl(handleOf(d->connections, id));
    if (protocol.empty()) return;
    connection->select_subprotocol(protocol);
}

std::uint64_t WebsocketServer::getBufferedBytes(const std::string& id) {
    return d->endpoint->get_con_from_hdl(handleOf(d->connections, id))->get_buffered_amount();
}

void WebsocketServer::stopListening() {
    if (!d->endpoint->is_listening()) return;
    websocketpp::lib::error_code ec;
    d->endpoint->stop_listening(ec);
}

std::int32_t WebsocketServer::getPort() const {
    if (!d->endpoint->is_listening()) return -1;
    boost::system::error_code ec;
    auto local = d->endpoint->get_local_endpoint(ec);
    return ec ? -1 : static_cast<std::int32_t>(local.port());
}

boost::signals2::connection WebsocketServer::observe(const WsServerObserver& observer) {
    return d->signal.connect(observer);
}

}  // namespace lumeko::devices
