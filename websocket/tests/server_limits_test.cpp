// WebsocketServer's limits for a server facing a network: connections at once, a
// message that stops arriving, the send queue of a peer that does not read, and
// handshake requests that announce a body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "lumeko/devices/WebsocketServer.h"
#include "ws_test_support.h"

using namespace lumeko::devices;
namespace logcap = lumeko::common::log::testing;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A client on a raw TCP connection: it sends what it is given and collects the answer
// until the server ends the connection (or close is called).
class RawClient : public std::enable_shared_from_this<RawClient> {
public:
    RawClient(boost::asio::io_context& io, int port) : socket_(io) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    }
    void start() { read(); }
    void close() { socket_.close(); }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // The status of the HTTP answer once its head is complete; 0 before.
    int status() const {
        if (received.find("\r\n\r\n") == std::string::npos || received.size() < 12) return 0;
        return std::atoi(received.c_str() + 9);
    }

    std::string received;
    bool ended = false;

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(boost::asio::buffer(buffer_), [this, self](const boost::system::error_code& ec,
                                                                            std::size_t n) {
            if (ec) {
                ended = true;
                return;
            }
            received.append(buffer_, n);
            read();
        });
    }

    boost::asio::ip::tcp::socket socket_;
    char buffer_[4096];
};

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::LoggerConfig config;
        config.logToConsole = false;
        config.level = 0;
        lumeko::common::log::initializeLogger(config);
        logcap::startCapture();
        server.observe([this](const WsServerAction& a) { events.push_back(a); });
        server.start();
        ASSERT_GT(server.getPort(), 0);
    }
    void TearDown() override { logcap::stopCapture(); }

    std::string port() { return std::to_string(server.getPort()); }
    std::vector<std::string> clientArgs(std::vector<std::string> extra) {
        std::vector<std::string> args{"client", "--url", "ws://127.0.0.1:" + port() + "/"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    template <class T>
    std::vector<T> all() {
        std::vector<T> found;
        for (const auto& e : events)
            if (auto p = std::get_if<T>(&e)) found.push_back(*p);
        return found;
    }
    template <class T>
    bool waitFor(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return wstest::runUntil(io, [&] { return all<T>().size() >= count; }, limit);
    }
    bool closedFor(const std::string& id) {
        for (const auto& c : all<WsActionWebsocketClientClosed>())
            if (c.id == id) return true;
        return false;
    }
    void echoMessages() {
        server.observe([this](const WsServerAction& a) {
            if (auto m = std::get_if<WsActionWebsocketClientMessageReceived>(&a))
                server.send(m->id, m->payload, WebsocketServer::Binary);
        });
    }

    boost::asio::io_context io;
    WebsocketServer server{io, 0};
    std::vector<WsServerAction> events;
};

}  // namespace

