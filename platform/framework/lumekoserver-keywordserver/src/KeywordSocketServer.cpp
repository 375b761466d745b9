// Keyword server sockets: websocketpp over Asio on one thread; this file includes websocketpp
// and builds as C++17. Accepting (close-on-exec, back-off when out of descriptors) is the
// WebSocket library's; the request is looked at before websocketpp reads it.
#include "KeywordSocketServer.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <lumeko/common/log/Logger.h>

#include "PeerProgress.h"
#include "UpgradeRequest.h"
#include "lumeko/ws_accept.h"

namespace lumeko::server::detail {

namespace {

using Clock = std::chrono::steady_clock;
using Acceptor = boost::asio::ip::tcp::acceptor;
using PeerFate = KeywordSocketServer::PeerFate;
namespace ws = lumeko::devices::detail;

// What the server keeps on each connection (one member, so no name meets the connection's own).
struct PeerState {
    std::uint64_t id = 0;  // 0 until the connection is open and admitted
    std::size_t pendingBytes = 0;
    bool heldBack = false;  // it met a full backlog: not read on until the backlogs it met drain
    // The peers over the limit when it was held, each with the time it went over: it waits for
    // that spell of theirs only, which ends within the limit's time.
    std::vector<std::pair<std::uint64_t, Clock::time_point>> heldBehind;
    bool paused = false;    // websocketpp does not read it
    bool overBacklog = false;
    Clock::time_point overSince;  // when its backlog went over the limit
    // Its backlog: the bytes written to it (from the connection's start) less those it has
    // acknowledged. websocketpp takes everything queued into one write, so its own count
    // leaves out what that write has not yet handed to the system.
    bool tcpCounts = false;  // else websocketpp's count
    std::uint64_t written = 0;
    std::uint64_t acked = 0;  // when last asked
    // Once its sending has ended: the most it had acknowledged, and when that was first seen.
    bool endNoted = false;
    std::uint64_t takenMark = 0;
    Clock::time_point takenAt;
    // Shared with the tickets of its messages, which the task queue looks at.
    std::shared_ptr<std::atomic<PeerFate>> fate;
};

// A peer's fate is settled once: the first of its own close and a drop counts.
void settle(PeerState& state, PeerFate fate) {
    if (!state.fate) return;
    auto open = PeerFate::Open;
    state.fate->compare_exchange_strong(open, fate);
}

struct PeerBase {
    PeerState keyword;
};

struct TransportConfig : websocketpp::config::asio::transport_config {
    static bool const enable_multithreading = false;
};

// The connection's TCP state as the system has it, 0 when it cannot tell.
int tcpState(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : 0;
}

// True once the system has ended the TCP connection (the peer reset it): nothing more can come,
// but what had come before is still there to be read.
bool connectionEnded(int fd) { return tcpState(fd) == TCP_CLOSE; }

// True once the peer has ended its sending: its FIN has come (it shut down its side, or closed),
// or it reset the connection. As after a reset, what had come before is still there to be read.
bool sendingEnded(int fd) {
    switch (tcpState(fd)) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
        return true;
    default:
        return false;
    }
}

// websocketpp's Asio connection, with three changes:
// - a write that fails because the peer reset the connection is held rather than ending the
//   connection at once: websocketpp would let go the frames that had reached this system before
//   the reset and are not read yet (a peer's reading waits while its messages cost too much).
//   Reading goes on meanwhile, to the end of what came; the server ends the held write once the
//   connection has ended;
// - once the connection is the server's (holdEnd), the end of the peer's sending is held too:
//   websocketpp would end the connection at once, cutting what is being written to a peer that
//   still reads. The server is told (the hook), also after each write while it is held, and lets
//   the end go on once nothing is left to write;
// - the bytes of the upgrade request, read by the server before websocketpp reads (early()), are
//   what websocketpp's first reads take.
class PeerTransport : public websocketpp::transport::asio::connection<TransportConfig> {
    using Base = websocketpp::transport::asio::connection<TransportConfig>;

public:
    using Base::Base;
    // The peer has reset the connection, or ended its sending: nothing more is written to it.
    bool peerGone() const { return gone_; }
    // The peer has reset the connection (a write to it failed so).
    bool peerReset() const { return reset_; }
    // A reset or the end of the peer's sending while nothing is being written to the peer, nor
    // read, shows only in the connection's state: asks the system. True when the peer has gone.
    bool askGone() {
        if (!gone_) gone_ = sendingEnded(get_raw_socket().native_handle());
        return gone_;
    }
    // Ends the held write with its failure, after the caller's step (websocketpp's handler
    // refers to the connection without keeping it).
    void releaseWrite() {
        if (!heldWrite_) return;
        Base::dispatch([self = get_shared(), handler = std::exchange(heldWrite_, {}), ec = heldError_] { handler(ec); });
    }
    // From now on the end of the peer's sending is held, and the hook runs (on the connection's
    // thread) when it comes and after each write while it is held.
    void holdEnd(std::function<void()> hook) { endHook_ = std::move(hook); }
    // The peer's sending has ended and websocketpp has not been told yet.
    bool endHeld() const { return static_cast<bool>(heldRead_); }
    bool writing() const { return writing_; }
    // Lets websocketpp see the end of the peer's sending, after the caller's step.
    void releaseRead() {
        if (!heldRead_) return;
        Base::dispatch([self = get_shared(), handler = std::exchange(heldRead_, {}), ec = heldReadError_] {
            handler(ec, 0);
        });
    }
    // Read before websocketpp reads; its first reads take these bytes.
    std::string& early() { return early_; }

protected:
    using Base::async_read_at_least;
    void async_read_at_least(std::size_t bytes, char* buffer, std::size_t length,
                             websocketpp::transport::read_handler handler) {
        if (!early_.empty() && early_.size() >= bytes) {
            const std::size_t taken = std::min(length, early_.size());
            std::memcpy(buffer, early_.data(), taken);
            early_.erase(0, taken);
            Base::dispatch([self = get_shared(), handler = std::move(handler), taken] { handler({}, taken); });
            return;
        }
        // The connection is kept alive by the base's handler until this one has run.
        Base::async_read_at_least(bytes, buffer, length,
                                  [this, handler = std::move(handler)](const websocketpp::lib::error_code& ec,
                                                                       std::size_t got) {
            if (ec == websocketpp::transport::error::eof && endHook_ && !heldRead_) {
                heldRead_ = handler;
                heldReadError_ = ec;
                gone_ = true;
                return tellEnd();
            }
            handler(ec, got);
        });
    }
    using Base::async_write;
    void async_write(const std::vector<websocketpp::transport::buffer>& buffers,
                     websocketpp::transport::write_handler handler) {
        writing_ = true;
        Base::async_write(buffers, [this, handler = std::move(handler)](const websocketpp::lib::error_code& ec) {
            writing_ = false;
            if (ec && !heldWrite_ && connectionEnded(get_raw_socket().native_handle())) {
                heldWrite_ = handler;
                heldError_ = ec;
                gone_ = true;
                reset_ = true;
                if (heldRead_) tellEnd();
                return;
            }
            handler(ec);
            if (heldRead_) tellEnd();
        });
    }

private:
    // After the step that websocketpp may have posted: the next write has started by then.
    void tellEnd() {
        Base::dispatch([self = get_shared(), this] {
            if (heldRead_ && endHook_) endHook_();
        });
    }

