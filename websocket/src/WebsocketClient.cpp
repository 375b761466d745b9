// WebsocketClient: drives one websocketpp client connection (plain or TLS) on the
// caller's io_context, with keep-alive pings and a message watchdog.
#include "lumeko/devices/WebsocketClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/signals2/signal.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/uri.hpp>

#include "ws_log.h"

namespace lumeko::devices {

namespace {

// Every connection holds its endpoint. The layer's own handlers reach the endpoint
// through a plain pointer, and the last of them may run after the client is gone.
struct EndpointKeeper {
    std::shared_ptr<void> keptEndpoint;
};

struct PlainConfig : websocketpp::config::asio_client {
    using type = PlainConfig;
    using connection_base = EndpointKeeper;
};

struct TlsConfig : websocketpp::config::asio_tls_client {
    using type = TlsConfig;
    using connection_base = EndpointKeeper;

    // Ending a TLS connection waits for the server's close_notify. A live server sends
    // it within a round trip; a silent one would add the layer's default 5 s to every
    // time limit (the 5 s opening handshake reported Failed only after 10 s).
    struct transport_config : websocketpp::config::asio_tls_client::transport_config {
        static const long timeout_socket_shutdown = 100;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

using PlainEndpoint = websocketpp::client<PlainConfig>;
using TlsEndpoint = websocketpp::client<TlsConfig>;
using SslContextPtr = std::shared_ptr<boost::asio::ssl::context>;
using Tcp = boost::asio::ip::tcp;

void printLine(const std::string& text) { std::cout << text << std::endl; }

bool startsWithWss(const std::string& url) { return url.size() >= 6 && url.compare(0, 6, "wss://") == 0; }

// What the client's destructor calls off while the connection is still being made.
class Attempt {
public:
    virtual ~Attempt() = default;
    virtual void cancel() = 0;
};

// Name resolution and TCP connect of the client's one attempt. The layer would do
// both itself, but its handlers for them cannot be called off, and it opens the socket
// without close-on-exec: a program started meanwhile would inherit it. Here every
// socket is opened close-on-exec, and the attempt ends at once when the client is
// gone. The time limits and the way a failure ends the connection are the layer's.
template <class Endpoint>
class Dialer final : public Attempt, public std::enable_shared_from_this<Dialer<Endpoint>> {
public:
    using ConnectionPtr = typename Endpoint::connection_ptr;

    Dialer(boost::asio::io_context& io, std::shared_ptr<Endpoint> endpoint, ConnectionPtr connection)
        : endpoint_(std::move(endpoint)), connection_(std::move(connection)), resolver_(io), timer_(io) {}

    void start() {
        const auto uri = connection_->get_uri();
        arm(websocketpp::config::asio_client::transport_config::timeout_dns_resolve);
        auto self = this->shared_from_this();
        resolver_.async_resolve(uri->get_host(), uri->get_port_str(), Tcp::resolver::address_configured,
                                [self](const boost::system::error_code& ec, Tcp::resolver::results_type results) {
                                    self->resolved(ec, std::move(results));
                                });
    }

    // Ends the attempt without a word: nobody is left to tell. The pending steps
    // complete as aborted and release the connection and its endpoint.
    void cancel() override {
        if (finished_) return;
        finished_ = true;
        stop();
    }

private:
    Tcp::socket::lowest_layer_type& socket() { return connection_->get_raw_socket(); }

    void arm(long milliseconds) {
        timer_.expires_after(std::chrono::milliseconds(milliseconds));
        auto self = this->shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->timedOut();
        });
    }

    void stop() {
        resolver_.cancel();
        timer_.cancel();
        boost::system::error_code ignored;
        socket().close(ignored);
    }

