// WebsocketServer: a websocketpp server endpoint on the caller's io_context that
// keeps its client connections by remote endpoint and reports every event.
#include "lumeko/devices/WebsocketServer.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>
#include <websocketpp/server.hpp>

#include "ws_log.h"
#include "ws_message_tracker.h"

namespace lumeko::devices {

namespace {
using Endpoint = websocketpp::server<detail::TrackingServerConfig>;
using Clock = std::chrono::steady_clock;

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
        : ioContext(&io), port(p), endpoint(std::make_shared<Endpoint>()), watchdog(io) {}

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

    // What the server keeps per accepted socket to enforce its limits.
    struct Guard {
        bool refused = false;   // accepted over the connection limit: its handshake is answered 503
        bool dropping = false;  // send queue over its limit: being dropped, sends go nowhere
        std::string id;         // read while the socket is surely connected
        std::weak_ptr<detail::TrackingServerConfig::message_type> message;  // the incoming message seen last
        std::size_t messageSize = 0;
        Clock::time_point lastProgress;
    };
    std::map<websocketpp::connection_hdl, Guard, std::owner_less<websocketpp::connection_hdl>> live;
    std::size_t maxConnections = 512;
    std::chrono::milliseconds incompleteMessageTimeout = std::chrono::seconds(30);
    std::uint64_t maxBufferedBytes = std::uint64_t{64} << 20;
    boost::asio::steady_timer watchdog;
    bool watchdogArmed = false;

    void run();
    void on_accepted(websocketpp::connection_hdl hdl);
    bool admitOutgoing(websocketpp::connection_hdl hdl, const Endpoint::connection_ptr& connection,
                       std::uint64_t bytes);
    void armWatchdog();
    void checkIncompleteMessages();
    std::string conToString(websocketpp::connection_hdl hdl);
    std::string endingId(websocketpp::connection_hdl hdl);
    bool on_validate(websocketpp::connection_hdl hdl);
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
            auto self = weak.lock();
            return self ? self->on_validate(h) : true;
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
        // Runs once a socket has been accepted (the socket-init handler runs earlier,
        // when the connection that waits for the next client is made).
        endpoint->set_tcp_pre_init_handler([weak](websocketpp::connection_hdl h) {
            if (auto self = weak.lock()) self->on_accepted(h);
        });
        // Pongs fill the send queue too: a peer that pings and never reads is held to the same limit.
        endpoint->set_ping_handler([weak](websocketpp::connection_hdl h, std::string payload) {
            auto self = weak.lock();
            if (!self) return true;
            websocketpp::lib::error_code ec;
            auto connection = self->endpoint->get_con_from_hdl(h, ec);
            return !ec && self->admitOutgoing(h, connection, payload.size());
        });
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
    auto guard = live.find(hdl);
    return guard != live.end() && !guard->second.id.empty() ? guard->second.id : id;
}

// Every accepted socket counts against the connection limit until it ends, so
// handshakes that never finish hold places too.
void WebsocketServer::Private::on_accepted(websocketpp::connection_hdl hdl) {
    std::size_t admitted = 0;
    for (auto it = live.begin(); it != live.end();) {
        if (it->first.expired()) {
            it = live.erase(it);
            continue;
        }
        if (!it->second.refused) ++admitted;
        ++it;
    }
    Guard guard;
    guard.refused = maxConnections != 0 && admitted >= maxConnections;
    guard.id = conToString(hdl);
    live[hdl] = guard;
    armWatchdog();
}

bool WebsocketServer::Private::on_validate(websocketpp::connection_hdl hdl) {
    auto guard = live.find(hdl);
    if (guard != live.end() && guard->second.refused) {
        WS_LOG_INFO("Connection limit reached, refusing ", guard->second.id);
        endpoint->get_con_from_hdl(hdl)->set_status(websocketpp::http::status_code::service_unavailable);
        return false;
    }
    const std::string id = conToString(hdl);
    WS_LOG_DEBUG("Client connected: ", id);
    connections[id] = hdl;
    const std::vector<std::string> protocols = endpoint->get_con_from_hdl(hdl)->get_requested_subprotocols();
    if (!protocols.empty()) signal(WsServerAction{WsActionWebsocketClientProtocolRequest{id, protocols}});
    return true;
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

void WebsocketServer::Private::on_close(websocketpp::connection_hdl hdl) {
    const std::string id = endingId(hdl);
    live.erase(hdl);
    closeSteps(id);
}

void WebsocketServer::Private::closeSteps(const std::string& id) {
    WS_LOG_DEBUG("Client disconnected: ", id);
    connections.erase(id);
    signal(WsServerAction{WsActionWebsocketClientClosed{id}});
}

void WebsocketServer::Private::on_fail(websocketpp::connection_hdl hdl) {
    const std::string id = endingId(hdl);
    live.erase(hdl);
    WS_LOG_DEBUG("Client failed: ", id);
    // One reading for both events, so Closed and Failed name the same client.
    closeSteps(id);
    signal(WsServerAction{WsActionWebsocketClientFailed{id}});
}

// Whether `bytes` more may join the connection's send queue. When they would take it
// past the limit the connection is dropped: a peer that does not read cannot take a
// close handshake either. The drop runs from the io_context, so the Closed event never
// arrives inside the caller's send.
bool WebsocketServer::Private::admitOutgoing(websocketpp::connection_hdl hdl,
                                             const Endpoint::connection_ptr& connection, std::uint64_t bytes) {
    auto guard = live.find(hdl);
    if (guard != live.end() && guard->second.dropping) return false;
    if (maxBufferedBytes == 0 || connection->get_state() != websocketpp::session::state::open) return true;
    const std::uint64_t queued = connection->get_buffered_amount();
    if (queued <= maxBufferedBytes && bytes <= maxBufferedBytes - queued) return true;
    WS_LOG_ERROR("Send queue over its limit, dropping ", conToString(hdl));
    if (guard != live.end()) guard->second.dropping = true;
    std::weak_ptr<Endpoint::connection_type> weakConnection = connection;
    boost::asio::post(*ioContext, [weakConnection] {
        if (auto c = weakConnection.lock()) c->terminate(std::make_error_code(std::errc::no_buffer_space));
    });
    return false;
}

void WebsocketServer::Private::armWatchdog() {
    if (watchdogArmed || live.empty() || incompleteMessageTimeout.count() <= 0) return;
    watchdogArmed = true;
    // Checked four times per time-out, at most once a second.
    const auto tick = std::clamp<std::chrono::milliseconds>(incompleteMessageTimeout / 4, std::chrono::milliseconds(10),
                                                            std::chrono::seconds(1));
    watchdog.expires_after(tick);
    std::weak_ptr<Private> weak = shared_from_this();
    watchdog.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->watchdogArmed = false;
            self->checkIncompleteMessages();
        }
    });
}