    websocketpp::transport::write_handler heldWrite_;
    websocketpp::lib::error_code heldError_;
    websocketpp::transport::read_handler heldRead_;
    websocketpp::lib::error_code heldReadError_;
    std::function<void()> endHook_;
    std::string early_;
    bool gone_ = false;
    bool reset_ = false;
    bool writing_ = false;
};

// websocketpp's Asio transport with the connection above.
struct Transport : websocketpp::transport::asio::endpoint<TransportConfig> {
    using transport_con_type = PeerTransport;
};

// websocketpp's plain Asio server for an io_context run by one thread (no strands).
struct Config : websocketpp::config::asio {
    using type = Config;
    using request_type = UpgradeRequest;
    using connection_base = PeerBase;
    using transport_config = TransportConfig;
    using transport_type = Transport;
};

using Endpoint = websocketpp::server<Config>;
using Connection = Endpoint::connection_ptr;
using Message = Config::message_type;

constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// websocketpp reads every version it lists but 0, whose client sends bytes behind its request
// (refused before the answer).
bool versionTaken(int version) {
    const auto& versions = websocketpp::versions_supported;
    return version != 0 && std::find(versions.begin(), versions.end(), version) != versions.end();
}

// The answer to an upgrade request for a version the server does not take: 400 with the versions
// it takes.
std::string versionAnswer() {
    std::string versions;
    for (const int version : websocketpp::versions_supported)
        if (versionTaken(version)) versions += (versions.empty() ? "" : ",") + std::to_string(version);
    return "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: " + versions +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Ends the connection with a reset, so the system lets go what is still to be sent to the peer.
// Closed here: Asio turns off a linger it set itself when it closes the socket on destruction.
void resetConnection(const Connection& connection) {
    boost::system::error_code ignored;
    auto& socket = connection->get_raw_socket();
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// A peer closed for the connection limit that does not answer the close is cut off then.
constexpr std::chrono::milliseconds kRefusedCloseTime(2000);
constexpr std::chrono::milliseconds kSweepInterval(250);
// Bytes a second a peer that has ended its sending must take of what is still to be sent to it.
constexpr std::uint64_t kLeastEndingRate = 256;
constexpr std::chrono::milliseconds kHeldBackInterval(10);
constexpr std::chrono::seconds kLogInterval(10);

template <class... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->warn(format, std::forward<Args>(args)...);
}

// An event as a server frame (unmasked), prepared once and shared by every peer it goes to.
Message::ptr serverFrame(std::string text) {
    auto message = std::make_shared<Message>(Message::con_msg_man_ptr(), websocketpp::frame::opcode::text);
    const std::size_t size = text.size();
    message->get_raw_payload() = std::move(text);
    const websocketpp::frame::basic_header header(websocketpp::frame::opcode::text, size, true, false, false);
    message->set_header(websocketpp::frame::prepare_header(header, websocketpp::frame::extended_header(size)));
    message->set_prepared(true);
    return message;
}

}  // namespace

struct KeywordSocketServer::Private : std::enable_shared_from_this<KeywordSocketServer::Private> {
    KeywordSocketLimits limits;
    MessageHandler handOn;  // the message handler of the interface
    OriginCheck originAllowed;
    boost::asio::io_context io;
    Endpoint endpoint;
    std::shared_ptr<Acceptor> acceptor;
    boost::asio::steady_timer acceptPause{io};
    boost::asio::steady_timer sweep{io};
    boost::asio::steady_timer heldBackCheck{io};
    bool heldBackArmed = false;
    bool acceptFailing = false;
    Clock::time_point starvedLogAt;
    std::thread thread;
    mutable std::mutex mutex;  // port and running, read from other threads
    int boundPort = 0;
    bool running = false;
    bool stopping = false;  // on the sockets' thread: nothing new is taken

