// WebsocketServer: a websocketpp server endpoint on the caller's io_context that
// keeps its client connections by remote endpoint and reports every event.
#include "lumeko/devices/WebsocketServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <system_error>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>
#include <websocketpp/server.hpp>

#include "lumeko/ws_accept.h"
#include "ws_log.h"
#include "ws_message_tracker.h"

namespace lumeko::devices {

namespace {
using Endpoint = websocketpp::server<detail::TrackingServerConfig>;
using Clock = std::chrono::steady_clock;
using Acceptor = boost::asio::ip::tcp::acceptor;

// The server listens on IPv4 (every local address).
const boost::asio::ip::tcp listenProtocol = boost::asio::ip::tcp::v4();

// std::hash<std::string> by another name: libstdc++ counts it as slow and searches
// small tables (up to 20 entries) by comparing every key instead of hashing.
struct IdHash {
    std::size_t operator()(const std::string& id) const noexcept { return std::hash<std::string>{}(id); }
};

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
        : ioContext(&io), port(p), endpoint(std::make_shared<Endpoint>()), watchdog(io), acceptPause(io) {}

    ~Private() {
        // Work the endpoint started may still be queued on the io_context (a wait
        // aborted by closing the listening socket among it), so the endpoint outlives it.
        websocketpp::lib::error_code ec;
        if (endpoint->is_listening()) endpoint->stop_listening(ec);
        auto keep = endpoint;
        auto* io = ioContext;
        boost::asio::post(*io, [keep, io] { boost::asio::post(*io, [keep] {}); });
    }

    boost::asio::io_context* ioContext;
    std::int32_t port;
    std::shared_ptr<Endpoint> endpoint;
    // Clients by id. Every send looks its id up here, and nothing needs the ids in order.
    std::unordered_map<std::string, websocketpp::connection_hdl, IdHash> connections;
    boost::signals2::signal<void(const WsServerAction&)> signal;

    // Every accepted socket until it ends; what the server keeps for each lives on the
    // connection object (detail::ServerConnectionState).
    std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> live;
    std::size_t maxConnections = 512;
    std::chrono::milliseconds incompleteMessageTimeout = std::chrono::seconds(30);
    std::uint64_t maxBufferedBytes = std::uint64_t{64} << 20;
    boost::asio::steady_timer watchdog;
    bool watchdogArmed = false;

    // The listening socket, shared with the endpoint; the server accepts on it itself.
    std::shared_ptr<Acceptor> acceptor;
    boost::asio::steady_timer acceptPause;
    bool acceptFailing = false;  // the last accept failed; a run of failures is logged once

    void run();
    void acceptNext();
    void acceptOne();
    void on_accepted(const websocketpp::connection_hdl& hdl);
    bool admitOutgoing(const Endpoint::connection_ptr& connection, std::uint64_t bytes);
    void armWatchdog();
    void checkIncompleteMessages();
    std::string conToString(const websocketpp::connection_hdl& hdl);
    std::string endingId(const websocketpp::connection_hdl& hdl);
    bool on_validate(const websocketpp::connection_hdl& hdl);
    void on_open(const websocketpp::connection_hdl& hdl);
    void on_message(const websocketpp::connection_hdl& hdl, const Endpoint::message_ptr& msg);
    void on_close(const websocketpp::connection_hdl& hdl);
    void closeSteps(const std::string& id);
    void on_fail(const websocketpp::connection_hdl& hdl);
};

std::string WebsocketServer::Private::conToString(const websocketpp::connection_hdl& hdl) {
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
            return !ec && self->admitOutgoing(connection, payload.size());
        });
        endpoint->set_interrupt_handler([](websocketpp::connection_hdl) { WS_LOG_INFO("Interrupt handler"); });
        // The listening socket is not handed on to programs the caller starts; the
        // server keeps it to accept clients itself.
        endpoint->set_tcp_pre_bind_handler([weak](const std::shared_ptr<Acceptor>& listening) {
            if (const auto ec = detail::reopenCloseOnExec(*listening, listenProtocol)) return ec;
            if (auto self = weak.lock()) self->acceptor = listening;
            return websocketpp::lib::error_code();
        });

        endpoint->set_open_handshake_timeout(5000);
        endpoint->set_close_handshake_timeout(5000);
        endpoint->set_pong_timeout(60000);
        endpoint->set_max_message_size(64000000);
        // An upgrade request has no body. One that announces one is answered "413"
        // before a byte of it is read; the layer would otherwise keep up to 32 MB of it
        // for the connection's life.
        endpoint->set_max_http_body_size(0);
        endpoint->set_reuse_addr(true);
        endpoint->listen(listenProtocol, static_cast<uint16_t>(port));

        boost::system::error_code ec;
        auto local = endpoint->get_local_endpoint(ec);
        if (!ec) {
            signal(WsServerAction{WsActionWebsocketListeningStarted{local.port()}});
            WS_LOG_INFO("Server listening on ", local.address().to_string(), ":", local.port());
        }
        // The server accepts on the io_context's thread, which must never block.
        acceptor->non_blocking(true);
        acceptNext();
    } catch (const websocketpp::exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
        std::cout << "other exception" << std::endl;
    }
}

