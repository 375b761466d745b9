// A connection's place at the cap, over a real loopback connection: when it gives way
// to a waiting client, and what becomes of a head that arrives meanwhile; and the
// lingering reader that waits for the clients' close after their answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "HttpConnection.h"
#include "Lingering.h"
#include "TimedStream.h"
#include "http_test_support.h"

using lumeko::services::HttpConnection;
using lumeko::services::LingeringReader;
using lumeko::services::LingerLimits;
using lumeko::services::TimedStream;
using Room = HttpConnection::Room;
using AfterHead = HttpConnection::AfterHead;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto grace = 250ms;

// A client and the server's side of its connection.
struct Accepted {
    // A receive buffer above 0 is asked for before connecting: it bounds what the client's system
    // takes of an answer beyond what the client has read.
    explicit Accepted(int receiveBuffer = 0) {
        tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        client.open(tcp::v4());
        if (receiveBuffer > 0) client.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        client.connect(acceptor.local_endpoint());
        connection = std::make_shared<HttpConnection>(acceptor.accept());
    }
    // Everything the client receives until the server closes.
    std::string receivedByClient() {
        std::string all;
        boost::system::error_code ec;
        boost::asio::read(client, boost::asio::dynamic_buffer(all), ec);
        return all;
    }
    void send(const std::string& bytes) { boost::asio::write(client, boost::asio::buffer(bytes)); }
    // The serving thread's read of the head; whether it came whole.
    bool readHead(std::chrono::milliseconds limit = 20s) {
        TimedStream stream(connection->socket(), limit, limit);
        boost::beast::flat_buffer buffer;
        boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
        boost::system::error_code ec;
        boost::beast::http::read_header(stream, buffer, parser, ec);
        return !ec;
    }
    bool waitForUnread() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (connection->socket().available() == 0)
            if (std::chrono::steady_clock::now() > until) return false;
        return true;
    }
    HttpConnection::Clock::time_point graceOver() const { return connection->accepted() + grace + 1ms; }
    // The server writes to a client that reads nothing until no more fits: part of what
    // it wrote stays unacknowledged. Returns how much it wrote.
    std::size_t fillClient() {
        auto& socket = connection->socket();
        socket.non_blocking(true);
        const std::string block(64 * 1024, 'x');
        boost::system::error_code ec;
        std::size_t written = 0;
        while (!ec) written += socket.write_some(boost::asio::buffer(block), ec);
        EXPECT_EQ(ec, boost::asio::error::would_block);
        return written;
    }

    boost::asio::io_context io;
    tcp::socket client{io};
    std::shared_ptr<HttpConnection> connection;
};

const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

}  // namespace

// The head's last bytes are read just before the connection is chosen to give way, and
// its thread looks only after that: the complete head is answered all the same, over a
// socket that can still carry the answer.
TEST(ConnectionPlace, AHeadReadJustBeforeGivingWayIsStillAnswered) {
    Accepted a;
    a.send(head);
    ASSERT_TRUE(a.readHead());
    EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::GaveWay);  // nothing unread, no head marked yet
    EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    TimedStream stream(a.connection->socket(), 5s, 5s);
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(answer), ec);
    EXPECT_FALSE(ec) << ec.message();
    a.connection->close();
    EXPECT_EQ(a.receivedByClient(), answer);
}

// Giving way ends a read that waits for the rest of a head at once, not at its time-out.
TEST(ConnectionPlace, GivingWayEndsAWaitingReadAtOnce) {
    Accepted a;
    a.send("GET / HTTP/1.1\r\n");
    auto read = std::async(std::launch::async, [&] { return a.readHead(20s); });
    // Its thread has taken the bytes sent so far and waits for more.
    Room room = Room::HeadArriving;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((room = a.connection->makeRoom(a.graceOver(), grace)) == Room::HeadArriving &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(room, Room::GaveWay);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);
    EXPECT_FALSE(read.get());
    EXPECT_EQ(a.connection->headEnded(false), AfterHead::GaveWay);
    a.connection->close();
    EXPECT_EQ(a.receivedByClient(), "");
}

