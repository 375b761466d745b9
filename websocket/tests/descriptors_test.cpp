// The library's descriptors: no socket is handed on to a program the caller starts,
// not even one started while a socket is being set up, and a server out of
// descriptors waits for free ones instead of spinning.
#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <lumeko/common/log/Logger.h>

#include "lumeko/devices/WebsocketClient.h"
#include "lumeko/devices/WebsocketServer.h"
#include "ws_test_support.h"

using namespace lumeko::devices;

using wstest::waitUntil;

namespace {

std::string socketText(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string urlOf(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

// UndefinedBehaviorSanitizer's vptr check opens a pipe the first time it meets a type
// and, without a free descriptor, reports a valid object as invalid and ends the
// program. A sanitizer build of the server therefore only waits here: what it does once
// a connection ends while no descriptor is free (the layer logs it) is left to the
// normal build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizerBuild = true;
#else
constexpr bool sanitizerBuild = false;
#endif

// A program started at the worst moment for the server's listening socket: after the
// WebSocket layer has opened a socket for it and before that is bound. The layer sets
// SO_REUSEADDR in between, so this binary's own setsockopt, which the library calls
// in place of the system's, starts the child there when asked to.
std::atomic<bool> childAtReuseAddress{false};
bool childStarted = false;
std::vector<std::string> socketsOfThatChild;

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && name == SO_REUSEADDR && childAtReuseAddress.exchange(false)) {
        childStarted = true;
        socketsOfThatChild = wstest::socketsOfAChild();
    }
    return real(fd, level, name, value, length);
}

namespace {

class Descriptors : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::LoggerConfig config;
        config.logToConsole = false;
        lumeko::common::log::initializeLogger(config);
    }
    boost::asio::io_context io;
};

}  // namespace

TEST_F(Descriptors, ServerSocketsAreNotHandedToChildren) {
    WebsocketServer server(io, 0);
    std::vector<std::string> connected;
    server.observe([&](const WsServerAction& a) {
        if (auto c = std::get_if<WsActionWebsocketClientConnected>(&a)) connected.push_back(c->id);
    });
    server.start();
    const int port = server.getPort();
    wstest::Peer client({"client", "--url", urlOf(port), "--wait"});
    ASSERT_TRUE(wstest::runUntil(io, [&] { return !connected.empty(); }));
    const int clientPort = std::stoi(connected[0].substr(connected[0].rfind(':') + 1));

    const std::string accepted = socketText(wstest::tcpSocketInode(port, clientPort));
    const std::string listening = socketText(wstest::tcpSocketInode(port, 0));
    const auto own = wstest::socketsOfThisProcess();
    ASSERT_TRUE(contains(own, accepted)) << accepted;
    ASSERT_TRUE(contains(own, listening)) << listening;

    const auto inherited = wstest::socketsOfAChild();
    EXPECT_FALSE(contains(inherited, accepted)) << "the child holds the accepted connection";
    EXPECT_FALSE(contains(inherited, listening)) << "the child holds the listening socket";
}

TEST_F(Descriptors, ListeningSocketIsNotHandedToAChildStartedWhileItIsSetUp) {
    WebsocketServer server(io, 0);
    childAtReuseAddress = true;
    server.start();
    childAtReuseAddress = false;
    ASSERT_TRUE(childStarted) << "the child was not started while the socket was set up";
    const int port = server.getPort();
    ASSERT_GT(port, 0);
    const std::string listening = socketText(wstest::tcpSocketInode(port, 0));
    ASSERT_TRUE(contains(wstest::socketsOfThisProcess(), listening)) << listening;
    EXPECT_FALSE(contains(socketsOfThatChild, listening)) << "the child holds the listening socket";
}