    // Accepted, handshake not finished, oldest first.
    struct Handshake {
        Connection connection;
        Clock::time_point since;
    };
    std::list<Handshake> handshakes;
    std::map<std::uint64_t, Connection> peers;  // open and admitted
    std::list<std::uint64_t> held;               // the peers held back, in the order they were held
    // Ended with something still to be sent to a peer that may read it. Each is closed once its
    // peer has taken everything, or, its FIN not come, has stopped taking while under the backlog
    // limit; and reset once it has been over the limit for the limit's time, after its FIN once it
    // has taken less than kLeastEndingRate over the ending time, or at once when the peer resets it.
    std::list<Connection> ending;
    std::uint64_t nextId = 1;

    void setUp(bool loopbackOnly, std::uint16_t port);
    void acceptNext();
    void acceptOne();
    void dropOldestHandshake();
    void forget(const Connection& connection);
    void readRequest(const Connection& connection);
    void waitForRequest(const Connection& connection);
    void refuse(const Connection& connection, const std::string& answer, const char* why);
    void onOpen(const websocketpp::connection_hdl& hdl);
    void onEnd(const websocketpp::connection_hdl& hdl);
    void onSendingEnded(const Connection& connection);
    bool waitedTooLong(const Connection& connection, std::uint64_t bytes, bool finished, Clock::time_point now);
    bool stalled(const PeerState& state, Clock::time_point now) const;
    void onMessage(const websocketpp::connection_hdl& hdl, const Endpoint::message_ptr& message);
    void deliver(Ticket ticket, std::vector<std::string> replies, std::vector<std::string> changes);
    void resumeIfDue(const Connection& connection);
    void send(const Connection& connection, const Message::ptr& frame);
    std::uint64_t backlog(const Connection& connection, bool ask);
    void holdBack(const Connection& connection);
    bool stillBehind(const PeerState& state) const;
    void noteClosing(const Connection& connection);
    bool noteBacklog(const Connection& connection, Clock::time_point now, std::vector<Connection>& overdue);
    bool checkBacklogs();
    void drop(const Connection& connection);
    void armHeldBackCheck();
    void checkHeldBack();
    // Runs the step after the delay unless the timer is cancelled (or the server is gone).
    void runAfter(boost::asio::steady_timer& timer, std::chrono::milliseconds delay, void (Private::*step)());
    void sweepPeers();
    void settleEnding(Clock::time_point now);
    void shutDown();
};

void KeywordSocketServer::Private::setUp(bool loopbackOnly, std::uint16_t port) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.init_asio(&io);
    std::weak_ptr<Private> weak = shared_from_this();
    endpoint.set_validate_handler([weak](websocketpp::connection_hdl hdl) {
        auto self = weak.lock();
        if (!self) return false;
        auto connection = self->endpoint.get_con_from_hdl(hdl);
        if (self->originAllowed && !self->originAllowed(connection->get_request_header("Origin"))) {
            connection->set_status(websocketpp::http::status_code::forbidden);
            return false;
        }
        return true;
    });
    endpoint.set_open_handler([weak](websocketpp::connection_hdl hdl) {
        if (auto self = weak.lock()) self->onOpen(hdl);
    });
    endpoint.set_close_handler([weak](websocketpp::connection_hdl hdl) {
        if (auto self = weak.lock()) self->onEnd(hdl);
    });
    endpoint.set_fail_handler([weak](websocketpp::connection_hdl hdl) {
        if (auto self = weak.lock()) self->onEnd(hdl);
    });
    endpoint.set_message_handler([weak](websocketpp::connection_hdl hdl, Endpoint::message_ptr message) {
        if (auto self = weak.lock()) self->onMessage(hdl, message);
    });
    // websocketpp answers a ping itself: the pong counts as written.
    endpoint.set_ping_handler([weak](websocketpp::connection_hdl hdl, std::string payload) {
        websocketpp::lib::error_code ec;
        if (auto self = weak.lock()) {
            auto connection = self->endpoint.get_con_from_hdl(hdl, ec);
            if (!ec) connection->keyword.written += 2 + payload.size();
        }
        return true;
    });
    const auto protocol = boost::asio::ip::tcp::v4();
    endpoint.set_tcp_pre_bind_handler([weak, protocol](const std::shared_ptr<Acceptor>& listening) {
        if (const auto ec = ws::reopenCloseOnExec(*listening, protocol)) return ec;
        if (auto self = weak.lock()) self->acceptor = listening;
        return websocketpp::lib::error_code();
    });
    endpoint.set_open_handshake_timeout(limits.handshakeTimeout.count());
    endpoint.set_close_handshake_timeout(kRefusedCloseTime.count());
    endpoint.set_max_message_size(limits.maxMessageBytes);
    // An upgrade request has no body.
    endpoint.set_max_http_body_size(0);
    endpoint.set_reuse_addr(true);
    const auto address = loopbackOnly ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                      : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    websocketpp::lib::error_code ec;
    endpoint.listen(boost::asio::ip::tcp::endpoint(address, port), ec);
    if (ec || !acceptor) throw std::runtime_error("cannot listen: " + (ec ? ec.message() : std::string("no socket")));
    boost::system::error_code local;
    const auto bound = acceptor->local_endpoint(local);
    if (local) throw std::runtime_error("cannot listen: " + local.message());
    acceptor->non_blocking(true);
    {
        std::lock_guard lock(mutex);
        boundPort = bound.port();
    }
    acceptNext();
    runAfter(sweep, kSweepInterval, &Private::sweepPeers);
}