// Closes open connections whose message in progress has not grown for the time-out.
// The timer runs only while sockets are accepted, so an idle server lets its
// io_context run out of work.
void WebsocketServer::Private::checkIncompleteMessages() {
    if (incompleteMessageTimeout.count() <= 0) return;
    const auto now = Clock::now();
    for (auto it = live.begin(); it != live.end();) {
        websocketpp::lib::error_code ec;
        auto connection = endpoint->get_con_from_hdl(it->first, ec);
        if (ec) {
            it = live.erase(it);
            continue;
        }
        Guard& guard = it->second;
        ++it;
        if (guard.refused || guard.dropping || connection->get_state() != websocketpp::session::state::open) continue;
        const auto message = connection->get_message(Endpoint::connection_type::con_msg_manager_type::probe, 0);
        if (!message) {
            guard.message.reset();
            continue;
        }
        const bool same = !guard.message.owner_before(message) && !message.owner_before(guard.message) &&
                          !guard.message.expired();
        if (!same || message->get_payload().size() != guard.messageSize) {
            guard.message = message;
            guard.messageSize = message->get_payload().size();
            guard.lastProgress = now;
        } else if (now - guard.lastProgress >= incompleteMessageTimeout) {
            WS_LOG_INFO("Message time-out, closing ", guard.id);
            connection->close(websocketpp::close::status::policy_violation, "message time-out", ec);
        }
    }
    armWatchdog();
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
    websocketpp::lib::error_code ec;
    auto connection = d->endpoint->get_con_from_hdl(it->second, ec);
    if (!ec && !d->admitOutgoing(it->second, connection, payload.size())) return;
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

void WebsocketServer::setMaxConnections(std::size_t count) { d->maxConnections = count; }

void WebsocketServer::setIncompleteMessageTimeout(std::chrono::milliseconds timeout) {
    d->incompleteMessageTimeout = timeout;
    d->armWatchdog();
}

void WebsocketServer::setMaxBufferedBytes(std::uint64_t bytes) { d->maxBufferedBytes = bytes; }

}  // namespace lumeko::devices