// Waits until a client is in the listen queue, then takes it (acceptOne).
void WebsocketServer::Private::acceptNext() {
    if (!acceptor || !endpoint->is_listening()) return;
    std::weak_ptr<Private> weak = shared_from_this();
    acceptor->async_wait(Acceptor::wait_read, [weak](const boost::system::error_code& ec) {
        if (ec) return;  // the listening socket was closed
        if (auto self = weak.lock()) self->acceptOne();
    });
}

// Accepts one client, close-on-exec from the start so that no program the caller
// starts holds it, and hands it to the endpoint as websocketpp's own accept would.
// When no descriptor is left (EMFILE, ENFILE) accepting pauses instead of retrying at
// once, which would spin: the client waits in the listen queue until one is freed.
void WebsocketServer::Private::acceptOne() {
    if (!endpoint->is_listening()) return;
    const int fd = detail::acceptCloseOnExec(*acceptor);
    if (fd < 0) {
        const int error = errno;
        if (detail::transientAcceptError(error)) {
            acceptNext();
            return;
        }
        if (!acceptFailing) WS_LOG_ERROR("Accept failed, pausing: ", std::string(std::strerror(error)));
        acceptFailing = true;
        acceptPause.expires_after(detail::acceptPauseAfterFailure);
        std::weak_ptr<Private> weak = shared_from_this();
        acceptPause.async_wait([weak](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->acceptNext();
        });
        return;
    }
    acceptFailing = false;
    Endpoint::connection_ptr connection;
    boost::system::error_code ec;
    try {
        connection = endpoint->get_connection();
        if (connection) connection->get_raw_socket().assign(listenProtocol, fd, ec);
    } catch (const std::bad_alloc&) {
        ec = boost::asio::error::no_memory;
    }
    if (!connection || ec) {
        ::close(fd);
        endpoint->get_elog().write(websocketpp::log::elevel::rerror,
                                   "handle_accept error: " + (ec ? ec.message() : std::string("no connection")));
    } else {
        connection->start();
    }
    acceptNext();
}

// The id of a connection that is ending. Its socket may already be shut down, so the
// remote endpoint can read "Unknown"; the table still knows which client this handle
// was, and the events and the table clean-up need that name.
std::string WebsocketServer::Private::endingId(const websocketpp::connection_hdl& hdl) {
    std::string id = conToString(hdl);
    if (detail::ServerConnectionState::realId(id)) return id;
    for (const auto& [known, handle] : connections)
        if (!handle.owner_before(hdl) && !hdl.owner_before(handle)) return known;
    websocketpp::lib::error_code ec;
    auto connection = endpoint->get_con_from_hdl(hdl, ec);
    return !ec && !connection->guard.id.empty() ? connection->guard.id : id;
}

// Every accepted socket counts against the connection limit until it ends, so
// handshakes that never finish hold places too.
void WebsocketServer::Private::on_accepted(const websocketpp::connection_hdl& hdl) {
    std::size_t admitted = 0;
    for (auto it = live.begin(); it != live.end();) {
        websocketpp::lib::error_code ec;
        auto other = endpoint->get_con_from_hdl(*it, ec);
        if (ec) {
            it = live.erase(it);
            continue;
        }
        if (!other->guard.refused) ++admitted;
        ++it;
    }
    auto connection = endpoint->get_con_from_hdl(hdl);
    connection->guard.refused = maxConnections != 0 && admitted >= maxConnections;
    connection->guard.setId(conToString(hdl));
    live.insert(hdl);
    armWatchdog();
}

