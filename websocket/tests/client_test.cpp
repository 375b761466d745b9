// WebsocketClient against independent peers on loopback: python3-websockets servers
// (plain and TLS), a server that never answers, and a TCP peer that never shakes hands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "lumeko/devices/WebsocketClient.h"
#include "ws_test_support.h"

using namespace lumeko::devices;
namespace logcap = lumeko::common::log::testing;

namespace {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::LoggerConfig config;
        config.logToConsole = false;
        config.level = 0;
        lumeko::common::log::initializeLogger(config);
        logcap::startCapture();
        unsetenv(WebsocketClient::CaFileVariable);
    }
    void TearDown() override { logcap::stopCapture(); }

    // Records every event a client reports, by variant index.
    void watch(WebsocketClient& client) {
        client.observe([this](const WsClientAction& a) {
            ASSERT_NE(a.index(), 0u);
            events.push_back(a);
        });
    }
    bool saw(std::size_t index) {
        for (const auto& e : events)
            if (e.index() == index) return true;
        return false;
    }
    bool waitFor(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return wstest::runUntil(io, [&] { return saw(index); }, limit);
    }

    boost::asio::io_context io;
    std::vector<WsClientAction> events;
};

std::string url(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

TEST_F(ClientTest, ConnectsSendsReceivesAndCloses) {
    wstest::Peer server({"echo-server"});
    WebsocketClient client(io, url(server.port()));
    watch(client);
    EXPECT_FALSE(client.isConnected());
    client.connect();
    EXPECT_TRUE(client.isConnected());
    ASSERT_TRUE(waitFor(1));
    const auto& connected = std::get<WsActionWebsocketConnected>(events[0]);
    EXPECT_EQ(connected.local, "127.0.0.1");
    EXPECT_EQ(connected.remote, "127.0.0.1");

    client.send("hello", WebsocketClient::Text);
    client.send(std::string("\x01\x02", 2), static_cast<WebsocketClient::WsProtocol>(2));
    ASSERT_TRUE(wstest::runUntil(io, [&] { return events.size() >= 3; }));
    EXPECT_EQ(std::get<WsActionWebsocketMessageReceived>(events[1]).payload, "hello");
    EXPECT_EQ(std::get<WsActionWebsocketMessageReceived>(events[2]).payload, std::string("\x01\x02", 2));
    ASSERT_TRUE(wstest::runUntil(io, [&] { return server.has("BINARY 0102"); }));
    EXPECT_TRUE(server.has("TEXT 68656c6c6f"));

    client.disconnect();
    ASSERT_TRUE(waitFor(2));
    EXPECT_FALSE(client.isConnected());
    for (const char* line : {"on_open", "disconnect", "on_close", "destroy"}) EXPECT_TRUE(logcap::captured(line)) << line;

    // Spent: a second connect fails in the layer and changes nothing.
    wstest::StdoutCapture out;
    client.connect();
    EXPECT_NE(out.text().find("invalid state"), std::string::npos);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ClientTest, ServerClosingEndsWithClosedAndNothingAfter) {
    wstest::Peer server({"echo-server"});
    WebsocketClient client(io, url(server.port()));
    watch(client);
    client.connect();
    ASSERT_TRUE(waitFor(1));
    client.send("close", WebsocketClient::Text);
    ASSERT_TRUE(waitFor(2));
    const auto count = events.size();
    client.send("ignored", WebsocketClient::Text);  // connection released: no effect
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events.size(), count);
}

