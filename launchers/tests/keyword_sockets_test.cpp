// The keyword WebSocket server's sockets against raw TCP peers, with short limits: what an
// upgrade request gets, unfinished handshakes (time-out and cap), a peer that never reads
// against one that reads slowly.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KeywordSocketServer.h"

namespace {

using lumeko::server::detail::KeywordSocketLimits;
using lumeko::server::detail::KeywordSocketServer;
using namespace std::chrono_literals;

// A blocking loopback TCP client whose reads give up after the time-out.
class RawPeer {
public:
    // receiveBuffer: the system's receive buffer (0: its default), set before connecting so that
    // the window stays that small.
    explicit RawPeer(int port, std::chrono::milliseconds timeout = 5s, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // What comes until the answer's head is complete, the peer closes or the time-out.
    std::string head() {
        std::string got;
        char buffer[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the server has closed the connection (EOF or reset) within the time-out; what
    // it sent before is read away and counted.
    bool closedByServer(std::size_t* received = nullptr) {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                if (received) *received += static_cast<std::size_t>(n);
                continue;
            }
            return n == 0 || errno == ECONNRESET;
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
    bool connected_ = false;
};

std::string upgrade(const std::string& extraHeaders = {}) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extraHeaders + "\r\n";
}

KeywordSocketLimits shortLimits() {
    KeywordSocketLimits limits;
    limits.handshakeTimeout = 500ms;
    limits.maxPendingHandshakes = 3;
    limits.maxPeerBacklog = 64 << 10;
    limits.stallTimeout = 1000ms;
    return limits;
}

struct Server {
    KeywordSocketServer sockets{shortLimits(), [](const std::string& origin) {
                                    return origin.empty() || origin == "http://localhost";
                                }};
    Server() {
        sockets.setMessageHandler([this](std::string, KeywordSocketServer::Ticket ticket) { sockets.finished(ticket, {}, {}); });
        sockets.start(true, 0);
    }
};

struct RequestCase {
    const char* name;
    std::string request;
    const char* answer;  // how the answer's status line begins
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class UpgradeRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(UpgradeRequestTest, Answer) {
    Server server;
    RawPeer peer(server.sockets.port());
    ASSERT_TRUE(peer.connected());
    peer.send(GetParam().request);
    const std::string answer = peer.head();
    EXPECT_EQ(answer.rfind(GetParam().answer, 0), 0u) << answer.substr(0, 200);
}

const RequestCase kRequests[] = {
    {"Plain", upgrade(), "HTTP/1.1 101"},
    {"LoopbackOrigin", upgrade("Origin: http://localhost\r\n"), "HTTP/1.1 101"},
    {"ForeignOrigin", upgrade("Origin: http://evil.example\r\n"), "HTTP/1.1 403"},
    {"BytesBehindTheRequest", upgrade() + "\x81\x02hi", "HTTP/1.1 400"},
    {"LongerThan16KiB", upgrade("X-Filler: " + std::string(17 << 10, 'f') + "\r\n"), "HTTP/1.1 400"},
    {"EndlessHead", "GET / HTTP/1.1\r\nX-Filler: " + std::string(20 << 10, 'f'), "HTTP/1.1 400"},
};

INSTANTIATE_TEST_SUITE_P(Keyword, UpgradeRequestTest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeywordSockets, UnfinishedHandshakeIsLetGoAfterTheTimeOut) {
    Server server;
    RawPeer silent(server.sockets.port());
    RawPeer half(server.sockets.port());
    half.send("GET / HTTP/1.1\r\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(half.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(KeywordSockets, OneMoreUnfinishedHandshakeMakesTheOldestGo) {
    Server server;
    RawPeer oldest(server.sockets.port(), 400ms);  // reads end before the handshake time-out
    std::this_thread::sleep_for(50ms);
    RawPeer second(server.sockets.port(), 400ms);
    RawPeer third(server.sockets.port(), 400ms);
    std::this_thread::sleep_for(50ms);
    RawPeer fourth(server.sockets.port());
    EXPECT_TRUE(oldest.closedByServer());
    EXPECT_FALSE(second.closedByServer());  // its read timed out: still open
    RawPeer good(server.sockets.port());
    good.send(upgrade());
    EXPECT_EQ(good.head().rfind("HTTP/1.1 101", 0), 0u);
}

// Changes are sent to both peers: the one that reads slowly keeps up in the end and gets all,
// the one that never reads is dropped once its backlog is over the limit and it has taken
// nothing for the stall time.
TEST(KeywordSockets, NonReaderDroppedSlowReaderKept) {
    Server server;
    RawPeer slow(server.sockets.port(), 5s, 16 << 10);
    RawPeer never(server.sockets.port(), 5s, 16 << 10);
    for (RawPeer* peer : {&slow, &never}) {
        peer->send(upgrade());
        ASSERT_EQ(peer->head().rfind("HTTP/1.1 101", 0), 0u);
    }
    const std::string change(60 << 10, 'c');
    constexpr int changes = 150;  // 9 MB: far more than the systems' buffers and the backlog limit
    // Faster than the slow peer reads: its backlog stays over the limit while it reads.
    std::thread sender([&] {
        for (int i = 0; i < changes; ++i) {
            server.sockets.finished({}, {}, {change});
            std::this_thread::sleep_for(3ms);
        }
    });
    std::size_t received = 0;
    char buffer[16 << 10];
    const auto started = std::chrono::steady_clock::now();
    // Pauses 100 ms after every 256 KiB (well within the stall time) until all has come.
    const std::size_t expected = changes * (change.size() + 4);
    while (received < expected && std::chrono::steady_clock::now() - started < 30s) {
        const ssize_t n = ::recv(slow.fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "the slow reader was dropped after " << received << " bytes";
        received += static_cast<std::size_t>(n);
        if (received % (256 << 10) < sizeof buffer) std::this_thread::sleep_for(100ms);
    }
    sender.join();
    EXPECT_EQ(received, expected);
    std::size_t neverGot = 0;
    EXPECT_TRUE(never.closedByServer(&neverGot));
    EXPECT_LT(neverGot, expected);
}

}  // namespace
