// WebsocketServer against independent python3-websockets clients and a raw TCP peer.
#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "lumeko/devices/WebsocketServer.h"
#include "ws_test_support.h"

using namespace lumeko::devices;
namespace logcap = lumeko::common::log::testing;

namespace {

// Returns the what() text of any std::exception that f throws, or "no exception" when f returns
// normally, so tests can compare the library's error messages for equality; other thrown types
// still propagate.
std::string whatOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Port 0 lets the system choose a free port. Every server action is appended to events in arrival
// order, so tests can check both which events occurred and their sequence.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::LoggerConfig config;
        config.logToConsole = false;
        config.level = 0;
        lumeko::common::log::initializeLogger(config);
        logcap::startCapture();
        server.observe([this](const WsServerAction& a) {
            // The fixture requires that no event arrives as alternative 0. A failing ASSERT inside
            // the lambda returns from the lambda, so that event is also left out of events.
            ASSERT_NE(a.index(), 0u);
            events.push_back(a);
        });
        server.start();
        // A positive port confirms the listen succeeded; getPort reports -1 when the server is not
        // listening.
        ASSERT_GT(server.getPort(), 0);
    }
    void TearDown() override { logcap::stopCapture(); }

    std::vector<std::string> clientArgs(std::vector<std::string> extra) {
        std::vector<std::string> args{"client", "--url", "ws://127.0.0.1:" + std::to_string(server.getPort()) + "/"};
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

    boost::asio::io_context io;
    WebsocketServer server{io, 0};
    std::vector<WsServerAction> events;
};

}  // namespace

TEST_F(ServerTest, ListeningOnAChosenPort) {
    auto started = all<WsActionWebsocketListeningStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].port, server.getPort());
    EXPECT_TRUE(logcap::captured("Server listening on 0.0.0.0:" + std::to_string(server.getPort())));

    // A second start is refused by the layer and emits nothing.
    wstest::StdoutCapture out;
    // The repeated start reports its error on stdout only, which is why the output is captured
    // instead of expecting an exception.
    server.start();
    EXPECT_NE(out.text().find("invalid state"), std::string::npos);
    EXPECT_EQ(all<WsActionWebsocketListeningStarted>().size(), 1u);

    server.stopListening();
    EXPECT_EQ(server.getPort(), -1);
    // A server that was never started reports -1 as well, just like one that has stopped
    // listening.
    WebsocketServer fresh(io, 0);
    EXPECT_EQ(fresh.getPort(), -1);
}

TEST_F(ServerTest, PortInUsePrintsTheLayersErrorAndEmitsNothing) {
    WebsocketServer second(io, server.getPort());
    std::vector<WsServerAction> seen;
    second.observe([&](const WsServerAction& a) { seen.push_back(a); });
    std::string printed;
    {
        wstest::StdoutCapture out;
        // Address reuse does not let a second socket listen on a port that is in use.
        second.start();
        printed = out.text();
    }
    EXPECT_EQ(second.getPort(), -1);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(printed, "Underlying Transport Error\n");  // websocketpp's text for the failed listen
}