    void timedOut() {
        if (finished_) return;
        finished_ = true;
        stop();
        fail(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
    }

    void resolved(const boost::system::error_code& ec, Tcp::resolver::results_type results) {
        if (finished_) return;
        if (ec) {
            failWith("asio async_resolve", ec);
            return;
        }
        results_ = std::move(results);
        next_ = results_.begin();
        arm(websocketpp::config::asio_client::transport_config::timeout_connect);
        tryNext();
    }

    void tryNext() {
        while (next_ != results_.end()) {
            const Tcp::endpoint peer = next_->endpoint();
            ++next_;
            const int fd = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd < 0) {
                lastError_ = boost::system::error_code(errno, boost::system::system_category());
                continue;
            }
            boost::system::error_code ec;
            socket().assign(peer.protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                lastError_ = ec;
                continue;
            }
            auto self = this->shared_from_this();
            socket().async_connect(peer, [self](const boost::system::error_code& e) { self->connected(e); });
            return;
        }
        if (!lastError_) lastError_ = boost::asio::error::host_not_found;  // an empty answer
        failWith("asio async_connect", lastError_);
    }

    void connected(const boost::system::error_code& ec) {
        if (finished_) return;
        // Aborted: the caller closed the socket (terminate), which ends the attempt.
        if (ec && ec != boost::asio::error::operation_aborted) {
            lastError_ = ec;
            boost::system::error_code ignored;
            socket().close(ignored);
            tryNext();
            return;
        }
        if (ec) {
            failWith("asio async_connect", ec);
            return;
        }
        finished_ = true;
        timer_.cancel();
        endpoint_->get_alog().write(websocketpp::log::alevel::connect, "Successful connection");
        // The TLS layer names the server (SNI) from the transport's copy of the URL.
        std::static_pointer_cast<typename Endpoint::transport_con_type>(connection_)->set_uri(connection_->get_uri());
        connection_->start();
    }

    void failWith(const char* step, const boost::system::error_code& ec) {
        finished_ = true;
        stop();
        std::ostringstream text;
        text << step << " error: " << ec << " (" << ec.message() << ")";
        endpoint_->get_elog().write(websocketpp::log::elevel::info, text.str());
        fail(websocketpp::transport::error::make_error_code(websocketpp::transport::error::pass_through));
    }

    // As the layer ends a connection that could not be made: its fail handler reports it.
    void fail(const websocketpp::lib::error_code& ec) {
        endpoint_->get_elog().write(websocketpp::log::elevel::rerror, "handle_connect error: " + ec.message());
        connection_->terminate(ec);
    }

    std::shared_ptr<Endpoint> endpoint_;
    ConnectionPtr connection_;
    Tcp::resolver resolver_;
    boost::asio::steady_timer timer_;
    Tcp::resolver::results_type results_;
    Tcp::resolver::results_type::const_iterator next_;
    boost::system::error_code lastError_;
    bool finished_ = false;
};

// TLS context of every wss:// connection: any protocol version OpenSSL allows, no
// SSL 3.0, and the server's certificate checked against the system's trusted
// certificates (plus an optional CA file) and the host name of the URL.
SslContextPtr makeTlsContext(const std::string& host) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23);
    try {
        ctx->set_options(static_cast<boost::asio::ssl::context::options>(0x82000850L));
    } catch (const std::exception& e) {
        printLine(std::string("Error in context pointer: ") + e.what());
    }
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (const char* caFile = std::getenv(WebsocketClient::CaFileVariable); caFile && *caFile) {
        ctx->load_verify_file(caFile, ec);
        if (ec) printLine(std::string("Error in context pointer: ") + ec.message());
    }
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    ctx->set_verify_callback(boost::asio::ssl::host_name_verification(host));
    return ctx;
}

}  // namespace

class WebsocketClient::Private : public std::enable_shared_from_this<WebsocketClient::Private> {
public:
    Private(boost::asio::io_context& io, const std::string& u)
        : isTls(startsWithWss(u)),
          ioContext(&io),
          url(u),
          pingTimer(io, boost::posix_time::seconds(5)),
          watchdogTimer(io, boost::posix_time::seconds(5)) {}

    ~Private() {
        WS_LOG_DEBUG("Private Destructor");
        // A connection may outlive this object inside pending io_context work (it keeps
        // its endpoint for that): an attempt still being made is called off, a
        // connection's socket is closed and its handlers are dropped.
        if (auto attempt = dialing.lock()) attempt->cancel();
        releaseConnection(plainConnection);
        releaseConnection(tlsConnection);
    }

