// Closing after the answer without losing it: a client may still be sending (a refused
// body, a second request, a stray line end), and closing a socket with bytes unread makes
// the system reset the connection, throwing away whatever of the answer the client has
// not yet received. So once its whole answer is in its socket, a connection gives up its
// place and its thread, and one reader on the accept loop's I/O context takes it over:
// it shuts the writing side, then reads and throws away what the client sends until it
// closes, within bounds of time and bytes, and of how many connections linger at once.
// Every other close of an answered or interrupted connection reads what waits first as well.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumeko::services {

struct LingerLimits {
    // Once the client has taken the whole answer, how long its close may take.
    std::chrono::milliseconds afterTaken;
    // While it is still taking the answer, how long it may take none of it (0: no limit
    // besides `longest`).
    std::chrono::milliseconds stalled;
    // The whole wait at most, and the bytes thrown away at most, for each connection.
    std::chrono::milliseconds longest;
    std::size_t bytes;
    // Connections lingering at once (0: no bound); beyond it the one whose client loses least
    // is closed (see LingeringReader::giveUp).
    std::size_t connections;
};

// Reads and throws away, without waiting, what the client has sent and the socket holds, up to
// about `atMost` bytes: a socket closed with bytes unread is reset, and the system throws away
// what it still held of the answer for the client.
void discardUnread(int socket, std::size_t atMost);

// Every member runs on the I/O context's thread (or while nothing runs it).
class LingeringReader {
public:
    LingeringReader(boost::asio::io_context& io, const LingerLimits& limits);
    LingeringReader(const LingeringReader&) = delete;
    LingeringReader& operator=(const LingeringReader&) = delete;

    void setLimits(const LingerLimits& limits) { limits_ = limits; }
    // Takes over a connection whose whole answer is in its socket (opened on the reader's
    // I/O context). Beyond the bound the one whose client loses least is closed, this one
    // among them (see giveUp).
    void adopt(boost::asio::ip::tcp::socket socket);
    // Closes every connection at once.
    void closeAll();
    // Closes `count` connections (fewer when fewer linger), for their descriptors, those whose
    // clients lose least first: one whose client has taken its whole answer; then one whose
    // client has taken nothing since it began to linger (its system acknowledging only what was
    // on its way by then, as a flood's does), the oldest first; last one whose client is still
    // taking its answer, the one seen taking some longest ago first. How many it closed.
    std::size_t giveUp(std::size_t count);
    // Connections lingering now.
    std::size_t size() const { return connections_.size(); }

private:
    struct Connection;
    using Connections = std::list<std::shared_ptr<Connection>>;

    void watch(const std::shared_ptr<Connection>& connection);
    // Reads what has come, a share at most; false when the connection ended.
    bool drain(Connection& connection);
    // Looks at the answers' progress and closes those past a time bound.
    void look();
    void lookLater();
    // Notes how much of its answer the connection's client has taken by `now`.
    void lookAt(Connection& connection, std::chrono::steady_clock::time_point now);
    // The one to close for room (see giveUp); there is one.
    Connection& leastToLose();
    // Reads what has come, so that the close does not reset the connection, and closes.
    void end(Connection& connection);

    LingerLimits limits_;
    Connections connections_;  // the oldest first
    boost::asio::steady_timer lookTimer_;
    bool looking_ = false;
    std::array<char, 16384> sink_;
};

}  // namespace lumeko::services