TEST_F(ClientTest, OperationsOutsideAnOpenConnection) {
    wstest::Peer server({"echo-server"});
    WebsocketClient client(io, url(server.port()));
    {
        wstest::StdoutCapture out;
        client.send("early", WebsocketClient::Text);
        client.disconnect();
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_TRUE(logcap::captured("disconnect"));
    client.connect();
    wstest::StdoutCapture out;
    client.send("connecting", WebsocketClient::Text);  // the handshake has not run yet
    client.disconnect();
    const std::string printed = out.text();
    EXPECT_NE(printed.find("other exception"), std::string::npos);
    EXPECT_NE(printed.find("invalid state"), std::string::npos);
}

TEST_F(ClientTest, UnusableUrlLogsAndEmitsNothing) {
    WebsocketClient client(io, "https://127.0.0.1:1/");
    watch(client);
    client.connect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(logcap::captured("Could not create connection https://127.0.0.1:1/"));
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientTest, RefusedConnectionFails) {
    int port;
    {
        wstest::Peer server({"raw-server"});
        port = server.port();
    }
    WebsocketClient client(io, url(port));
    watch(client);
    client.connect();
    ASSERT_TRUE(waitFor(3));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(logcap::captured("on_fail"));
}

// A connection that cannot be made ends with Failed alone, on either path: refused, a
// connect that never completes (the layer's five-second limit), and a plain socket
// closed by terminate while it is still connecting.
TEST_F(ClientTest, AttemptsThatCannotBeMadeFail) {
    struct Case {
        const char* scheme;
        bool neverAnswers;  // false: refused
        bool terminate;
    };
    int refusingPort;
    {
        boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
        refusingPort = closed.local_endpoint().port();
    }
    wstest::FullListener full;
    for (const Case& c : {Case{"ws", false, false}, Case{"wss", false, false}, Case{"ws", true, false},
                          Case{"wss", true, false}, Case{"ws", true, true}}) {
        SCOPED_TRACE(std::string(c.scheme) + (c.neverAnswers ? " never answered" : " refused") +
                     (c.terminate ? ", terminated" : ""));
        events.clear();
        const int port = c.neverAnswers ? full.port() : refusingPort;
        WebsocketClient client(io, std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/");
        watch(client);
        client.connect();
        if (c.terminate) {
            io.restart();
            io.run_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(events.empty());
            client.terminate();
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor(3, std::chrono::seconds(15)));
        if (c.terminate) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(100));
        EXPECT_EQ(events.size(), 1u);
        EXPECT_FALSE(client.isConnected());
    }
}

// A server that takes the connection (and over TLS completes the TLS handshake) but
// never answers the upgrade request: Failed comes when the 5 s handshake limit runs
// out, on either path, not after a further wait for the server to end TLS.
TEST_F(ClientTest, HandshakeThatNeverCompletesFailsAfterFiveSeconds) {
    const auto [cert, key] = wstest::makeCertificate("localhost");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        events.clear();
        std::vector<std::string> args{"raw-server"};
        if (tls) {
            args.insert(args.end(), {"--cert", cert, "--key", key});
            setenv(WebsocketClient::CaFileVariable, cert.c_str(), 1);
        }
        wstest::Peer server(args);
        WebsocketClient client(io, tls ? "wss://localhost:" + std::to_string(server.port()) + "/" : url(server.port()));
        watch(client);
        const auto start = std::chrono::steady_clock::now();
        client.connect();
        ASSERT_TRUE(waitFor(3, std::chrono::seconds(15)));
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(server.has("ACCEPTED"));
        EXPECT_FALSE(saw(1));
        EXPECT_GE(tookMs, 4900);
        EXPECT_LT(tookMs, 8000);
    }
}

// terminate() on the io_context's thread after the layer has read the server's 101 but
// before its handler has run: that handler finds the socket closed. The io_context is
// stepped to exactly that point; the attempt must end as a failed handshake, with one
// Failed and nothing thrown into the caller's run().
TEST_F(ClientTest, TerminateAfterTheAnswerWasReadEndsAsFailed) {
    wstest::Peer server({"silent-server"});
    const int port = server.port();
    WebsocketClient client(io, url(port));
    watch(client);
    client.connect();
    // Step by step until the request has gone out, then let the server answer before
    // the next step, so the answer is waiting in the socket when the layer starts reading.
    for (int step = 0; step < 50 && wstest::sentBytesTo(port) <= 0; ++step) {
        io.restart();
        ASSERT_EQ(io.run_one_for(std::chrono::seconds(5)), 1u) << "the client stalled";
    }
    ASSERT_GT(wstest::sentBytesTo(port), 0);
    ASSERT_TRUE(server.waitFor("OPEN", std::chrono::seconds(10)));
    ASSERT_GT(wstest::unreadBytesTo(port), 0) << "the answer was read before it was waited for";
    // Then until the layer has taken the answer out of the socket, its handler still queued.
    for (int step = 0; step < 20 && wstest::unreadBytesTo(port) != 0; ++step) {
        io.restart();
        ASSERT_EQ(io.run_one_for(std::chrono::seconds(5)), 1u);
    }
    ASSERT_EQ(wstest::unreadBytesTo(port), 0);
    ASSERT_TRUE(events.empty()) << "the open handler has already run";
    ASSERT_TRUE(client.isConnected());

    client.terminate();
    EXPECT_NO_THROW(waitFor(3, std::chrono::seconds(5)));
    EXPECT_NO_THROW({
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].index(), 3u);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(logcap::captured("on_fail"));
    EXPECT_FALSE(logcap::captured("on_close"));
}