// What a connection in each state does when every place is taken and a client waits.
TEST(ConnectionPlace, WhoGivesWay) {
    {
        SCOPED_TRACE("no head yet, grace not over");
        Accepted a;
        EXPECT_EQ(a.connection->makeRoom(a.connection->accepted() + 100ms, grace), Room::TooYoung);
        EXPECT_EQ(a.connection->headEnded(false), AfterHead::Failed);  // a read that ended for its own reasons
    }
    {
        SCOPED_TRACE("bytes not yet read");
        Accepted a;
        a.send("GET / HT");
        ASSERT_TRUE(a.waitForUnread());
        EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::HeadArriving);
    }
    {
        SCOPED_TRACE("silent past its grace, then asked again");
        Accepted a;
        EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::GaveWay);
        EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::GivingWay);
    }
    {
        SCOPED_TRACE("its head has come");
        Accepted a;
        a.send(head);
        ASSERT_TRUE(a.readHead());
        EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
        EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::Settled);
    }
    {
        SCOPED_TRACE("closed");
        Accepted a;
        a.connection->close();
        EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::Settled);
    }
    {
        SCOPED_TRACE("its answer still being written, the rest of it waiting for room in the socket");
        Accepted a;
        a.send(head);
        ASSERT_TRUE(a.readHead());
        EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
        a.fillClient();
        EXPECT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + 10 * grace, grace), Room::Settled);
    }
    {
        SCOPED_TRACE("answered: its socket handed over, its thread about to end");
        Accepted a;
        a.send(head);
        ASSERT_TRUE(a.readHead());
        EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
        a.fillClient();
        const auto socket = a.connection->handOff();
        EXPECT_TRUE(socket.is_open());
        EXPECT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + 10 * grace, grace), Room::Settled);
    }
}

namespace {

// Runs the I/O context on this thread until `done` or the limit; whether it was done.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        io.restart();
        io.run_for(10ms);
    }
    return true;
}

// Whether the server's system answers a byte from the client with a reset, so that a
// second byte cannot be sent: the server's side of the connection is closed.
bool resetBySendingAByte(tcp::socket& client) {
    boost::system::error_code ec;
    boost::asio::write(client, boost::asio::buffer("x", 1), ec);
    if (!ec) {
        std::this_thread::sleep_for(200ms);
        boost::asio::write(client, boost::asio::buffer("x", 1), ec);
    }
    return ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe;
}

const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