    bool isTls;
    boost::asio::io_context* ioContext;
    std::string url;
    std::shared_ptr<PlainEndpoint> plainClient = std::make_shared<PlainEndpoint>();
    PlainEndpoint::connection_ptr plainConnection;
    std::shared_ptr<TlsEndpoint> tlsClient = std::make_shared<TlsEndpoint>();
    TlsEndpoint::connection_ptr tlsConnection;
    std::weak_ptr<Attempt> dialing;  // resolution and TCP connect while they last
    boost::signals2::signal<void(const WsClientAction&)> signal;
    boost::asio::deadline_timer pingTimer;
    boost::asio::deadline_timer watchdogTimer;
    std::chrono::steady_clock::time_point lastActivity{};
    std::int64_t messageTimeout = 60;
    bool stopped = false;
    int handleCount = 0;  // live WebsocketClient handles; the last one stops the timers

    template <class Endpoint, class Connection>
    void connectOn(const std::shared_ptr<Endpoint>& endpointPtr, Connection& connection);

    template <class Endpoint, class Connection>
    void sendOn(Endpoint& endpoint, Connection& connection, const std::string& payload, WsProtocol kind);

    template <class Endpoint, class Connection>
    void disconnectOn(Endpoint& endpoint, Connection& connection);

    void emit(WsClientAction action) { signal(action); }

    void on_open(websocketpp::connection_hdl hdl);
    void on_message(std::string&& payload);
    void on_pong();
    void on_close();
    void on_fail();
    void armPingTimer();
    void sendPing();
    void on_timer();
    void destroy();
    void stopTimers();

    template <class Connection>
    void releaseConnection(Connection& connection);
};

template <class Endpoint, class Connection>
void WebsocketClient::Private::connectOn(const std::shared_ptr<Endpoint>& endpointPtr, Connection& connection) {
    Endpoint& endpoint = *endpointPtr;
    if (isTls) WS_LOG_DEBUG("WebsocketClient-begin");
    endpoint.clear_access_channels(websocketpp::log::alevel::frame_header | websocketpp::log::alevel::frame_payload);

    std::weak_ptr<Private> weak = shared_from_this();
    endpoint.set_open_handler([weak](websocketpp::connection_hdl hdl) {
        if (auto self = weak.lock()) self->on_open(hdl);
    });
    endpoint.set_fail_handler([weak](websocketpp::connection_hdl) {
        if (auto self = weak.lock()) self->on_fail();
    });
    endpoint.set_message_handler([weak](websocketpp::connection_hdl, typename Endpoint::message_ptr msg) {
        // The layer is done with the message: its payload moves into the event.
        if (auto self = weak.lock()) self->on_message(std::move(msg->get_raw_payload()));
    });
    endpoint.set_close_handler([weak](websocketpp::connection_hdl) {
        if (auto self = weak.lock()) self->on_close();
    });
    endpoint.set_pong_handler([weak](websocketpp::connection_hdl, std::string) {
        if (auto self = weak.lock()) self->on_pong();
        return;
    });

    endpoint.set_open_handshake_timeout(5000);
    endpoint.set_close_handshake_timeout(5000);
    endpoint.set_pong_timeout(60000);
    endpoint.set_max_message_size(64000000);

    endpoint.init_asio(ioContext);  // throws "invalid state" the second time: single use

    if constexpr (std::is_same_v<Endpoint, TlsEndpoint>) {
        std::string host;
        try {
            host = websocketpp::uri(url).get_host();
        } catch (...) {
        }
        endpoint.set_tls_init_handler([host](websocketpp::connection_hdl) { return makeTlsContext(host); });
    }

    websocketpp::lib::error_code ec;
    connection = endpoint.get_connection(url, ec);
    if (isTls) WS_LOG_DEBUG("WebsocketClient-connect");
    if (!connection) {
        WS_LOG_ERROR("Could not create connection ", url);
        return;
    }
    connection->keptEndpoint = endpointPtr;
    auto dialer = std::make_shared<Dialer<Endpoint>>(*ioContext, endpointPtr, connection);
    dialing = dialer;
    dialer->start();
    if (isTls) WS_LOG_DEBUG("WebsocketClient-connect-finish");
}