void KeywordSocketServer::Private::acceptNext() {
    if (stopping || !acceptor || !acceptor->is_open()) return;
    std::weak_ptr<Private> weak = shared_from_this();
    acceptor->async_wait(Acceptor::wait_read, [weak](const boost::system::error_code& ec) {
        if (ec) return;  // the listening socket was closed
        if (auto self = weak.lock()) self->acceptOne();
    });
}

// Out of descriptors, the oldest unfinished handshake makes room; without one, accepting
// pauses (the client waits in the listen queue).
void KeywordSocketServer::Private::acceptOne() {
    if (stopping) return;
    const int fd = ws::acceptCloseOnExec(*acceptor);
    if (fd < 0) {
        const int error = errno;
        if (ws::transientAcceptError(error)) return acceptNext();
        if ((error == EMFILE || error == ENFILE) && !handshakes.empty()) {
            const auto now = Clock::now();
            if (now - starvedLogAt >= kLogInterval) {
                logWarn("keyword WebSocket server: out of descriptors, dropping the oldest unfinished handshake");
                starvedLogAt = now;
            }
            dropOldestHandshake();
            return acceptNext();
        }
        if (!acceptFailing) logWarn("keyword WebSocket server: accepting failed ({}), pausing", std::strerror(error));
        acceptFailing = true;
        return runAfter(acceptPause, ws::acceptPauseAfterFailure, &Private::acceptNext);
    }
    acceptFailing = false;
    Connection connection;
    boost::system::error_code ec;
    try {
        connection = endpoint.get_connection();
        if (connection) connection->get_raw_socket().assign(boost::asio::ip::tcp::v4(), fd, ec);
    } catch (const std::bad_alloc&) {
        ec = boost::asio::error::no_memory;
    }
    if (!connection || ec) {
        ::close(fd);
        return acceptNext();
    }
    if (limits.maxPendingHandshakes > 0 && handshakes.size() >= limits.maxPendingHandshakes) dropOldestHandshake();
    handshakes.push_back({connection, Clock::now()});
    readRequest(connection);
    acceptNext();
}

void KeywordSocketServer::Private::dropOldestHandshake() {
    Handshake oldest = std::move(handshakes.front());
    handshakes.pop_front();
    boost::system::error_code ignored;
    // Closed at once, so its descriptor is free now; websocketpp ends a started one by itself.
    oldest.connection->get_raw_socket().close(ignored);
}

void KeywordSocketServer::Private::forget(const Connection& connection) {
    handshakes.remove_if([&](const Handshake& h) { return h.connection == connection; });
}

// Looks at the request again once more of it has come: what had come has been read, so the
// socket is readable only with something new (or its end).
void KeywordSocketServer::Private::waitForRequest(const Connection& connection) {
    std::weak_ptr<Private> weak = shared_from_this();
    std::weak_ptr<Endpoint::connection_type> weakConnection = connection;
    connection->get_raw_socket().async_wait(boost::asio::ip::tcp::socket::wait_read,
                                            [weak, weakConnection](const boost::system::error_code& ec) {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (!self || !c || self->stopping) return;
        if (ec) return self->forget(c);  // closed meanwhile (time-out, room for another)
        self->readRequest(c);
    });
}