// An answered connection handed over: its sending side is shut, what its client still
// sends is read and thrown away, and it is closed once its client closes, or when a bound
// is reached.
TEST(Lingering, EndsAtTheClientsCloseOrABound) {
    const LingerLimits limits{300ms, 300ms, 20s, 64 * 1024, 0};
    // Hands the connection over; lets `client` do its part meanwhile; returns how long the
    // connection lingered, or 20 s and more when it did not end.
    const auto linger = [](Accepted& a, const LingerLimits& with, const std::function<void()>& client) {
        LingeringReader reader(a.io, with);
        const auto since = std::chrono::steady_clock::now();
        reader.adopt(a.connection->handOff());
        EXPECT_EQ(reader.size(), 1u);
        client();
        runUntil(a.io, [&] { return reader.size() == 0; });
        return std::chrono::steady_clock::now() - since;
    };
    {
        SCOPED_TRACE("the client sends a stray line end, reads the answer to the end and closes");
        Accepted a;
        boost::asio::write(a.connection->socket(), boost::asio::buffer(answer));
        EXPECT_LT(linger(a, {20s, 20s, 20s, 1 << 20, 0},
                         [&] {
                             a.send("\r\n");
                             EXPECT_EQ(a.receivedByClient(), answer);  // the server's end of sending
                             a.client.close();
                         }),
                  5s);
    }
    {
        SCOPED_TRACE("more than the bytes bound");
        Accepted a;
        EXPECT_LT(linger(a, limits,
                         [&] {
                             // Sent while the server's side reads, until it is closed.
                             auto sending = std::async(std::launch::async, [&] {
                                 boost::system::error_code ec;
                                 boost::asio::write(a.client, boost::asio::buffer(std::string(1 << 20, 'x')), ec);
                             });
                             runUntil(a.io, [&] { return sending.wait_for(0s) == std::future_status::ready; });
                         }),
                  5s);
    }
    {
        SCOPED_TRACE("silent after taking the answer");
        Accepted a;
        const auto lingered = linger(a, limits, [] {});
        EXPECT_GE(lingered, 300ms);
        EXPECT_LT(lingered, 5s);
    }
    {
        SCOPED_TRACE("taking none of the answer");
        Accepted a;
        a.fillClient();
        const auto lingered = linger(a, {20s, 300ms, 20s, 1 << 20, 0}, [] {});
        EXPECT_GE(lingered, 300ms);
        EXPECT_LT(lingered, 5s);
    }
    {
        SCOPED_TRACE("taking none of the answer, with no stall limit: the longest wait");
        Accepted a;
        a.fillClient();
        const auto lingered = linger(a, {20s, 0ms, 300ms, 1 << 20, 0}, [] {});
        EXPECT_GE(lingered, 300ms);
        EXPECT_LT(lingered, 5s);
    }
    {
        SCOPED_TRACE("the server stops meanwhile: every connection closes at once");
        Accepted a;
        a.fillClient();
        LingeringReader reader(a.io, {20s, 20s, 20s, 1 << 20, 0});
        reader.adopt(a.connection->handOff());
        ASSERT_EQ(reader.size(), 1u);
        reader.closeAll();
        EXPECT_EQ(reader.size(), 0u);
        EXPECT_TRUE(resetBySendingAByte(a.client));
    }
}

// The connection's place is long gone when its client, still taking a large answer, sends
// a stray line end: the reader reads it, so the client gets the whole answer, not a reset.
TEST(Lingering, ALateByteDoesNotCostTheClientItsAnswer) {
    Accepted a;
    const std::size_t written = a.fillClient();
    LingeringReader reader(a.io, {20s, 20s, 20s, 1 << 20, 0});
    reader.adopt(a.connection->handOff());
    a.send("\r\n");
    auto received = std::async(std::launch::async, [&] { return a.receivedByClient(); });
    ASSERT_TRUE(runUntil(a.io, [&] { return received.wait_for(0s) == std::future_status::ready; }));
    const std::string all = received.get();
    EXPECT_EQ(all.size(), written);
    EXPECT_EQ(all.find_first_not_of('x'), std::string::npos);
    a.client.close();
    EXPECT_TRUE(runUntil(a.io, [&] { return reader.size() == 0; }));
}