template <class Endpoint, class Connection>
void WebsocketClient::Private::sendOn(Endpoint& endpoint, Connection& connection, const std::string& payload,
                                      WsProtocol kind) {
    if (!connection) return;
    try {
        endpoint.send(connection->get_handle(), payload,
                      kind == 0 ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary);
    } catch (...) {
        printLine("other exception");
    }
}

template <class Endpoint, class Connection>
void WebsocketClient::Private::disconnectOn(Endpoint& endpoint, Connection& connection) {
    if (!connection) return;
    try {
        endpoint.close(connection->get_handle(), websocketpp::close::status::normal, "destructor");
    } catch (const std::error_code& e) {
        printLine(e.message());
    } catch (const std::exception& e) {
        printLine(e.what());
    } catch (...) {
        printLine("other exception");
    }
}

void WebsocketClient::Private::on_open(websocketpp::connection_hdl) {
    WS_LOG_DEBUG("on_open");
    // The socket may be gone by now although the server's answer was read: closed by
    // terminate() while this handler was queued, or reset by the server. Such an open
    // ends as a failed handshake instead of throwing into the caller's run().
    boost::system::error_code localError, remoteError;
    auto addresses = [&](auto& socket) {
        const auto local = socket.local_endpoint(localError);
        const auto remote = socket.remote_endpoint(remoteError);
        return WsActionWebsocketConnected{local.address().to_string(), remote.address().to_string()};
    };
    WsActionWebsocketConnected connected =
        isTls ? addresses(tlsConnection->get_raw_socket()) : addresses(plainConnection->get_raw_socket());
    if (localError || remoteError) {
        on_fail();
        return;
    }
    emit(std::move(connected));
    lastActivity = std::chrono::steady_clock::now();
    armPingTimer();
    on_timer();
}

void WebsocketClient::Private::on_message(std::string&& payload) {
    emit(WsActionWebsocketMessageReceived{std::move(payload)});
    lastActivity = std::chrono::steady_clock::now();
    armPingTimer();
}

void WebsocketClient::Private::on_pong() {
    WS_LOG_DEBUG("on_pong");
    lastActivity = std::chrono::steady_clock::now();
}

void WebsocketClient::Private::on_close() {
    WS_LOG_DEBUG("on_close");
    emit(WsActionWebsocketClosed{});
    destroy();
}

void WebsocketClient::Private::on_fail() {
    WS_LOG_DEBUG("on_fail");
    emit(WsActionWebsocketFailed{});
    destroy();
}

void WebsocketClient::Private::armPingTimer() {
    if (stopped) return;
    pingTimer.expires_from_now(boost::posix_time::seconds(5));
    std::weak_ptr<Private> weak = shared_from_this();
    pingTimer.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        try {
            self->sendPing();
        } catch (...) {
            WS_LOG_DEBUG("PING");
        }
    });
}

void WebsocketClient::Private::sendPing() {
    if (stopped) return;
    try {
        if (isTls) {
            if (tlsConnection) tlsConnection->ping("foobar");
        } else if (plainConnection) {
            plainConnection->ping("foobar");
        }
        armPingTimer();
    } catch (const websocketpp::exception& e) {
        printLine("websocketpp::exception");
        printLine(e.what());
    } catch (const websocketpp::lib::error_code& e) {
        printLine("websocketpp::lib::error");
        printLine(e.message());
    } catch (...) {
        printLine("other exception");
    }
}