// The request is read into the connection's own buffer, all that has come each time, and handed
// to websocketpp only once it is complete with nothing behind it: bytes sent before the answer
// would otherwise be taken as frames of the new connection. Left in the socket, a request that
// came in many small pieces could keep it readable with nothing new.
void KeywordSocketServer::Private::readRequest(const Connection& connection) {
    auto& socket = connection->get_raw_socket();
    std::string& head = connection->early();
    // A few bytes more than the longest request tell a longer one, or bytes behind it.
    const std::size_t most = limits.maxRequestBytes + 5;
    const std::size_t had = head.size();
    bool ended = false;
    while (head.size() < most) {
        char buffer[4096];
        const ssize_t got = ::recv(socket.native_handle(), buffer, std::min(sizeof buffer, most - head.size()),
                                   MSG_DONTWAIT);
        if (got > 0) {
            head.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;  // the peer ended its sending, or the connection failed
        break;
    }
    constexpr char kTooLong[] = "too long, or data sent before the answer";
    // Where an empty line may begin that was not there before.
    const std::size_t from = had < 3 ? 0 : had - 3;
    const auto end = head.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        if (head.size() > limits.maxRequestBytes) return refuse(connection, kBadRequest, kTooLong);
        // A head whose lines end in a bare line feed has ended at its empty line: it is answered
        // rather than left to the time-out.
        if (head.find("\n\n", from) != std::string::npos || head.find("\n\r\n", from) != std::string::npos)
            return refuse(connection, kBadRequest, "lines not ended by CR LF");
        if (ended) {  // it can never be whole
            boost::system::error_code ignored;
            socket.close(ignored);
            return forget(connection);
        }
        return waitForRequest(connection);  // more is to come
    }
    if (end + 4 > limits.maxRequestBytes) return refuse(connection, kBadRequest, kTooLong);
    // Looked at before the bytes behind the head: version 0's client sends 8 of them.
    if (const auto version = upgradeVersion(head); version && !versionTaken(*version))
        return refuse(connection, versionAnswer(), "a WebSocket version it does not take");
    if (head.size() > end + 4) return refuse(connection, kBadRequest, kTooLong);
    connection->start();  // websocketpp reads the request from the buffer and answers it
}

void KeywordSocketServer::Private::refuse(const Connection& connection, const std::string& answer, const char* why) {
    logWarn("keyword WebSocket server: refused an upgrade request: {}", why);
    auto& socket = connection->get_raw_socket();
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(boost::asio::buffer(answer), ignored);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    forget(connection);
}

void KeywordSocketServer::Private::onOpen(const websocketpp::connection_hdl& hdl) {
    auto connection = endpoint.get_con_from_hdl(hdl);
    forget(connection);
    if (stopping) return;
    if (limits.maxPeers > 0 && peers.size() >= limits.maxPeers) {
        websocketpp::lib::error_code ec;
        connection->close(websocketpp::close::status::policy_violation, "too many connections", ec);
        return;
    }
    auto& state = connection->keyword;
    state.id = nextId++;
    state.fate = std::make_shared<std::atomic<PeerFate>>(PeerFate::Open);
    // The answer to the upgrade request has been handed to the system.
    const int fd = connection->get_raw_socket().native_handle();
    const auto written = bytesWritten(fd);
    const auto acked = bytesAcked(fd);
    if (written && acked) {
        state.tcpCounts = true;
        state.written = *written;
        state.acked = *acked;
    }
    std::weak_ptr<Private> weak = shared_from_this();
    std::weak_ptr<Endpoint::connection_type> weakConnection = connection;
    connection->holdEnd([weak, weakConnection] {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (self && c) self->onSendingEnded(c);
    });
    peers.emplace(state.id, connection);
}

void KeywordSocketServer::Private::onEnd(const websocketpp::connection_hdl& hdl) {
    websocketpp::lib::error_code ec;
    auto connection = endpoint.get_con_from_hdl(hdl, ec);
    if (ec) return;
    forget(connection);
    settle(connection->keyword, PeerFate::Closed);
    connection->releaseWrite();
    connection->releaseRead();
    if (connection->keyword.id != 0) {
        // A connection that ends with something still to be sent to a peer that may read it is
        // kept while the peer takes it, so that what the system holds for a peer that does not
        // read is bounded in time, and a FIN that comes just after a close frame is still seen;
        // one the peer has reset goes at once.
        const int fd = connection->get_raw_socket().native_handle();
        const std::uint64_t bytes = backlog(connection, true);
        const bool finished = connection->peerGone() || sendingEnded(fd);
        if (connection->peerReset() || connectionEnded(fd)) {
            resetConnection(connection);
        } else if (bytes > 0) {
            waitedTooLong(connection, bytes, finished, Clock::now());  // notes where it stands
            ending.push_back(connection);
        }
        peers.erase(connection->keyword.id);
        held.remove(connection->keyword.id);
    }
    // A peer that held the others back has gone.
    if (!peers.empty()) armHeldBackCheck();
}

// Its FIN has been read: like a close frame, it asks for nothing more (its questions not yet
// started need no answer, its changes are still made), and nothing more is sent to it; once
// what was queued for it by then has been written, websocketpp sees the end. After a reset
// nothing more can be written: at once.
void KeywordSocketServer::Private::onSendingEnded(const Connection& connection) {
    settle(connection->keyword, PeerFate::Closed);
    const bool reset = connection->peerReset() || connectionEnded(connection->get_raw_socket().native_handle());
    if (!reset && (connection->writing() || connection->get_buffered_amount() > 0)) return;
    connection->releaseRead();
}