TEST_F(LimitsTest, ConnectionsBeyondTheLimitAreAnsweredServiceUnavailable) {
    server.setMaxConnections(2);
    auto first = std::make_unique<wstest::Peer>(clientArgs({"--wait"}));
    wstest::Peer second(clientArgs({"--wait"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientConnected>(2));

    wstest::Peer third(clientArgs({}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientFailed>());
    ASSERT_TRUE(wstest::runUntil(io, [&] { return third.has("ERROR"); }));
    EXPECT_NE(third.lines().back().find("503"), std::string::npos) << third.lines().back();
    // A refused client ends as any client that never opened: Closed, then Failed, no Connected.
    ASSERT_GE(events.size(), 2u);
    const auto& closed = std::get<WsActionWebsocketClientClosed>(events[events.size() - 2]);
    const auto& failed = std::get<WsActionWebsocketClientFailed>(events.back());
    EXPECT_EQ(closed.id, failed.id);
    EXPECT_EQ(all<WsActionWebsocketClientConnected>().size(), 2u);
    EXPECT_TRUE(logcap::captured("Connection limit reached, refusing " + failed.id));
    EXPECT_FALSE(logcap::captured("Client connected: " + failed.id));

    // The place of a client that leaves goes to the next one.
    first.reset();
    ASSERT_TRUE(waitFor<WsActionWebsocketClientClosed>(2));
    wstest::Peer fourth(clientArgs({"--send", "in", "--expect", "0"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientMessageReceived>());
    EXPECT_EQ(all<WsActionWebsocketClientConnected>().size(), 3u);
    EXPECT_EQ(all<WsActionWebsocketClientFailed>().size(), 1u);
}

TEST_F(LimitsTest, HandshakesInProgressHoldAPlace) {
    server.setMaxConnections(1);
    wstest::Peer silent({"raw-client", "--port", port()});
    ASSERT_TRUE(wstest::runUntil(io, [&] { return silent.has("CONNECTED"); }));
    ASSERT_TRUE(wstest::runUntil(io, [&] { return logcap::captured("Socket init"); }));
    wstest::Peer refused(clientArgs({}));
    ASSERT_TRUE(wstest::runUntil(io, [&] { return refused.has("ERROR"); }));
    EXPECT_NE(refused.lines().back().find("503"), std::string::npos);

    // The silent one's handshake time-out frees its place.
    ASSERT_TRUE(waitFor<WsActionWebsocketClientFailed>(2));
    wstest::Peer admitted(clientArgs({"--send", "in", "--expect", "0"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientMessageReceived>());
}

// A message whose fragments stop arriving is closed for it; one that keeps arriving,
// however slowly, is delivered; a connection with no message under way is left alone.
TEST_F(LimitsTest, StalledMessageClosedWhileSlowAndIdleConnectionsStay) {
    server.setIncompleteMessageTimeout(std::chrono::seconds(2));
    echoMessages();
    wstest::Peer idle(clientArgs({"--wait", "--expect", "1"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientConnected>());
    const std::string idleId = all<WsActionWebsocketClientConnected>()[0].id;

    // 30 fragments 0.1 s apart: longer than the time-out in all, never without progress for long.
    wstest::Peer slow({"slow-message", "--port", port(), "--fragments", "30", "--pace", "0.1"});
    wstest::Peer stalled({"stalled-message", "--port", port()});
    ASSERT_TRUE(wstest::runUntil(io, [&] { return stalled.has("OPEN"); }));
    const std::string stalledId = "127.0.0.1:" + stalled.lines()[0].substr(5);

    ASSERT_TRUE(wstest::runUntil(io, [&] { return stalled.has("ENDED"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(stalled.has("ENDED 1008 message time-out")) << stalled.lines().back();
    ASSERT_TRUE(wstest::runUntil(io, [&] { return closedFor(stalledId); }));
    EXPECT_TRUE(logcap::captured("Message time-out, closing " + stalledId));

    ASSERT_TRUE(wstest::runUntil(io, [&] { return slow.has("ECHO"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(slow.has("ECHO 31000"));
    const auto messages = all<WsActionWebsocketClientMessageReceived>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, std::string(31000, 's'));

    // Idle for longer than the time-out, and still open.
    EXPECT_FALSE(closedFor(idleId));
    server.send(idleId, "still open", WebsocketServer::Text);
    EXPECT_TRUE(wstest::runUntil(io, [&] { return idle.has("TEXT still open"); }));
}

// Sends to a peer that never reads: the queue never holds more than the limit, and
// the peer is dropped (Closed) instead of the queue growing.
TEST_F(LimitsTest, SendQueueLimitDropsAPeerThatNeverReads) {
    server.setMaxBufferedBytes(MiB);
    wstest::Peer peer({"no-read-flood", "--port", port(), "--megabytes", "0"});
    ASSERT_TRUE(waitFor<WsActionWebsocketClientConnected>());
    const std::string id = all<WsActionWebsocketClientConnected>()[0].id;

    const std::string chunk(64 * 1024, 'q');
    std::uint64_t mostQueued = 0, sent = 0;
    ASSERT_TRUE(wstest::runUntil(
        io,
        [&] {
            if (closedFor(id) || sent > 256 * MiB) return true;
            for (int i = 0; i < 16; ++i) {
                if (closedFor(id)) break;
                server.send(id, chunk, WebsocketServer::Binary);  // never throws, even while it is dropped
                sent += chunk.size();
                mostQueued = std::max(mostQueued, server.getBufferedBytes(id));
            }
            return false;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(closedFor(id)) << "queued " << mostQueued << " bytes of " << sent << " sent";
    EXPECT_LE(mostQueued, MiB);
    EXPECT_TRUE(logcap::captured("Send queue over its limit, dropping " + id));
    // Gone from the table: sending does nothing.
    server.send(id, chunk, WebsocketServer::Binary);
    EXPECT_EQ(all<WsActionWebsocketClientClosed>().size(), 1u);
}

// Pongs are queued for the peer as well: pinging without reading meets the same limit.
TEST_F(LimitsTest, PingsFromAPeerThatNeverReadsMeetTheSameLimit) {
    server.setMaxBufferedBytes(MiB);
    wstest::Peer peer({"no-read-flood", "--port", port(), "--megabytes", "256", "--ping"});
    ASSERT_TRUE(waitFor<WsActionWebsocketClientConnected>());
    const std::string id = all<WsActionWebsocketClientConnected>()[0].id;
    ASSERT_TRUE(wstest::runUntil(io, [&] { return closedFor(id); }, std::chrono::seconds(60)));
    EXPECT_TRUE(logcap::captured("Send queue over its limit, dropping " + id));
    ASSERT_TRUE(wstest::runUntil(io, [&] { return peer.has("ENDED") || peer.has("DONE"); }));
    EXPECT_TRUE(peer.has("ENDED"));
}

TEST_F(LimitsTest, ZeroSwitchesTheSendQueueLimitOff) {
    server.setMaxBufferedBytes(0);
    wstest::Peer peer({"no-read-flood", "--port", port(), "--megabytes", "0"});
    ASSERT_TRUE(waitFor<WsActionWebsocketClientConnected>());
    const std::string id = all<WsActionWebsocketClientConnected>()[0].id;
    const std::string chunk(MiB, 'q');
    ASSERT_TRUE(wstest::runUntil(
        io,
        [&] {
            server.send(id, chunk, WebsocketServer::Binary);
            return server.getBufferedBytes(id) > 4 * MiB;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(closedFor(id));
}

// An upgrade request has no body. One that announces a body is answered with an error
// and the connection ends before a byte of the body has been sent, so nothing of it is
// read or kept; requests without a body still open.
TEST_F(LimitsTest, HandshakeRequestsThatAnnounceABodyAreRefusedBeforeItIsRead) {
    struct Case {
        const char* header;
        int status;  // 101: the handshake succeeds
    };
    const Case cases[] = {
        {"", 101},
        {"Content-Length: 0\r\n", 101},
        {"Content-Length: 31000000\r\n", 413},
        {"Content-Length: 1\r\n", 413},
        {"Content-Length: 99999999999999999999\r\n", 413},
        {"Transfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 400},
        {"transfer-encoding:\r\n", 400},
        // Repeated, the values are joined ("0, 5") and would read as the first alone.
        {"Content-Length: 0\r\nContent-Length: 5\r\n", 400},
        {"Content-Length: 0\r\nContent-Length: 0\r\n", 400},
    };
    std::size_t refused = 0, accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto raw = std::make_shared<RawClient>(io, server.getPort());
        raw->start();
        auto& client = *raw;
        client.send(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\nSec-WebSocket-Version: 13\r\n") +
                    c.header + "\r\n");
        ASSERT_TRUE(wstest::runUntil(io, [&] { return client.status() != 0 || client.ended; }))
            << "no answer without the body";
        EXPECT_EQ(client.status(), c.status) << client.received;
        if (c.status == 101) {
            EXPECT_TRUE(waitFor<WsActionWebsocketClientConnected>(++accepted));
        } else {
            EXPECT_TRUE(wstest::runUntil(io, [&] { return client.ended; })) << "the connection stays open";
            EXPECT_TRUE(waitFor<WsActionWebsocketClientFailed>(++refused));
        }
        client.close();
    }
    EXPECT_EQ(all<WsActionWebsocketClientConnected>().size(), 2u);
    EXPECT_TRUE(logcap::captured("Handshake request with a body, refusing 127.0.0.1:"));
}