void WebsocketClient::Private::on_timer() {
    WS_LOG_DEBUG("on_timer");
    const auto silence = std::chrono::steady_clock::now() - lastActivity;
    if (std::chrono::nanoseconds(messageTimeout * 1000000000LL) < silence) {
        WS_LOG_DEBUG("message timeout");
        emit(WsActionWebsocketFailed{});
        destroy();
    }
    if (stopped) return;
    watchdogTimer.expires_from_now(boost::posix_time::seconds(5));
    std::weak_ptr<Private> weak = shared_from_this();
    watchdogTimer.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        try {
            self->on_timer();
        } catch (...) {
            WS_LOG_DEBUG("TIMER");
        }
    });
}

template <class Connection>
void WebsocketClient::Private::releaseConnection(Connection& connection) {
    if (!connection) return;
    boost::system::error_code ec;
    connection->get_raw_socket().close(ec);
    // The running handler (close, fail) lives inside the connection; replace the
    // handlers only once it has returned.
    boost::asio::post(*ioContext, [connection] {
        connection->set_open_handler(nullptr);
        connection->set_fail_handler(nullptr);
        connection->set_message_handler(nullptr);
        connection->set_close_handler(nullptr);
        connection->set_pong_handler(nullptr);
        if constexpr (std::is_same_v<Connection, TlsEndpoint::connection_ptr>) connection->set_tls_init_handler(nullptr);
    });
    connection.reset();
}

void WebsocketClient::Private::destroy() {
    WS_LOG_DEBUG("destroy");
    stopped = true;
    stopTimers();
    signal.disconnect_all_slots();
    releaseConnection(plainConnection);
    releaseConnection(tlsConnection);
}

void WebsocketClient::Private::stopTimers() {
    pingTimer.cancel();
    watchdogTimer.cancel();
}

WebsocketClient::WebsocketClient(boost::asio::io_context& ioContext, const std::string& url)
    : d(std::make_shared<Private>(ioContext, url)) {
    d->handleCount = 1;
    WS_LOG_DEBUG("WebsocketClient-constructor-end");
}

WebsocketClient::WebsocketClient(const WebsocketClient& other) : d(other.d) { ++d->handleCount; }

WebsocketClient& WebsocketClient::operator=(const WebsocketClient& other) {
    if (d != other.d) {
        ++other.d->handleCount;
        if (--d->handleCount == 0) d->stopTimers();
        d = other.d;
    }
    return *this;
}

WebsocketClient::~WebsocketClient() {
    WS_LOG_DEBUG("Desctructor");
    // Copies share the timers: only the last handle may stop them, or a temporary
    // copy would silently switch off dead-connection detection.
    if (--d->handleCount == 0) d->stopTimers();
    WS_LOG_DEBUG("Desctructor finish");
}

void WebsocketClient::connect() {
    try {
        if (d->isTls)
            d->connectOn(d->tlsClient, d->tlsConnection);
        else
            d->connectOn(d->plainClient, d->plainConnection);
    } catch (const std::exception& e) {
        printLine(e.what());
    } catch (const std::error_code& e) {
        printLine(e.message());
    } catch (...) {
        printLine("other exception");
    }
}

void WebsocketClient::send(const std::string& payload, WsProtocol kind) {
    if (d->isTls)
        d->sendOn(*d->tlsClient, d->tlsConnection, payload, kind);
    else
        d->sendOn(*d->plainClient, d->plainConnection, payload, kind);
}

void WebsocketClient::disconnect() {
    WS_LOG_DEBUG("disconnect");
    if (d->isTls)
        d->disconnectOn(*d->tlsClient, d->tlsConnection);
    else
        d->disconnectOn(*d->plainClient, d->plainConnection);
}

void WebsocketClient::terminate() {
    if (d->isTls || !d->plainConnection) return;
    d->plainConnection->get_raw_socket().close();
}

boost::signals2::connection WebsocketClient::observe(const WsClientObserver& observer) {
    return d->signal.connect(observer);
}

bool WebsocketClient::isConnected() const { return d->plainConnection || d->tlsConnection; }

void WebsocketClient::setMessageTimeout(std::chrono::seconds timeout) {
    std::weak_ptr<Private> weak = d;
    boost::asio::post(*d->ioContext, [weak, timeout] {
        if (auto self = weak.lock()) self->messageTimeout = timeout.count();
    });
}

}  // namespace lumeko::devices