// Notes where a connection whose peer has ended its sending (finished), or that has ended,
// stands: whether it is over the limit and since when, and when its peer last took something.
// True once it has waited too long: past the hard limit, over the limit for the limit's time, or,
// finished, having taken less than kLeastEndingRate over the ending time.
bool KeywordSocketServer::Private::waitedTooLong(const Connection& connection, std::uint64_t bytes, bool finished,
                                                 Clock::time_point now) {
    auto& state = connection->keyword;
    const bool over = bytes > limits.maxPeerBacklog;
    if (over && !state.overBacklog) state.overSince = now;
    state.overBacklog = over;
    // A trickle is no progress: the peer has to take at least kLeastEndingRate over the ending time.
    const std::uint64_t least = kLeastEndingRate * static_cast<std::uint64_t>(limits.endingTime.count()) / 1000;
    if (!state.endNoted || state.acked >= state.takenMark + std::max<std::uint64_t>(least, 1)) {
        state.endNoted = true;
        state.takenMark = state.acked;
        state.takenAt = now;
    }
    if (bytes > limits.hardPeerBacklog || (over && now - state.overSince >= limits.backlogTime)) return true;
    return finished && bytes > 0 && stalled(state, now);
}

// It has taken less than kLeastEndingRate over the ending time (as last noted by waitedTooLong).
bool KeywordSocketServer::Private::stalled(const PeerState& state, Clock::time_point now) const {
    return state.tcpCounts && now - state.takenAt >= limits.endingTime;
}

void KeywordSocketServer::Private::onMessage(const websocketpp::connection_hdl& hdl,
                                             const Endpoint::message_ptr& message) {
    if (message->get_opcode() != websocketpp::frame::opcode::text) return;
    websocketpp::lib::error_code ec;
    auto connection = endpoint.get_con_from_hdl(hdl, ec);
    if (ec || connection->keyword.id == 0 || stopping) return;
    auto& state = connection->keyword;
    std::string& payload = message->get_raw_payload();
    const Ticket ticket{state.id, payload.size() + kPendingEntryOverhead, state.fate};
    state.pendingBytes += ticket.cost;
    // Paused here only, inside websocketpp's read handler, and at once (pause_reading() would
    // only post it, and the handler would start one more read meanwhile): the handler then
    // starts no further read, so the resume later starts exactly one.
    if (!state.paused && (state.pendingBytes > limits.maxPendingBytes || state.heldBack)) {
        state.paused = true;
        connection->handle_pause_reading();
    }
    handOn(std::move(payload), ticket);
}

void KeywordSocketServer::Private::resumeIfDue(const Connection& connection) {
    auto& state = connection->keyword;
    if (!state.paused || state.pendingBytes > limits.maxPendingBytes || state.heldBack) return;
    if (connection->get_state() != websocketpp::session::state::open) return;
    state.paused = false;
    connection->resume_reading();
}

void KeywordSocketServer::Private::send(const Connection& connection, const Message::ptr& frame) {
    auto& state = connection->keyword;
    if (connection->peerGone()) return;
    // The backlog is noted also just before each write: a peer that takes nearly all it was sent
    // and at once asks for more is under the limit only for moments, and its spell over the
    // limit ends there.
    if (state.overBacklog && backlog(connection, true) <= limits.maxPeerBacklog) state.overBacklog = false;
    if (!connection->send(frame)) state.written += frame->get_header().size() + frame->get_payload().size();
}

// ask: the system is asked what the peer has acknowledged, else the last answer counts (the
// backlog is then no smaller than it is).
std::uint64_t KeywordSocketServer::Private::backlog(const Connection& connection, bool ask) {
    auto& state = connection->keyword;
    if (!state.tcpCounts) return connection->get_buffered_amount();
    if (ask)
        if (const auto acked = bytesAcked(connection->get_raw_socket().native_handle()))
            state.acked = std::max(state.acked, *acked);
    return state.written > state.acked ? state.written - state.acked : 0;
}

void KeywordSocketServer::Private::holdBack(const Connection& connection) {
    auto& state = connection->keyword;
    if (state.heldBack) return;
    state.heldBack = true;
    state.heldBehind.clear();
    for (const auto& [id, peer] : peers)
        if (peer->keyword.overBacklog && !peer->peerGone()) state.heldBehind.emplace_back(id, peer->keyword.overSince);
    held.push_back(state.id);
    armHeldBackCheck();
}

// True while one of the peers it was held behind is still in the spell over the limit that it
// met (the backlogs as last noted).
bool KeywordSocketServer::Private::stillBehind(const PeerState& state) const {
    return std::any_of(state.heldBehind.begin(), state.heldBehind.end(), [this](const auto& behind) {
        const auto it = peers.find(behind.first);
        return it != peers.end() && it->second->keyword.overBacklog && !it->second->peerGone() &&
               it->second->keyword.overSince == behind.second;
    });
}

// A peer that has closed, is closing, or has gone (reset the connection, or ended its sending
// while held) is sent nothing more: its questions need no answer.
void KeywordSocketServer::Private::noteClosing(const Connection& connection) {
    if (connection->get_state() != websocketpp::session::state::open || connection->peerGone())
        settle(connection->keyword, PeerFate::Closed);
}