TEST_F(ServerTest, MessagesBothWaysWithIdsFromTheRemoteEndpoint) {
    // The client sends "hello" and then an empty message, and waits for two replies before it
    // closes.
    wstest::Peer client(clientArgs({"--send", "hello", "--send", "", "--expect", "2"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientMessageReceived>());
    const auto connected = all<WsActionWebsocketClientConnected>();
    ASSERT_EQ(connected.size(), 1u);
    const std::string id = connected[0].id;
    EXPECT_EQ(id.rfind("127.0.0.1:", 0), 0u);
    const auto msg = all<WsActionWebsocketClientMessageReceived>()[0];
    EXPECT_EQ(msg.id, id);
    EXPECT_EQ(msg.payload, "hello");
    EXPECT_TRUE(all<WsActionWebsocketClientProtocolRequest>().empty());
    // The empty message is logged but never delivered.
    ASSERT_TRUE(wstest::runUntil(io, [&] { return logcap::captured("Received message: 0"); }));
    EXPECT_EQ(all<WsActionWebsocketClientMessageReceived>().size(), 1u);
    EXPECT_TRUE(logcap::captured("Client connected: " + id));

    server.send(id, "text reply", WebsocketServer::Text);
    // A raw MsgType of 0 reaches the client as a binary frame, as the BINARY line checked below
    // shows.
    server.send(id, "binary reply", static_cast<WebsocketServer::MsgType>(0));
    // Invalid UTF-8 in a text message makes send throw synchronously, before anything reaches the
    // client.
    EXPECT_EQ(whatOf([&] { server.send(id, "\xff\xfe", WebsocketServer::Text); }), "A payload contained invalid data");
    ASSERT_TRUE(waitFor<WsActionWebsocketClientClosed>());
    EXPECT_TRUE(client.has("TEXT text reply"));
    EXPECT_TRUE(client.has("BINARY binary reply"));
    EXPECT_EQ(all<WsActionWebsocketClientClosed>()[0].id, id);
    EXPECT_TRUE(logcap::captured("Client disconnected: " + id));

    // Gone from the table.
    server.send(id, "late", WebsocketServer::Text);
    // Once a connection is closed, send to its id is silent, but getBufferedBytes throws for the
    // same id.
    EXPECT_EQ(whatOf([&] { server.getBufferedBytes(id); }), "Bad Connection");
}

TEST_F(ServerTest, UnknownIds) {
    // Sending to an unknown id does nothing, while selectSubprotocol and getBufferedBytes throw
    // "Bad Connection".
    server.send("nobody", "x", WebsocketServer::Text);
    EXPECT_EQ(whatOf([&] { server.selectSubprotocol("nobody", "a"); }), "Bad Connection");
    EXPECT_EQ(whatOf([&] { server.getBufferedBytes("nobody"); }), "Bad Connection");
}

TEST_F(ServerTest, SubprotocolChosenInsideTheRequestEvent) {
    std::vector<std::string> errors;
    // A second observe call adds an observer rather than replacing one: the fixture's observer
    // keeps filling events. Selecting "c", which the client did not offer, throws. The empty
    // selection is accepted, and the final "b" is what the client reports.
    server.observe([&](const WsServerAction& a) {
        if (auto r = std::get_if<WsActionWebsocketClientProtocolRequest>(&a)) {
            errors.push_back(whatOf([&] { server.selectSubprotocol(r->id, "c"); }));
            server.selectSubprotocol(r->id, "");
            server.selectSubprotocol(r->id, "b");
        }
    });
    wstest::Peer client(clientArgs({"--subprotocols", "a,b"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientClosed>());
    const auto requests = all<WsActionWebsocketClientProtocolRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocols, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(errors, std::vector<std::string>{"Selected subprotocol was not requested by the client"});
    ASSERT_TRUE(wstest::runUntil(io, [&] { return client.has("CLOSED"); }));
    EXPECT_TRUE(client.has("OPEN b "));
}

TEST_F(ServerTest, HandshakeNeverCompletedGivesClosedThenFailed) {
    // The raw client opens TCP but never sends a handshake. The server gives up on it, reporting
    // Closed and then Failed, with no Connected in between.
    wstest::Peer raw({"raw-client", "--port", std::to_string(server.getPort())});
    ASSERT_TRUE(waitFor<WsActionWebsocketClientFailed>(1, std::chrono::seconds(10)));
    ASSERT_GE(events.size(), 3u);
    const auto& closed = std::get<WsActionWebsocketClientClosed>(events[events.size() - 2]);
    const auto& failed = std::get<WsActionWebsocketClientFailed>(events.back());
    EXPECT_EQ(closed.id, failed.id);
    // substr(10) skips "CONNECTED " and leaves the raw client's local port, which the server sees
    // as the remote port inside the id.
    EXPECT_EQ(failed.id, "127.0.0.1:" + raw.lines()[0].substr(10));  // "CONNECTED <port>"
    EXPECT_TRUE(all<WsActionWebsocketClientConnected>().empty());
    EXPECT_TRUE(logcap::captured("Client failed: " + failed.id));
}

TEST_F(ServerTest, ObserverExceptionKeepsTheConnectionOpenAndListed) {
    bool thrown = false;
    server.observe([&](const WsServerAction& a) {
        if (std::holds_alternative<WsActionWebsocketClientMessageReceived>(a) && !thrown) {
            thrown = true;
            // Throwing only on the first message shows that one exception neither closes the
            // connection nor removes it from the table.
            throw std::runtime_error("observer broke");
        }
    });
    wstest::Peer client(clientArgs({"--send", "first", "--expect", "1"}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientMessageReceived>());
    // The context must be restarted after runUntil's run returns; the extra 100 ms gives the
    // logged exception or any close a chance to happen.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(logcap::captured("Exception occured observer broke"));
    EXPECT_TRUE(all<WsActionWebsocketClientClosed>().empty());
    const std::string id = all<WsActionWebsocketClientConnected>()[0].id;
    server.send(id, "still here", WebsocketServer::Text);
    ASSERT_TRUE(wstest::runUntil(io, [&] { return client.has("TEXT still here"); }));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientClosed>());
    EXPECT_EQ(all<WsActionWebsocketClientClosed>().size(), 1u);
}

TEST_F(ServerTest, LateCallbacksAfterTheLastHandleAreHarmless) {
    boost::asio::io_context other;
    {
        // The server is destroyed while its accept is still pending on other. Running other
        // afterwards executes the aborted handlers, so the test passes as long as that run does
        // not crash.
        WebsocketServer doomed(other, 0);
        doomed.start();
        other.restart();
        other.run_for(std::chrono::milliseconds(20));
    }
    // The aborted accept and anything else queued must not touch freed memory.
    other.restart();
    other.run_for(std::chrono::milliseconds(50));
    SUCCEED();
}

TEST_F(ServerTest, ObserverThroughACopyAndLateObserver) {
    // The copy shares the original's connections and observers, so an observer registered through
    // the copy receives events from clients of the original.
    WebsocketServer copy = server;
    std::vector<WsServerAction> viaCopy;
    copy.observe([&](const WsServerAction& a) { viaCopy.push_back(a); });
    wstest::Peer client(clientArgs({}));
    ASSERT_TRUE(waitFor<WsActionWebsocketClientClosed>());
    // Registered after start: no listening event, but the connection's events.
    ASSERT_GE(viaCopy.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<WsActionWebsocketClientConnected>(viaCopy[0]));
}

TEST_F(ServerTest, ClosedNamesTheClientWhoseSocketIsAlreadyGone) {
    {
        // Leaving this scope kills the client while its connection is open, so the server sees the
        // socket vanish with no close handshake.
        wstest::Peer client(clientArgs({"--wait"}));
        ASSERT_TRUE(waitFor<WsActionWebsocketClientConnected>());
    }  // the client process is killed: its end of the connection vanishes without a close handshake
    ASSERT_TRUE(waitFor<WsActionWebsocketClientClosed>());
    const std::string id = all<WsActionWebsocketClientConnected>()[0].id;
    EXPECT_EQ(all<WsActionWebsocketClientClosed>()[0].id, id);
    // Its table entry went with it: sending to the id does nothing instead of failing.
    EXPECT_EQ(whatOf([&] { server.send(id, "late", WebsocketServer::Text); }), "no exception");
}