TEST_F(ClientTest, PingsContinueWhenATemporaryCopyIsDestroyed) {
    wstest::Peer server({"silent-server"});
    WebsocketClient client(io, url(server.port()));
    watch(client);
    client.connect();
    ASSERT_TRUE(waitFor(1));
    { WebsocketClient copy = client; }  // must not switch off the shared keep-alive timers
    ASSERT_TRUE(wstest::runUntil(io, [&] { return server.has("FRAME 9 foobar"); }, std::chrono::seconds(8)));
}

TEST_F(ClientTest, MessageTimeoutFailsASilentConnection) {
    wstest::Peer server({"silent-server"});
    WebsocketClient client(io, url(server.port()));
    watch(client);
    client.setMessageTimeout(std::chrono::seconds(1));
    client.connect();
    ASSERT_TRUE(waitFor(1));
    ASSERT_TRUE(waitFor(3, std::chrono::seconds(8)));
    EXPECT_TRUE(logcap::captured("message timeout"));
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ClientTest, TerminateClosesThePlainSocket) {
    wstest::Peer server({"echo-server"});
    WebsocketClient client(io, url(server.port()));
    watch(client);
    client.connect();
    ASSERT_TRUE(waitFor(1));
    client.terminate();
    ASSERT_TRUE(waitFor(2));
}

TEST_F(ClientTest, LastHandleGoneClosesTheConnection) {
    wstest::Peer server({"echo-server"});
    {
        WebsocketClient client(io, url(server.port()));
        client.connect();
        ASSERT_TRUE(wstest::runUntil(io, [&] { return server.has("OPEN"); }));
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(wstest::runUntil(io, [&] { return server.has("CLOSED"); }));
}

TEST_F(ClientTest, TlsVerifiesTheServerCertificate) {
    const auto [cert, key] = wstest::makeCertificate("localhost");
    wstest::Peer server({"echo-server", "--cert", cert, "--key", key});
    const std::string tlsUrl = "wss://localhost:" + std::to_string(server.port()) + "/";
    {
        // Not signed by a trusted authority: the handshake must fail.
        WebsocketClient client(io, tlsUrl);
        watch(client);
        client.connect();
        ASSERT_TRUE(waitFor(3));
        EXPECT_FALSE(saw(1));
    }
    events.clear();
    setenv(WebsocketClient::CaFileVariable, cert.c_str(), 1);
    WebsocketClient client(io, tlsUrl);
    watch(client);
    client.connect();
    ASSERT_TRUE(waitFor(1));
    EXPECT_TRUE(logcap::captured("WebsocketClient-connect-finish"));
    client.send("secure", WebsocketClient::Text);
    ASSERT_TRUE(waitFor(4));
    EXPECT_EQ(std::get<WsActionWebsocketMessageReceived>(events[1]).payload, "secure");
    {
        wstest::StdoutCapture out;
        client.terminate();  // does nothing on the TLS path
    }
    client.disconnect();
    ASSERT_TRUE(waitFor(2));
}

TEST_F(ClientTest, TlsRefusesAWrongHostName) {
    const auto [cert, key] = wstest::makeCertificate("localhost");
    wstest::Peer server({"echo-server", "--cert", cert, "--key", key});
    setenv(WebsocketClient::CaFileVariable, cert.c_str(), 1);
    // Trusted, but issued for localhost, not for the address the client asked for.
    WebsocketClient client(io, "wss://127.0.0.1:" + std::to_string(server.port()) + "/");
    watch(client);
    client.connect();
    ASSERT_TRUE(waitFor(3));
    EXPECT_FALSE(saw(1));
}
