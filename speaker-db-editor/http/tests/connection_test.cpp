// A connection's place at the cap, over a real loopback connection: when it gives way
// to a waiting client, and what becomes of a head that arrives meanwhile; and the wait
// for the client's close after the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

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

using lumeko::services::HttpConnection;
using lumeko::services::LingerEnd;
using lumeko::services::LingerLimits;
using lumeko::services::lingerBeforeClose;
using lumeko::services::TimedStream;
using Room = HttpConnection::Room;
using AfterHead = HttpConnection::AfterHead;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto grace = 250ms;

// A client and the server's side of its connection.
struct Accepted {
    Accepted() {
        tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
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
    // The serving thread marks its answer written; returns a moment no later than that.
    HttpConnection::Clock::time_point answer() {
        const auto before = HttpConnection::Clock::now();
        connection->answered();
        return before;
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
        SCOPED_TRACE("answered, the answer in the socket and its client taking none of it");
        Accepted a;
        a.send(head);
        ASSERT_TRUE(a.readHead());
        EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
        a.fillClient();
        const auto answeredBy = a.answer();
        EXPECT_EQ(a.connection->makeRoom(answeredBy + grace - 1ms, grace), Room::Delivering);
        EXPECT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + grace, grace), Room::GaveWay);
        EXPECT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + grace, grace), Room::GivingWay);
    }
    {
        SCOPED_TRACE("answered, and its client sent bytes since that are not read yet");
        Accepted a;
        a.send(head);
        ASSERT_TRUE(a.readHead());
        EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
        a.fillClient();
        a.answer();
        a.send("\r\n");
        ASSERT_TRUE(a.waitForUnread());
        EXPECT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + grace, grace), Room::InputUnread);
        char sink[2];
        boost::system::error_code ec;
        EXPECT_EQ(a.connection->socket().read_some(boost::asio::buffer(sink), ec), 2u);
        EXPECT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + grace, grace), Room::GaveWay);
    }
}

// Once its client has taken the whole answer, an answered connection waits only for the
// client's close: at the cap it gives way at once, ending that wait, and the client keeps
// its answer.
TEST(ConnectionPlace, AnAnsweredConnectionGivesWayOnceItsAnswerIsTaken) {
    Accepted a;
    a.send(head);
    ASSERT_TRUE(a.readHead());
    EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    boost::asio::write(a.connection->socket(), boost::asio::buffer(answer));
    a.connection->answered();
    Room room = Room::Delivering;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((room = a.connection->makeRoom(a.connection->accepted(), grace)) == Room::Delivering &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(room, Room::GaveWay);  // although its grace is not over: it is not waiting for a head
    EXPECT_EQ(a.connection->makeRoom(a.graceOver(), grace), Room::GivingWay);

    const auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(lingerBeforeClose(a.connection->socket().native_handle(), {20s, 20s, 20s, 1 << 20}), LingerEnd::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);
    a.connection->close();
    EXPECT_EQ(a.receivedByClient(), answer);
}

// An answered connection whose client takes none of its answer gives way once the answer
// has had its grace: the wait for the client ends at once, and the system still delivers
// everything that was written, so the client gets all of it when it reads at last.
TEST(ConnectionPlace, AnAnsweredConnectionGivesWayAfterItsGraceAndItsClientStillGetsTheWholeAnswer) {
    Accepted a;
    a.send(head);
    ASSERT_TRUE(a.readHead());
    EXPECT_EQ(a.connection->headEnded(true), AfterHead::Answer);
    const std::size_t written = a.fillClient();
    a.answer();
    ASSERT_EQ(a.connection->makeRoom(HttpConnection::Clock::now() + grace, grace), Room::GaveWay);

    const auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(lingerBeforeClose(a.connection->socket().native_handle(), {20s, 20s, 20s, 1 << 20}), LingerEnd::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);
    a.connection->close();
    const std::string received = a.receivedByClient();
    EXPECT_EQ(received.size(), written);
    EXPECT_EQ(received.find_first_not_of('x'), std::string::npos);
}

// After the answer the server reads and throws away what the client still sends until the
// client closes, and no longer than its bounds allow.
TEST(Lingering, EndsAtTheClientsCloseOrABound) {
    const LingerLimits limits{300ms, 300ms, 20s, 64 * 1024};
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Runs the wait on the server's side while `client` does its part; returns how it ended.
    const auto linger = [&](Accepted& a, const LingerLimits& with, const std::function<void()>& client) {
        a.connection->socket().non_blocking(true);
        auto ended = std::async(std::launch::async, [&] {
            return lingerBeforeClose(a.connection->socket().native_handle(), with);
        });
        client();
        EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
        const LingerEnd end = ended.get();
        a.connection->close();
        return end;
    };
    {
        SCOPED_TRACE("the client sends a stray line end, reads the answer to the end and closes");
        Accepted a;
        boost::asio::write(a.connection->socket(), boost::asio::buffer(answer));
        EXPECT_EQ(linger(a, {20s, 20s, 20s, 1 << 20},
                         [&] {
                             a.send("\r\n");
                             EXPECT_EQ(a.receivedByClient(), answer);  // the server's end of sending
                             a.client.close();
                         }),
                  LingerEnd::Closed);
    }
    {
        SCOPED_TRACE("more than the bytes bound");
        Accepted a;
        EXPECT_EQ(linger(a, limits,
                         [&] {
                             boost::system::error_code ec;  // the server may close before all is sent
                             boost::asio::write(a.client, boost::asio::buffer(std::string(1 << 20, 'x')), ec);
                         }),
                  LingerEnd::TooMuch);
    }
    {
        SCOPED_TRACE("silent after taking the answer");
        Accepted a;
        const auto since = std::chrono::steady_clock::now();
        EXPECT_EQ(linger(a, limits, [] {}), LingerEnd::TimeUp);
        EXPECT_GE(std::chrono::steady_clock::now() - since, 300ms);
    }
    {
        SCOPED_TRACE("taking none of the answer");
        Accepted a;
        a.fillClient();
        const auto since = std::chrono::steady_clock::now();
        EXPECT_EQ(linger(a, {20s, 300ms, 20s, 1 << 20}, [] {}), LingerEnd::TimeUp);
        EXPECT_GE(std::chrono::steady_clock::now() - since, 300ms);
    }
    {
        SCOPED_TRACE("the server stops meanwhile: shutting the connection down ends the wait at once");
        Accepted a;
        a.fillClient();
        EXPECT_EQ(linger(a, {20s, 20s, 20s, 1 << 20}, [&] { a.connection->shutDown(); }), LingerEnd::Closed);
    }
    {
        SCOPED_TRACE("taking none of the answer, with no stall limit: the longest wait");
        Accepted a;
        a.fillClient();
        const auto since = std::chrono::steady_clock::now();
        EXPECT_EQ(linger(a, {20s, 0ms, 300ms, 1 << 20}, [] {}), LingerEnd::TimeUp);
        EXPECT_GE(std::chrono::steady_clock::now() - since, 300ms);
    }
}