bool WebsocketServer::Private::on_validate(const websocketpp::connection_hdl& hdl) {
    auto connection = endpoint->get_con_from_hdl(hdl);
    if (connection->guard.refused) {
        WS_LOG_INFO("Connection limit reached, refusing ", connection->guard.id);
        connection->set_status(websocketpp::http::status_code::service_unavailable);
        return false;
    }
    // A body sent in chunks is not read by the layer: its bytes would be taken for
    // WebSocket frames. So any Transfer-Encoding header is refused, an empty one too,
    // and so is a Content-Length given twice: the layer joins the values ("0, 5") and
    // reads the first alone.
    const auto& headers = connection->get_request().get_headers();
    if (headers.count("Transfer-Encoding") != 0 ||
        connection->get_request_header("Content-Length").find(',') != std::string::npos) {
        WS_LOG_INFO("Handshake request with a body, refusing ", connection->guard.id);
        connection->set_status(websocketpp::http::status_code::bad_request);
        return false;
    }
    const std::string id = conToString(hdl);
    WS_LOG_DEBUG("Client connected: ", id);
    connections[id] = hdl;
    const std::vector<std::string> protocols = connection->get_requested_subprotocols();
    if (!protocols.empty()) signal(WsServerAction{WsActionWebsocketClientProtocolRequest{id, protocols}});
    return true;
}

void WebsocketServer::Private::on_open(const websocketpp::connection_hdl& hdl) {
    signal(WsServerAction{WsActionWebsocketClientConnected{conToString(hdl)}});
}

// The message path runs for every message, so it reads the id that was taken when the
// socket was accepted (a connected socket's remote endpoint never changes) instead of
// asking the system again, and hands the received payload on without copying it.
void WebsocketServer::Private::on_message(const websocketpp::connection_hdl& hdl, const Endpoint::message_ptr& msg) {
    std::string& payload = msg->get_raw_payload();
    const auto logger = detail::wsLogger();
    WS_LOG_DEBUG_WITH(logger, "Received message: ", payload.size());
    if (payload.empty()) return;
    try {
        // The record is built in its variant, and the payload moves there: the layer is
        // done with the message once it has been delivered.
        WsServerAction action(std::in_place_type<WsActionWebsocketClientMessageReceived>);
        auto& received = *std::get_if<WsActionWebsocketClientMessageReceived>(&action);
        websocketpp::lib::error_code ec;
        auto connection = endpoint->get_con_from_hdl(hdl, ec);
        if (!ec && connection->guard.idKnown) {
            received.id = connection->guard.id;
        } else {
            received.id = conToString(hdl);
            if (!ec) connection->guard.setId(received.id);
        }
        WS_LOG_DEBUG_WITH(logger, "Fire message: {} {} ", received.id, payload.size());
        received.payload = std::move(payload);
        signal(action);
    } catch (const std::exception& e) {
        // An observer failing on one message says nothing about the connection: it
        // stays open and in the table.
        WS_LOG_ERROR("Exception occured ", std::string(e.what()));
    } catch (...) {
    }
}

void WebsocketServer::Private::on_close(const websocketpp::connection_hdl& hdl) {
    const std::string id = endingId(hdl);
    live.erase(hdl);
    closeSteps(id);
}

void WebsocketServer::Private::closeSteps(const std::string& id) {
    WS_LOG_DEBUG("Client disconnected: ", id);
    connections.erase(id);
    signal(WsServerAction{WsActionWebsocketClientClosed{id}});
}

void WebsocketServer::Private::on_fail(const websocketpp::connection_hdl& hdl) {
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
bool WebsocketServer::Private::admitOutgoing(const Endpoint::connection_ptr& connection, std::uint64_t bytes) {
    auto& guard = connection->guard;
    if (guard.dropping) return false;
    if (maxBufferedBytes == 0) return true;
    const std::uint64_t queued = connection->get_buffered_amount();
    if (queued <= maxBufferedBytes && bytes <= maxBufferedBytes - queued) return true;
    if (connection->get_state() != websocketpp::session::state::open) return true;
    WS_LOG_ERROR("Send queue over its limit, dropping ", conToString(connection->get_handle()));
    guard.dropping = true;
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
        auto connection = endpoint->get_con_from_hdl(*it, ec);
        if (ec) {
            it = live.erase(it);
            continue;
        }
        ++it;
        auto& guard = connection->guard;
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
    // The endpoint's send, on the connection already at hand: the same errors ("Bad
    // Connection", "invalid state", ...) reach the caller as the layer's exception.
    websocketpp::lib::error_code ec;
    auto connection = d->endpoint->get_con_from_hdl(it->second, ec);
    if (ec) throw websocketpp::exception(ec);
    if (!d->admitOutgoing(connection, payload.size())) return;
    ec = connection->send(payload, kind == Text ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary);
    if (ec) throw websocketpp::exception(ec);
}

namespace {
websocketpp::connection_hdl handleOf(const std::unordered_map<std::string, websocketpp::connection_hdl, IdHash>& table,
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
    d->acceptPause.cancel();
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