// The connect never completes (the server's accept queue is full): the socket that
// waits for it is close-on-exec all the same.
TEST_F(Descriptors, ClientSocketIsNotHandedToChildrenWhileConnecting) {
    wstest::FullListener full;
    const auto before = wstest::connectingSocketsTo(full.port());
    WebsocketClient client(io, urlOf(full.port()));
    std::vector<std::size_t> events;
    client.observe([&](const WsClientAction& a) { events.push_back(a.index()); });
    client.connect();
    std::vector<std::uint64_t> connecting;
    ASSERT_TRUE(wstest::runUntil(io, [&] {
        connecting = wstest::connectingSocketsTo(full.port());
        return connecting.size() > before.size();
    }));
    std::string own;
    for (auto inode : connecting)
        if (std::find(before.begin(), before.end(), inode) == before.end()) own = socketText(inode);
    ASSERT_TRUE(contains(wstest::socketsOfThisProcess(), own)) << own;
    EXPECT_FALSE(contains(wstest::socketsOfAChild(), own)) << "the child holds the connecting socket";
    EXPECT_TRUE(events.empty());
}

TEST_F(Descriptors, ClientSocketIsNotHandedToChildren) {
    wstest::Peer server({"echo-server"});
    const int port = server.port();
    WebsocketClient client(io, urlOf(port));
    std::vector<std::size_t> events;
    client.observe([&](const WsClientAction& a) { events.push_back(a.index()); });
    client.connect();
    ASSERT_TRUE(wstest::runUntil(io, [&] { return !events.empty(); }));
    ASSERT_EQ(events[0], 1u);  // connected

    const std::string own = socketText(wstest::tcpSocketInodeTo(port));
    ASSERT_TRUE(contains(wstest::socketsOfThisProcess(), own)) << own;
    EXPECT_FALSE(contains(wstest::socketsOfAChild(), own)) << "the child holds the client's connection";

    client.disconnect();
    EXPECT_TRUE(wstest::runUntil(io, [&] { return events.size() >= 2; }));
}

// The echo server runs with room for 40 descriptors while 80 clients ask to connect:
// it takes what it can, and the others wait in the listen queue. Retrying the accept at
// once would keep a core busy for as long as that lasts.
TEST(ServerOutOfDescriptors, WaitsQuietlyAndServesOnceDescriptorsAreFree) {
    constexpr int limit = 40;
    wstest::Peer server("/bin/sh", {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" 2>/dev/null",
                                    WS_ECHO_SERVER});
    const int port = server.port();
    auto holder = std::make_unique<wstest::Peer>(
        std::vector<std::string>{"hold", "--port", std::to_string(port), "--connections", "80"});
    ASSERT_TRUE(holder->waitFor("HOLDING"));
    // Out of descriptors: every number below the limit is taken (one inherited above it
    // may stay open too).
    const std::size_t all = limit;
    ASSERT_TRUE(waitUntil([&] { return server.openDescriptors(limit) == all; }))
        << server.openDescriptors(limit) << " descriptors open";

    // One second without a free descriptor, reading what the server prints meanwhile so
    // that a full pipe never holds it up.
    const double before = server.cpuSeconds();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        server.lines();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double used = server.cpuSeconds() - before;
    std::printf("CPU time used in one second out of descriptors: %.2f s\n", used);
    EXPECT_EQ(server.openDescriptors(limit), all) << "the limit was not held throughout";
    EXPECT_LT(used, 0.25) << "CPU seconds used in one second without a free descriptor";
    EXPECT_LT(server.count("CONNECTED "), 80u);
    // A client that could not be accepted yet is no connection: nothing is reported for it.
    EXPECT_EQ(server.count("FAILED "), 0u);
    EXPECT_EQ(server.count("CLOSED "), 0u);

    if (sanitizerBuild) GTEST_SKIP() << "the rest needs a build without UndefinedBehaviorSanitizer";

    // The held connections end; the server goes on with the queue and serves a new client.
    holder.reset();
    wstest::Peer late({"client", "--url", urlOf(port), "--send", "after", "--expect", "1"});
    EXPECT_TRUE(late.waitFor("TEXT after")) << (late.lines().empty() ? "" : late.lines().back());
    EXPECT_TRUE(server.running());
}
