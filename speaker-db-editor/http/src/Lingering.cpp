// Reading and throwing away what clients send after their answers, until each closes or
// a bound is reached; an answer's unacknowledged bytes tell whether it is still being
// taken, so they are looked at every little while.
#include "Lingering.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "TimedStream.h"

namespace lumeko::services {

namespace {
using Clock = std::chrono::steady_clock;
// No readiness says that a client took some of its answer: its queue is looked at this often.
constexpr std::chrono::milliseconds lookEvery{50};
// What one connection reads at a time before the others (and the accept loop) have their turn.
constexpr std::size_t readAtOnce = 256 * 1024;

// A lingering connection's sending side is shut: the count of its send queue holds the FIN as one
// byte until it is acknowledged (or sent), which comes after every byte of the answer. Without it,
// what is left of the answer, from the one count the system gives; -1 when unknown.
int answerLeft(int count) { return count > 0 ? count - 1 : count; }
}  // namespace

void discardUnread(int socket, std::size_t atMost) {
    std::array<char, 16384> sink;
    for (std::size_t read = 0; read < atMost;) {
        const ssize_t n = ::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0)
            read += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // nothing more waits, the client closed, or the connection failed
    }
}

struct LingeringReader::Connection {
    explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

    boost::asio::ip::tcp::socket socket;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastTaken = start;                 // when the client last took some of the answer
    Clock::time_point takenAt = Clock::time_point::max();  // when it had taken all of it
    int queued = -1;
    // Not yet sent when it began to linger: the client has taken some since only once its
    // system has acknowledged part of these.
    int unsent = -1;
    std::size_t discarded = 0;
    bool open = true;
    Connections::iterator place;
};

LingeringReader::LingeringReader(boost::asio::io_context& io, const LingerLimits& limits)
    : limits_(limits), lookTimer_(io) {}

void LingeringReader::adopt(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return;  // the client is gone already: nothing to wait for (the socket closes here)
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->queued = answerLeft(unacknowledgedBytes(connection->socket.native_handle()));
    connection->unsent = answerLeft(unsentBytes(connection->socket.native_handle()));
    connection->place = connections_.insert(connections_.end(), connection);
    // Beyond the bound the newcomer is one of those to choose from: a client answered whole, or
    // one that has taken nothing yet, loses less than a reader still taking its answer.
    if (limits_.connections != 0 && connections_.size() > limits_.connections) end(leastToLose());
    if (!connection->open) return;
    watch(connection);
    if (!looking_) {
        looking_ = true;
        lookLater();
    }
}

void LingeringReader::lookLater() {
    lookTimer_.expires_after(lookEvery);
    lookTimer_.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) look();
    });
}

void LingeringReader::closeAll() {
    while (!connections_.empty()) end(*connections_.front());
    looking_ = false;
    lookTimer_.cancel();
}

std::size_t LingeringReader::giveUp(std::size_t count) {
    std::size_t closed = 0;
    for (; closed < count && !connections_.empty(); ++closed) end(leastToLose());
    return closed;
}

// Closing one whose client has taken its whole answer costs nothing; one whose client takes
// nothing cannot be told from a flood's; one whose client is taking its answer would lose the
// rest of it, should it send anything after the close.
LingeringReader::Connection& LingeringReader::leastToLose() {
    const auto now = Clock::now();
    const auto order = [](const Connection& c) {
        if (c.takenAt != Clock::time_point::max()) return std::pair(0, c.start);
        if (c.queued < 0 || c.unsent < 0 || c.queued >= c.unsent) return std::pair(1, c.start);
        return std::pair(2, c.lastTaken);
    };
    Connection* least = nullptr;
    for (const auto& connection : connections_) {
        lookAt(*connection, now);
        if (!least || order(*connection) < order(*least)) least = connection.get();
    }
    return *least;
}

void LingeringReader::watch(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                  [this, connection](const boost::system::error_code& ec) {
                                      if (!connection->open) return;
                                      if (ec) {
                                          end(*connection);
                                          return;
                                      }
                                      if (drain(*connection)) watch(connection);
                                  });
}

bool LingeringReader::drain(Connection& connection) {
    std::size_t read = 0;
    for (;;) {
        const ssize_t n = ::recv(connection.socket.native_handle(), sink_.data(), sink_.size(), MSG_DONTWAIT);
        if (n > 0) {
            connection.discarded += static_cast<std::size_t>(n);
            if (connection.discarded > limits_.bytes) break;  // too much
            read += static_cast<std::size_t>(n);
            if (read >= readAtOnce) return true;  // the rest at its next turn
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        break;  // the client closed, or the connection failed
    }
    end(connection);
    return false;
}

void LingeringReader::look() {
    const auto now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& connection = **it++;  // ending it takes it out of the list
        lookAt(connection, now);
        auto endAt = connection.start + limits_.longest;
        if (connection.takenAt != Clock::time_point::max())
            endAt = std::min(endAt, connection.takenAt + limits_.afterTaken);
        else if (limits_.stalled.count() > 0)
            endAt = std::min(endAt, connection.lastTaken + limits_.stalled);
        if (now >= endAt) end(connection);
    }
    if (connections_.empty()) {
        looking_ = false;
        return;
    }
    lookLater();
}

void LingeringReader::lookAt(Connection& connection, Clock::time_point now) {
    const int queued = answerLeft(unacknowledgedBytes(connection.socket.native_handle()));
    if (queued != connection.queued) connection.lastTaken = now;
    connection.queued = queued;
    // Unknown counts as taken: the bounds still hold.
    if (queued <= 0 && connection.takenAt == Clock::time_point::max()) connection.takenAt = now;
}

void LingeringReader::end(Connection& connection) {
    if (!connection.open) return;
    connection.open = false;
    // A client still sending after the close loses what it has not yet received all the same.
    discardUnread(connection.socket.native_handle(), readAtOnce);
    boost::system::error_code ec;
    connection.socket.close(ec);
    const auto keep = *connection.place;  // its pending wait may hold it no longer
    connections_.erase(connection.place);
}

}  // namespace lumeko::services