// Notes whether the peer's backlog is over the limit, and since when; true when it is. A peer
// past the hard limit, or over the limit for the limit's time, is added to overdue.
bool KeywordSocketServer::Private::noteBacklog(const Connection& connection, Clock::time_point now,
                                               std::vector<Connection>& overdue) {
    auto& state = connection->keyword;
    std::uint64_t bytes = backlog(connection, false);
    if (bytes > limits.maxPeerBacklog || connection->peerGone()) bytes = backlog(connection, true);
    // A peer over the limit is held, so not read, and once what it was sent is all in the
    // system nothing is written to it either: its reset, or the end of its sending (a close
    // frame and its FIN, or the FIN alone), is seen here, by asking.
    if (connection->peerGone() || (bytes > limits.maxPeerBacklog && connection->askGone())) {
        // Nothing waits for it any more: the rest of what it sent is read, as from a peer that
        // closed by itself, and it holds no one back. Once all it sent has been read (its end
        // is held), what is being written to it may wait only so long, unless the system has
        // ended the connection and holds nothing for it.
        settle(state, PeerFate::Closed);
        if (connection->endHeld() && !connectionEnded(connection->get_raw_socket().native_handle())) {
            if (waitedTooLong(connection, bytes, true, now)) overdue.push_back(connection);
        } else {
            state.overBacklog = false;
        }
        return false;
    }
    const bool over = bytes > limits.maxPeerBacklog;
    if (over && !state.overBacklog) state.overSince = now;
    state.overBacklog = over;
    if (bytes > limits.hardPeerBacklog || (over && now - state.overSince >= limits.backlogTime)) {
        overdue.push_back(connection);
    }
    return over;
}

// Drops the peers that have been over the limit too long (or past the hard one); true when a
// backlog is still over the limit.
bool KeywordSocketServer::Private::checkBacklogs() {
    const auto now = Clock::now();
    std::vector<Connection> overdue;
    bool anyOver = false;
    for (const auto& [id, connection] : peers) anyOver = noteBacklog(connection, now, overdue) || anyOver;
    for (const auto& connection : overdue) drop(connection);
    if (overdue.empty()) return anyOver;
    return std::any_of(peers.begin(), peers.end(),
                       [](const auto& peer) { return peer.second->keyword.overBacklog && !peer.second->peerGone(); });
}

// Whatever it is sent it takes too slowly, or not at all: it goes, at once (no close
// handshake, nothing more is written to it).
void KeywordSocketServer::Private::drop(const Connection& connection) {
    auto& state = connection->keyword;
    if (state.id == 0) return;
    // One that has ended its sending and reads nothing has gone by itself: no warning.
    if (!connection->peerGone()) {
        if (backlog(connection, false) > limits.hardPeerBacklog)
            logWarn("keyword WebSocket peer dropped: more than {} bytes waiting to be sent to it",
                    limits.hardPeerBacklog);
        else
            logWarn("keyword WebSocket peer dropped: more than {} bytes waiting to be sent to it for {} ms",
                    limits.maxPeerBacklog, limits.backlogTime.count());
    }
    settle(state, PeerFate::Dropped);
    peers.erase(state.id);
    held.remove(state.id);
    state.id = 0;
    resetConnection(connection);
    armHeldBackCheck();
}

void KeywordSocketServer::Private::deliver(Ticket ticket, std::vector<std::string> replies,
                                           std::vector<std::string> changes) {
    Connection from;
    if (ticket.peer != 0) {
        auto it = peers.find(ticket.peer);
        if (it != peers.end()) from = it->second;
    }
    if (from) {
        noteClosing(from);
        for (auto& reply : replies) send(from, serverFrame(std::move(reply)));
    }
    for (auto& change : changes) {
        const auto frame = serverFrame(std::move(change));
        for (const auto& [id, connection] : peers) send(connection, frame);
    }
    // What was sent is counted now: the hard limit holds at once, and the time over the limit
    // runs from here.
    bool anyOver = false;
    if (!changes.empty()) {
        anyOver = checkBacklogs();
    } else if (from) {
        std::vector<Connection> overdue;
        noteBacklog(from, Clock::now(), overdue);
        for (const auto& connection : overdue) drop(connection);
    }
    if (!from || from->keyword.id == 0) return;
    auto& state = from->keyword;
    state.pendingBytes -= std::min(ticket.cost, state.pendingBytes);
    // It asks for more than it reads, or its changes meet a peer that cannot take them yet.
    if (state.overBacklog || (!changes.empty() && anyOver)) holdBack(from);
    resumeIfDue(from);
}

void KeywordSocketServer::Private::runAfter(boost::asio::steady_timer& timer, std::chrono::milliseconds delay,
                                            void (Private::*step)()) {
    timer.expires_after(delay);
    std::weak_ptr<Private> weak = shared_from_this();
    timer.async_wait([weak, step](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: the server is stopping
        if (auto self = weak.lock()) (self.get()->*step)();
    });
}

void KeywordSocketServer::Private::armHeldBackCheck() {
    if (heldBackArmed) return;
    heldBackArmed = true;
    runAfter(heldBackCheck, kHeldBackInterval, &Private::checkHeldBack);
}