// Beyond its bound of connections, and when asked for descriptors, the reader closes first a
// connection whose client has taken its whole answer, then one whose client has taken nothing
// since it began to linger (its system acknowledging only what was on its way by then), the
// oldest first, and one whose client is still taking its answer last, the one seen taking some
// longest ago first. The others go on lingering and reading what their clients send.
TEST(Lingering, WhomTheBoundClosesFirst) {
    // Waits until the answer's unacknowledged bytes stay as they are: the client's system has
    // taken all it takes until the client reads again. Their count then.
    const auto steady = [](int fd) {
        int queued = -1;
        EXPECT_TRUE(httptest::waitUntil([&] {
            const int before = std::exchange(queued, lumeko::services::unacknowledgedBytes(fd));
            std::this_thread::sleep_for(100ms);
            return queued == before && queued == lumeko::services::unacknowledgedBytes(fd);
        }));
        return queued;
    };
    // Every connection is made before the first close, so that no descriptor number is reused
    // while the test looks whether the reader has closed one. Small receive buffers: a larger
    // one's system may take a little more of an answer on its own while the client reads nothing.
    enum Name { reading, nothing, whole, nothingLater, nothingLast, readingLater, count };
    std::vector<std::unique_ptr<Accepted>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Accepted>(16 * 1024));
        if (i == whole)
            boost::asio::write(clients.back()->connection->socket(), boost::asio::buffer(answer));
        else
            clients.back()->fillClient();
    }
    for (const auto& client : clients) steady(client->connection->socket().native_handle());
    boost::asio::io_context io;
    LingeringReader reader(io, {20s, 20s, 20s, 1 << 20, 3});
    std::vector<int> fds(count, -1);
    const auto adopt = [&](int i) {
        // Each connection on its own I/O context is handed to the reader's as the server's are.
        fds[i] = clients[i]->connection->handOff().release();
        reader.adopt(tcp::socket(io, tcp::v4(), fds[i]));
    };
    // The client takes half a megabyte, more than its receive buffer held when its connection
    // began to linger, and its system has acknowledged all it takes until the client reads again.
    const auto takeSome = [&](int i) {
        std::string got(512 * 1024, '\0');
        boost::asio::read(clients[i]->client, boost::asio::buffer(got));
        EXPECT_GT(steady(fds[i]), 1) << "the answer is not taken whole";
    };
    const auto isClosed = [&](int i) { return ::fcntl(fds[i], F_GETFD) < 0; };
    const auto closedNow = [&] {
        std::vector<int> closed;
        for (int i = 0; i < count; ++i)
            if (fds[i] >= 0 && isClosed(i)) closed.push_back(i);
        return closed;
    };

    adopt(reading);
    takeSome(reading);
    adopt(nothing);
    adopt(whole);
    ASSERT_TRUE(httptest::waitUntil([&] { return lumeko::services::unacknowledgedBytes(fds[whole]) == 0; }));
    EXPECT_EQ(closedNow(), std::vector<int>{});

    adopt(nothingLater);  // beyond the bound: the answer taken whole goes, not the older ones
    EXPECT_EQ(closedNow(), std::vector<int>{whole});
    adopt(nothingLast);  // the oldest of those taking nothing goes, not the one still taking its answer
    EXPECT_EQ(closedNow(), (std::vector<int>{nothing, whole}));
    EXPECT_EQ(reader.giveUp(1), 1u);  // for a descriptor, in the same order
    EXPECT_EQ(closedNow(), (std::vector<int>{nothing, whole, nothingLater}));

    adopt(readingLater);
    takeSome(readingLater);
    EXPECT_EQ(reader.size(), 3u);
    EXPECT_EQ(reader.giveUp(2), 2u);  // taking nothing before taking some, then who took some longest ago
    EXPECT_EQ(closedNow(), (std::vector<int>{reading, nothing, whole, nothingLater, nothingLast}));
    EXPECT_EQ(reader.size(), 1u);

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // Closed: a byte sent is answered with a reset. Lingering: it waits to be read.
        EXPECT_EQ(resetBySendingAByte(clients[i]->client), i != readingLater);
    }
    io.restart();
    io.poll();
    EXPECT_EQ(reader.size(), 1u);
}

// A connection closed for a descriptor while its client's stray line end waits unread: what
// waits is read first, so the close does not reset the connection, and the client still gets
// the rest of its answer.
TEST(Lingering, WhatWaitsIsReadBeforeAClose) {
    Accepted a;
    const std::size_t written = a.fillClient();
    boost::asio::io_context io;  // not run: the reader does not see the line end come
    LingeringReader reader(io, {20s, 20s, 20s, 1 << 20, 0});
    const int fd = a.connection->handOff().release();
    reader.adopt(tcp::socket(io, tcp::v4(), fd));
    a.send("\r\n");
    ASSERT_TRUE(httptest::waitUntil([&] {
        int unread = 0;
        return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 2;
    }));
    EXPECT_EQ(reader.giveUp(1), 1u);
    boost::system::error_code ec;
    std::string all;
    boost::asio::read(a.client, boost::asio::dynamic_buffer(all), ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    EXPECT_EQ(all.size(), written);
    EXPECT_EQ(all.find_first_not_of('x'), std::string::npos);
}
