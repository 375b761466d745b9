// The last client handle destroyed while its connection is still being made: the
// attempt ends and its socket closes, and nothing it left on the io_context touches
// the destroyed client (the sanitizer build checks the memory side of that).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <lumeko/common/log/Logger.h>

#include "lumeko/devices/WebsocketClient.h"
#include "ws_test_support.h"

using namespace lumeko::devices;
using Tcp = boost::asio::ip::tcp;

namespace {

enum class Step { Resolving, Connecting, Handshaking };

struct Case {
    const char* name;
    const char* scheme;
    Step step;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A TCP server on loopback that accepts and never answers; it notes what arrives
// and when the client's end closes.
class MuteServer {
public:
    explicit MuteServer(boost::asio::io_context& io)
        : acceptor_(io, Tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), peer_(io) {
        acceptor_.async_accept(peer_, [this](const boost::system::error_code& ec) {
            if (!ec) read();
        });
    }
    int port() const { return acceptor_.local_endpoint().port(); }

    std::size_t received = 0;
    bool ended = false;

private:
    void read() {
        peer_.async_read_some(boost::asio::buffer(buffer_), [this](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                ended = true;
                return;
            }
            received += n;
            read();
        });
    }

    Tcp::acceptor acceptor_;
    Tcp::socket peer_;
    char buffer_[4096];
};

// Runs the io_context until it has no work left; false when work remains at the limit.
bool runOut(boost::asio::io_context& io, std::chrono::seconds limit) {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        io.run_for(std::chrono::milliseconds(100));
        if (io.stopped()) return true;
    }
    return false;
}

class ClientGoneWhileConnecting : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        lumeko::common::log::LoggerConfig config;
        config.logToConsole = false;
        lumeko::common::log::initializeLogger(config);
    }
};

}  // namespace

TEST_P(ClientGoneWhileConnecting, EndsTheAttemptAndLeavesNothingBehind) {
    const Case& c = GetParam();
    boost::asio::io_context io;
    std::optional<MuteServer> mute;
    if (c.step == Step::Handshaking) mute.emplace(io);
    wstest::FullListener full;
    const int port = mute ? mute->port() : full.port();
    const auto connectingBefore = wstest::connectingSocketsTo(port).size();

    int reported = 0;
    auto client = std::make_unique<WebsocketClient>(io, std::string(c.scheme) + "://127.0.0.1:" +
                                                            std::to_string(port) + "/");
    client->observe([&](const WsClientAction&) { ++reported; });
    client->connect();
    ASSERT_TRUE(client->isConnected());
    switch (c.step) {
    case Step::Resolving:
        break;  // the io_context has not run: the resolver's answer is still to come
    case Step::Connecting:
        ASSERT_TRUE(wstest::runUntil(io, [&] { return wstest::connectingSocketsTo(port).size() > connectingBefore; }))
            << "the connect did not start";
        break;
    case Step::Handshaking:
        ASSERT_TRUE(wstest::runUntil(io, [&] { return mute->received > 0; })) << "no handshake bytes arrived";
        break;
    }
    ASSERT_EQ(reported, 0);

    client.reset();
    // Everything the attempt left on the io_context completes, and soon: far within
    // the layer's own five-second limits.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runOut(io, std::chrono::seconds(30))) << "work is left on the io_context";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(reported, 0) << "an observer was called after the last handle was gone";
    EXPECT_EQ(wstest::connectingSocketsTo(port).size(), connectingBefore) << "the connect goes on";
    if (c.step == Step::Handshaking) {
        EXPECT_TRUE(mute->ended) << "the connection was left open";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientGoneWhileConnecting,
                         ::testing::Values(Case{"PlainResolving", "ws", Step::Resolving},
                                           Case{"PlainConnecting", "ws", Step::Connecting},
                                           Case{"PlainHandshaking", "ws", Step::Handshaking},
                                           Case{"TlsResolving", "wss", Step::Resolving},
                                           Case{"TlsConnecting", "wss", Step::Connecting},
                                           Case{"TlsHandshaking", "wss", Step::Handshaking}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