// A peer held back is read again once none of the peers it was held behind is still over the
// limit (which is no longer than the limit's time away), whatever the other backlogs; the one
// held longest first.
void KeywordSocketServer::Private::checkHeldBack() {
    heldBackArmed = false;
    if (held.empty() || stopping) return;
    checkBacklogs();
    const auto order = std::exchange(held, {});
    std::list<std::uint64_t> waiting;
    for (const auto id : order) {
        auto it = peers.find(id);  // resuming may end a connection
        if (it == peers.end()) continue;
        const auto connection = it->second;
        auto& state = connection->keyword;
        if (stillBehind(state)) {
            waiting.push_back(id);
            continue;
        }
        state.heldBack = false;
        state.heldBehind.clear();
        resumeIfDue(connection);
    }
    held.splice(held.begin(), waiting);
    if (!held.empty()) armHeldBackCheck();
}

// Handshakes past their time go, and so do peers whose backlog has been over the limit too
// long; peers that are closing are noted as gone.
void KeywordSocketServer::Private::sweepPeers() {
    const auto now = Clock::now();
    while (!handshakes.empty() && now - handshakes.front().since >= limits.handshakeTimeout) dropOldestHandshake();
    for (const auto& [id, connection] : peers) noteClosing(connection);
    checkBacklogs();
    settleEnding(now);
    runAfter(sweep, kSweepInterval, &Private::sweepPeers);
}

void KeywordSocketServer::Private::settleEnding(Clock::time_point now) {
    for (auto it = ending.begin(); it != ending.end();) {
        const Connection& connection = *it;
        const int fd = connection->get_raw_socket().native_handle();
        const std::uint64_t bytes = backlog(connection, true);
        const bool finished = sendingEnded(fd);
        if (connectionEnded(fd) || waitedTooLong(connection, bytes, finished, now)) {
            resetConnection(connection);  // the peer reset it, or it waited too long
        } else if (bytes > limits.maxPeerBacklog || (bytes > 0 && (finished || !stalled(connection->keyword, now)))) {
            ++it;
            continue;
        }
        // Else it closes as any other once let go: it has taken everything, or, its FIN not
        // come, it stopped taking under the limit.
        it = ending.erase(it);
    }
}

void KeywordSocketServer::Private::shutDown() {
    stopping = true;
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    acceptPause.cancel();
    sweep.cancel();
    heldBackCheck.cancel();
    for (auto& h : handshakes) h.connection->get_raw_socket().close(ignored);
    handshakes.clear();
    held.clear();
    // Closed as the open ones are: the system goes on sending what it holds to a peer that reads.
    for (const auto& connection : std::exchange(ending, {})) connection->get_raw_socket().close(ignored);
    const auto open = std::exchange(peers, {});
    for (const auto& [id, connection] : open) {
        settle(connection->keyword, PeerFate::Closed);
        connection->keyword.id = 0;
        connection->releaseRead();
        connection->get_raw_socket().close(ignored);
    }
    {
        std::lock_guard lock(mutex);
        boundPort = 0;
    }
}

KeywordSocketServer::KeywordSocketServer(KeywordSocketLimits limits, OriginCheck originAllowed)
    : d(std::make_shared<Private>()) {
    d->limits = limits;
    // The request parser takes no more: one limit, answered one way.
    d->limits.maxRequestBytes = std::min(limits.maxRequestBytes, kMaxRequestBytes);
    d->originAllowed = std::move(originAllowed);
}

void KeywordSocketServer::setMessageHandler(MessageHandler onMessage) { d->handOn = std::move(onMessage); }

KeywordSocketServer::~KeywordSocketServer() { stop(); }

void KeywordSocketServer::start(bool loopbackOnly, std::uint16_t port) {
    {
        std::lock_guard lock(d->mutex);
        if (d->running) throw std::runtime_error("already listening");
    }
    d->setUp(loopbackOnly, port);  // before the thread runs: nothing else touches it yet
    {
        std::lock_guard lock(d->mutex);
        d->running = true;
    }
    d->thread = std::thread([io = &d->io] { io->run(); });
}

void KeywordSocketServer::stop() {
    {
        std::lock_guard lock(d->mutex);
        if (!d->running) return;
        d->running = false;
    }
    // Closed sockets end their connections' work; whatever is left once the shut-down has run
    // is not waited for, so a stop is prompt.
    boost::asio::post(d->io, [p = d.get()] {
        p->shutDown();
        boost::asio::post(p->io, [p] { boost::asio::post(p->io, [p] { p->io.stop(); }); });
    });
    if (d->thread.joinable()) d->thread.join();
}

int KeywordSocketServer::port() const {
    std::lock_guard lock(d->mutex);
    return d->boundPort;
}

void KeywordSocketServer::finished(Ticket ticket, std::vector<std::string> replies, std::vector<std::string> changes) {
    std::weak_ptr<Private> weak = d;
    boost::asio::post(d->io, [weak, ticket, replies = std::move(replies), changes = std::move(changes)]() mutable {
        if (auto self = weak.lock(); self && !self->stopping) self->deliver(ticket, std::move(replies), std::move(changes));
    });
}

}  // namespace lumeko::server::detail
