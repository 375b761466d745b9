// The keyword WebSocket server's sockets against raw TCP peers, with short limits: what an
// upgrade request gets, unfinished handshakes (time-out and cap), peers that read slowly or not
// at all against one that reads slowly and catches up, a peer whose changes meet them (one, or
// many taking turns), readers that dip under the backlog limit before each request, peers that
// reset their connections or end their sending (and read on, or not), a part of a request that
// waits (also one sent a byte per segment), and the connection after a request that came in pieces.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KeywordSocketServer.h"
#include "raw_peer.h"

namespace {

using lumeko::server::detail::KeywordSocketLimits;
using lumeko::server::detail::KeywordSocketServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using raw_peer::RawPeer;
using raw_peer::upgrade;

KeywordSocketLimits shortLimits() {
    KeywordSocketLimits limits;
    limits.handshakeTimeout = 500ms;
    limits.maxPendingHandshakes = 3;
    limits.maxPeerBacklog = 64 << 10;
    limits.backlogTime = 1000ms;
    return limits;
}

// A peer's "change:..." is a change (the message itself) for every peer, "get:..." a reply of
// the same text to the peer, "big:<n>" a reply of n bytes; "keep:..." is never finished (its
// cost stays with the peer); anything else finishes with nothing. Every message is noted with
// its ticket.
struct Server {
    std::mutex mutex;
    std::vector<std::pair<std::string, KeywordSocketServer::Ticket>> handed;
    KeywordSocketServer sockets;  // last: stopped before what its thread writes to goes
    explicit Server(KeywordSocketLimits limits = shortLimits())
        : sockets(limits, [](const std::string& origin) { return origin.empty() || origin == "http://localhost"; }) {
        sockets.setMessageHandler([this](std::string message, KeywordSocketServer::Ticket ticket) {
            {
                std::lock_guard lock(mutex);
                handed.emplace_back(message, ticket);
            }
            const std::string_view kind = std::string_view(message).substr(0, message.find(':') + 1);
            if (kind == "keep:") return;
            if (kind == "change:") return sockets.finished(std::move(ticket), {}, {message});
            if (kind == "get:") return sockets.finished(std::move(ticket), {message}, {});
            if (kind == "big:")
                return sockets.finished(std::move(ticket), {std::string(std::stoul(message.substr(4)), 'b')}, {});
            sockets.finished(std::move(ticket), {}, {});
        });
        sockets.start(true, 0);
    }
    // How the peers' messages began, in the order they were handed on.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const auto& [message, ticket] : handed) texts.push_back(message.substr(0, 32));
        return texts;
    }
};

// Joins the thread when the scope ends, also after a failed assertion.
struct Joined {
    std::thread thread;
    ~Joined() {
        if (thread.joinable()) thread.join();
    }
};

void upgradeAll(std::initializer_list<RawPeer*> peers) {
    for (RawPeer* peer : peers) {
        ASSERT_TRUE(peer->connected());
        peer->send(upgrade());
        ASSERT_EQ(peer->head().rfind("HTTP/1.1 101", 0), 0u);
        // The server counts a peer as one of its own once it has written the answer, which the
        // peer may read before that: an answered question shows it is counted, and changes
        // pushed from now on reach it.
        peer->sendText("get:counted");
        ASSERT_TRUE(peer->readable(10s));
        ASSERT_EQ(peer->text(), std::optional<std::string>("get:counted"));
    }
}

struct RequestCase {
    const char* name;
    std::string request;
    const char* answer;       // how the answer's status line begins
    const char* header = "";  // a header line the answer has, if any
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
    const std::string header = GetParam().header;
    if (!header.empty()) {
        EXPECT_NE(answer.find("\r\n" + header + "\r\n"), std::string::npos) << answer.substr(0, 200);
    }
}

// An upgrade request with this Sec-WebSocket-Version line instead of version 13's (none: without).
std::string upgradeVersion(const std::string& line) {
    std::string request = upgrade();
    const std::string thirteen = "Sec-WebSocket-Version: 13\r\n";
    return request.replace(request.find(thirteen), thirteen.size(), line);
}

// An upgrade request of exactly that many bytes, filled up with header lines of at most lineBytes
// bytes each (line end included).
std::string upgradeOfSize(std::size_t bytes, std::size_t lineBytes = 1 << 20) {
    std::string filler;
    std::size_t left = bytes - upgrade().size();
    while (left > 0) {
        // A line of "X-F: " and its line end takes at least 7 bytes: the last two share what is left.
        std::size_t line = std::min(left, lineBytes);
        if (left - line > 0 && left - line < 7) line = left - 7;
        filler += "X-F: " + std::string(line - 7, 'f') + "\r\n";
        left -= line;
    }
    return upgrade(filler);
}

const RequestCase kRequests[] = {
    {"Plain", upgrade(), "HTTP/1.1 101 Switching Protocols\r\n"},
    {"LoopbackOrigin", upgrade("Origin: http://localhost\r\n"), "HTTP/1.1 101 Switching Protocols\r\n"},
    {"ForeignOrigin", upgrade("Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden\r\n"},
    {"BytesBehindTheRequest", upgrade() + "\x81\x02hi", "HTTP/1.1 400 Bad Request\r\n"},
    {"LongerThan16KiB", upgrade("X-Filler: " + std::string(17 << 10, 'f') + "\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
    {"EndlessHead", "GET / HTTP/1.1\r\nX-Filler: " + std::string(20 << 10, 'f'), "HTTP/1.1 400 Bad Request\r\n"},
    // Up to 16 KiB a request is read, however many lines it has; one byte more is refused.
    {"Bytes15991", upgradeOfSize(15991), "HTTP/1.1 101 Switching Protocols\r\n"},
    {"Bytes15992", upgradeOfSize(15992), "HTTP/1.1 101 Switching Protocols\r\n"},
    {"Bytes16384", upgradeOfSize(16384), "HTTP/1.1 101 Switching Protocols\r\n"},
    {"Bytes16384InShortLines", upgradeOfSize(16384, 40), "HTTP/1.1 101 Switching Protocols\r\n"},
    {"Bytes16385", upgradeOfSize(16385), "HTTP/1.1 400 Bad Request\r\n"},
    {"Bytes16385InShortLines", upgradeOfSize(16385, 40), "HTTP/1.1 400 Bad Request\r\n"},
    // Refused as it is read: with the reason phrase.
    {"NoHost", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    {"HeaderLineWithoutColon", upgrade("X-Filler\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
    {"RequestLineWithoutVersion", "GET /\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    // A WebSocket version the server does not take is the client's error: 400, with the versions it takes.
    {"VersionZero", upgradeVersion("Sec-WebSocket-Version: 0\r\n"), "HTTP/1.1 400 Bad Request\r\n",
     "Sec-WebSocket-Version: 7,8,13"},
    {"VersionEmpty", upgradeVersion("Sec-WebSocket-Version:\r\n"), "HTTP/1.1 400 Bad Request\r\n",
     "Sec-WebSocket-Version: 7,8,13"},
    {"NoVersion", upgradeVersion(""), "HTTP/1.1 400 Bad Request\r\n", "Sec-WebSocket-Version: 7,8,13"},
    {"VersionTwelve", upgradeVersion("Sec-WebSocket-Version: 12\r\n"), "HTTP/1.1 400 Bad Request\r\n",
     "Sec-WebSocket-Version: 7,8,13"},
    {"VersionNotANumber", upgradeVersion("Sec-WebSocket-Version: abc\r\n"), "HTTP/1.1 400 Bad Request\r\n",
     "Sec-WebSocket-Version: 7,8,13"},
    {"VersionNegative", upgradeVersion("Sec-WebSocket-Version: -13\r\n"), "HTTP/1.1 400 Bad Request\r\n",
     "Sec-WebSocket-Version: 7,8,13"},
    // That draft's client sends its keys in two headers and 8 bytes behind the head.
    {"VersionZeroClient",
     upgradeVersion("Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n") +
         "^n:ds[4U",
     "HTTP/1.1 400 Bad Request\r\n", "Sec-WebSocket-Version: 7,8,13"},
    {"VersionEight", upgradeVersion("Sec-WebSocket-Version: 8\r\n"), "HTTP/1.1 101 Switching Protocols\r\n"},
    // A head whose lines end in a bare line feed has ended all the same: answered, not left to the time-out.
    {"BareLineFeeds",
     "GET / HTTP/1.1\nHost: 127.0.0.1\nUpgrade: websocket\nConnection: Upgrade\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nSec-WebSocket-Version: 13\n\n",
     "HTTP/1.1 400 Bad Request\r\n"},
    {"BareLineFeedThenEmptyLine", "GET / HTTP/1.1\nHost: 127.0.0.1\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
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

// A part of an upgrade request waits in the server's socket at no cost: the server looks at it
// again only once more has come, and lets it go at once if the peer ends its sending there.
struct PartCase {
    const char* name;
    bool thenFin;
    // Sent first one byte per TCP segment, a millisecond apart, instead of the request line: many
    // tiny segments fill the socket's receive memory, and the system may then report it
    // readable with nothing new to be read.
    std::size_t dripBytes = 0;
};

// Sends the bytes one per TCP segment, about a millisecond apart.
void drip(RawPeer& peer, const std::string& bytes) {
    const int on = 1;
    ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const char byte : bytes) {
        peer.send(std::string(1, byte));
        std::this_thread::sleep_for(1ms);
    }
}

void PrintTo(const PartCase& c, std::ostream* out) { *out << c.name; }

class PartOfARequestTest : public ::testing::TestWithParam<PartCase> {};

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_P(PartOfARequestTest, CostsNothingWhileItWaits) {
    KeywordSocketLimits limits = shortLimits();
    limits.handshakeTimeout = 60s;  // it is not what ends the wait
    Server server(limits);
    constexpr auto kHeld = 4s;
    RawPeer part(server.sockets.port(), 5s);
    ASSERT_TRUE(part.connected());
    const std::size_t dripBytes = GetParam().dripBytes;
    const std::string request = dripBytes > 0 ? upgradeOfSize(2 * dripBytes) : upgrade();
    const std::size_t split = dripBytes > 0 ? dripBytes : request.find("\r\n") + 2;  // else the request line
    if (dripBytes > 0) {
        drip(part, request.substr(0, split));
    } else {
        part.send(request.substr(0, split));
    }
    if (GetParam().thenFin) part.shutdownSending();
    const double from = cpuSeconds();
    std::this_thread::sleep_for(kHeld);
    const double used = cpuSeconds() - from;
    std::cout << GetParam().name << ": " << used << " s of CPU over " << kHeld.count() << " s with the part waiting\n";
    EXPECT_LT(used, 0.5) << "the server's thread looked at the part over and over";
    if (GetParam().thenFin) {
        EXPECT_TRUE(part.closedByServer()) << "a request that can never be whole was kept";
    } else {
        part.send(request.substr(split));
        EXPECT_EQ(part.head().rfind("HTTP/1.1 101", 0), 0u) << "the rest of the request was not seen";
    }
}

const PartCase kPartCases[] = {
    {"Waiting", false},
    {"ThenFin", true},
    {"OneBytePerSegmentWaiting", false, 4000},
};

INSTANTIATE_TEST_SUITE_P(Keyword, PartOfARequestTest, ::testing::ValuesIn(kPartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that came in pieces leaves a connection like any other: a lone close frame after the
// answer is answered with a close frame.
struct PiecesCase {
    const char* name;
    bool oneBytePerSegment;  // else the request line, 200 ms, the rest
};

void PrintTo(const PiecesCase& c, std::ostream* out) { *out << c.name; }

class RequestInPiecesTest : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(RequestInPiecesTest, ConnectionAnswersACloseFrame) {
    KeywordSocketLimits limits = shortLimits();
    limits.handshakeTimeout = 60s;
    Server server(limits);
    RawPeer peer(server.sockets.port(), 5s);
    ASSERT_TRUE(peer.connected());
    const std::string request = upgrade();
    if (GetParam().oneBytePerSegment) {
        drip(peer, request);
    } else {
        const std::size_t split = request.find("\r\n") + 2;
        peer.send(request.substr(0, split));
        std::this_thread::sleep_for(200ms);
        peer.send(request.substr(split));
    }
    ASSERT_EQ(peer.head().rfind("HTTP/1.1 101", 0), 0u);
    peer.send(raw_peer::closeFrame());
    EXPECT_EQ(peer.text(), std::string("\x03\xe8", 2)) << "no close frame came back";
    EXPECT_EQ(peer.end(), RawPeer::End::Fin);
}

const PiecesCase kPiecesCases[] = {
    {"TwoParts", false},
    {"OneBytePerSegment", true},
};

INSTANTIATE_TEST_SUITE_P(Keyword, RequestInPiecesTest, ::testing::ValuesIn(kPiecesCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Changes are sent to both peers: the one that reads slowly keeps up within the time over the
// limit and gets all, the one that never reads is dropped once its backlog has been over the
// limit for that time.
TEST(KeywordSockets, NonReaderDroppedSlowReaderKept) {
    auto limits = shortLimits();
    limits.backlogTime = 10s;  // the slow reader below takes some 4 s
    Server server(limits);
    RawPeer slow(server.sockets.port(), 5s, 16 << 10);
    RawPeer never(server.sockets.port(), 15s, 16 << 10);
    upgradeAll({&slow, &never});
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
    while (received < expected && std::chrono::steady_clock::now() - started < 60s) {
        const ssize_t n = ::recv(slow.fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "the slow reader was dropped after " << received << " bytes";
        received += static_cast<std::size_t>(n);
        if (received % (256 << 10) < sizeof buffer) std::this_thread::sleep_for(100ms);
    }
    sender.join();
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(never.endedUnread(20s));
    std::size_t neverGot = 0;
    EXPECT_TRUE(never.closedByServer(&neverGot));
    EXPECT_LT(neverGot, expected);
}

// A peer whose change meets a reader that takes its backlog slowly but steadily is held, and
// answered again within a few seconds: the slow reader goes once it has been over the limit for
// the limit's time, however much it takes meanwhile; a reader that catches up within that time
// stays and gets everything.
TEST(KeywordSockets, ChangingPeerHeldBehindASlowReaderIsAnsweredWithinSeconds) {
    auto limits = shortLimits();
    limits.backlogTime = 4s;
    Server server(limits);
    RawPeer slow(server.sockets.port(), 5s, 16 << 10);
    RawPeer catching(server.sockets.port(), 5s, 16 << 10);
    RawPeer changing(server.sockets.port(), 30s);
    upgradeAll({&slow, &catching, &changing});

    // Each asks for more than the systems' buffers take (several MiB): their backlogs are over
    // the limit for a while. Their first bytes tell that the replies are queued.
    const std::string big = "big:" + std::to_string(1 << 20);
    for (int i = 0; i < 16; ++i) slow.sendText(big);
    constexpr int caughtReplies = 10;
    for (int i = 0; i < caughtReplies; ++i) catching.sendText(big);
    const auto asked = Clock::now();
    ASSERT_GT(slow.readSome(4 << 10), 0u);
    ASSERT_GT(catching.readSome(4 << 10), 0u);

    // 4 KiB every 50 ms, some 80 KB/s: its 16 MiB would take it minutes.
    std::optional<RawPeer::Taken> slowTook;
    Clock::duration slowLasted{};
    Joined slowReader{std::thread([&] {
        slowTook = slow.readSlowly(4 << 10, 50ms, asked + 60s);
        slowLasted = Clock::now() - asked;
    })};
    // As slowly for the first 500 ms, then as fast as it can, until the changing peer's change.
    int caught = 0;
    bool caughtAll = false;
    Joined catchingReader{std::thread([&] {
        catching.readSlowly(4 << 10, 50ms, asked + 500ms);
        while (std::optional<std::string> message = catching.text()) {
            caught += message->size() == 1u << 20;
            if (*message == "change:mine" && caught == caughtReplies) {
                caughtAll = true;
                break;
            }
        }
    })};

    // The changing peer makes a change, then asks, one request after another (the first
    // message after the change is read before the hold takes effect).
    changing.sendText("change:mine");
    ASSERT_EQ(changing.text(), "change:mine");
    Clock::duration answeredAfter{};
    for (const std::string request : {"get:1", "get:2", "get:3"}) {
        const auto sent = Clock::now();
        changing.sendText(request);
        const std::optional<std::string> answer = changing.text();
        answeredAfter = std::max(answeredAfter, Clock::now() - sent);
        ASSERT_EQ(answer, request) << "the changing peer was held behind the slow reader";
    }
    EXPECT_LT(answeredAfter, 12s) << "the changing peer was held behind the slow reader";

    slowReader.thread.join();
    catchingReader.thread.join();
    ASSERT_TRUE(slowTook);
    EXPECT_TRUE(slowTook->closed) << "the slow reader was kept";
    EXPECT_GT(slowTook->bytes, std::size_t{128} << 10) << "the slow reader did not take what it was sent";
    EXPECT_LT(slowLasted, 15s);
    EXPECT_TRUE(caughtAll) << "the reader that caught up was dropped after " << caught << " replies";
    std::cout << "answered within " << std::chrono::duration<double>(answeredAfter).count() << " s; slow reader took "
              << slowTook->bytes << " bytes, dropped after " << std::chrono::duration<double>(slowLasted).count()
              << " s\n";
}

// Slow readers that take turns (a new one before the one before it is dropped, so one is over
// the limit at any time) hold a changing peer no longer than the backlog time each time: it
// waits only for the peers that were over the limit when it was held.
TEST(KeywordSockets, SlowReadersInTurnHoldAChangingPeerOnlyForTheBacklogTime) {
    auto limits = shortLimits();
    limits.backlogTime = 1000ms;
    Server server(limits);
    RawPeer changing(server.sockets.port(), 30s);  // longer than the stream: a hold shows as a wait
    upgradeAll({&changing});

    constexpr auto kStream = 8s;
    constexpr auto kEvery = 600ms;  // within the backlog time
    const auto streamEnd = Clock::now() + kStream;
    std::size_t arrived = 0;
    Joined arrivals{std::thread([&] {
        std::vector<std::unique_ptr<RawPeer>> slow;  // never read; closed at the end
        while (Clock::now() < streamEnd) {
            // A 4 KiB receive buffer: its 512 KiB reply stays waiting, well over the limit.
            slow.push_back(std::make_unique<RawPeer>(server.sockets.port(), 5s, 4 << 10));
            RawPeer& peer = *slow.back();
            if (peer.connected()) {
                peer.send(upgrade());
                if (peer.head().rfind("HTTP/1.1 101", 0) == 0) {
                    peer.sendText("big:" + std::to_string(512 << 10));
                    ++arrived;
                }
            }
            std::this_thread::sleep_for(kEvery);
        }
    })};

    // One change after another, each once the one before was answered, through the stream.
    Clock::duration longest{};
    int changes = 0;
    while (Clock::now() < streamEnd) {
        const std::string change = "change:" + std::to_string(changes++);
        const auto sent = Clock::now();
        changing.sendText(change);
        std::optional<std::string> answer;
        do answer = changing.text();
        while (answer && *answer != change);
        ASSERT_EQ(answer, change) << "no answer within 30 s";
        longest = std::max(longest, Clock::now() - sent);
    }
    arrivals.thread.join();
    std::cout << changes << " changes while " << arrived << " slow readers came in turn; the longest waited "
              << std::chrono::duration<double>(longest).count() << " s\n";
    EXPECT_GE(arrived, 6u);
    EXPECT_LT(longest, 3 * limits.backlogTime) << "the changing peer was held while the slow readers took turns";
}

// A reader with a small receive buffer that takes each reply down to a little less than the
// backlog limit and at once asks for the next is under the limit only for moments, just before
// its next reply is written: each spell over the limit ends there, so it is never dropped,
// however long it goes on. One that asks again while still over the limit is dropped after the
// limit's time.
struct DipCase {
    const char* name;
    std::int64_t asksBelow;  // it asks again once less than this is unread of what it asked for
    bool kept;
};

void PrintTo(const DipCase& c, std::ostream* out) { *out << c.name; }

class BacklogDipTest : public ::testing::TestWithParam<DipCase> {};

constexpr std::int64_t kDipLimit = 64 << 10;

TEST_P(BacklogDipTest, SpellOverTheLimitEndsWhenUnderIt) {
    auto limits = shortLimits();
    limits.maxPeerBacklog = kDipLimit;
    limits.backlogTime = 2s;  // a cycle of the reader below takes some 1.3 s
    Server server(limits);
    RawPeer peer(server.sockets.port(), 5s, 4 << 10);
    upgradeAll({&peer});

    constexpr std::int64_t kReply = 256 << 10;
    constexpr std::int64_t kFrame = kReply + 10;  // with a 64-bit length
    constexpr double kRate = 200 << 10;           // bytes a second, while far from asking
    const std::string ask = "big:" + std::to_string(kReply);
    const auto started = Clock::now();
    const auto until = started + 9s;
    std::int64_t unread = 0;  // of the replies asked for
    std::int64_t taken = 0;
    int asked = 0;
    bool closed = false;
    char buffer[4 << 10];
    while (Clock::now() < until) {
        if (unread < GetParam().asksBelow) {
            peer.sendText(ask);
            unread += kFrame;
            ++asked;
        }
        // The last 16 KiB over the limit as fast as it can: it asks moments after its backlog
        // went under the limit. Before that, at its pace.
        if (unread > kDipLimit + (16 << 10) &&
            Clock::now() < started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(taken / kRate))) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const ssize_t n = ::recv(peer.fd(), buffer, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, unread)), 0);
        ASSERT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "no reply came within 5 s";
        if (n <= 0) {
            closed = true;
            break;
        }
        unread -= n;
        taken += n;
    }
    const double lasted = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << GetParam().name << ": asked " << asked << " times for " << kReply << " bytes, took " << taken
              << " bytes; " << (closed ? "dropped" : "kept") << " after " << lasted << " s\n";
    if (GetParam().kept) {
        EXPECT_FALSE(closed) << "dropped after " << lasted << " s, though under the limit before each reply";
        EXPECT_GE(asked, 5);
    } else {
        EXPECT_TRUE(closed) << "kept over the limit for " << lasted << " s";
    }
}

const DipCase kDipCases[] = {
    {"DipsUnderTheLimit", kDipLimit - (1 << 10), true},
    {"StaysOverTheLimit", kDipLimit + (48 << 10), false},
};

INSTANTIATE_TEST_SUITE_P(KeywordSockets, BacklogDipTest, ::testing::ValuesIn(kDipCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that resets its connection: what had reached this system before the reset is all handed
// on, as from a peer that closed by itself (never as from one the server dropped), and the
// connection ends and frees its socket. So too when the peer is held back for its backlog at the
// time (the changes it made went to it as well, and it reads nothing) and what it was sent is all
// in the system's send queue: then no write to it fails, it is not read, and only the
// connection's state tells of the reset.
enum class ResetWhile {
    Idle,     // everything it was sent has been taken
    Writing,  // a reply to it is being written
    Held,     // held back for its backlog, nothing being written to it
};

struct ResetCase {
    const char* name;
    ResetWhile when;
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class ResetPeerTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetPeerTest, WhatReachedTheServerIsHandedOnAndTheSocketFreed) {
    auto limits = shortLimits();
    limits.maxPeerBacklog = 256 << 10;
    limits.backlogTime = 10s;  // a drop shows as such, not as a peer that was slow to go
    Server server(limits);
    RawPeer observer(server.sockets.port(), 10s);
    upgradeAll({&observer});
    const std::size_t sockets = raw_peer::openSockets();
    auto peer = std::make_unique<RawPeer>(server.sockets.port(), 10s, 4 << 10);
    upgradeAll({peer.get()});

    std::vector<std::string> expected = {"get:counted", "get:counted"};
    auto frames = [&](const std::vector<std::string>& messages) {
        std::string write;
        for (const auto& message : messages) {
            write += raw_peer::textFrame(message);
            expected.push_back(message.substr(0, 32));
        }
        return write;
    };
    std::vector<std::string> small;
    for (int i = 0; i < 10; ++i) small.push_back("change:small" + std::to_string(i));
    switch (GetParam().when) {
    case ResetWhile::Idle:
        peer->send(frames(small));
        break;
    case ResetWhile::Writing:
        peer->send(frames({"big:" + std::to_string(8 << 20)}));
        ASSERT_GT(peer->readSome(1), 0u) << "no reply began";
        peer->send(frames(small));
        break;
    case ResetWhile::Held: {
        // Each costs more than the peer's messages may, so it is read once the one before is
        // done; the fourth takes the peer's backlog over the limit.
        constexpr int kBig = 4;
        std::vector<std::string> big;
        for (int i = 0; i < kBig; ++i) big.push_back("change:big" + std::to_string(i) + ":" + std::string(75'000, 'x'));
        const std::string write = frames(big);
        Joined sender{std::thread([&] { peer->send(write); })};
        // The fourth change has been sent: the peer is held back, and what it sends now waits.
        for (int seen = 0; seen < kBig;) {
            const std::optional<std::string> change = observer.text();
            ASSERT_TRUE(change) << "the observer saw " << seen << " of the changes";
            seen += change->rfind("change:big", 0) == 0;
        }
        sender.thread.join();
        peer->send(frames(small));
        break;
    }
    }
    ASSERT_TRUE(peer->allSent(10s)) << "the server's system did not take what the peer sent";
    peer->reset();
    const auto reset = Clock::now();

    ASSERT_TRUE(raw_peer::socketsBackTo(sockets, 30s)) << "the reset connection did not end";
    std::cout << GetParam().name << ": the reset connection ended after "
              << std::chrono::duration<double>(Clock::now() - reset).count() << " s; " << server.messages().size() - 2
              << " of the peer's " << expected.size() - 2 << " messages handed on\n";
    EXPECT_EQ(server.messages(), expected);
    std::lock_guard lock(server.mutex);
    for (const auto& [message, ticket] : server.handed)
        EXPECT_NE(ticket.peerFate(), KeywordSocketServer::PeerFate::Dropped) << message.substr(0, 32);
}

const ResetCase kResetCases[] = {
    {"Idle", ResetWhile::Idle},
    {"Writing", ResetWhile::Writing},
    {"Held", ResetWhile::Held},
};

INSTANTIATE_TEST_SUITE_P(KeywordSockets, ResetPeerTest, ::testing::ValuesIn(kResetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer ends its sending (a close frame and its FIN, the FIN alone, or a close frame alone) with
// something still to be sent to it. One that reads on gets everything it was sent whole, the
// server's close frame after its own, then the end of the stream (no reset): also over the
// backlog limit, and under it when it ends its sending as the first bytes of a reply that is
// still being written arrive. One that reads nothing stays connected: its connection ends within
// a few seconds (at the end of its spell over the limit, or once it has taken nothing for the
// ending time) with a reset, so the system holds nothing more to send to it, whether it was held
// for its own backlog (its only message, a question, had been read), over the limit by another
// peer's change and not held, or under the limit; so does one that reads on in a trickle.
enum class Load {
    OwnRepliesOver,    // two replies of its own over the limit: it is held
    OthersChangeOver,  // another peer's change, over the limit: not held
    OwnReplyUnder,     // a reply of its own under the limit
};

enum class Ending { CloseAndFin, FinAlone, CloseAlone };

enum class Reading {
    Nothing,
    OnAfterAWhile,    // nothing until 0.5 s after it was sent something, then it ends and reads on
    AsTheReplyComes,  // it ends its sending as the first bytes come, and reads on at once
    Trickle,          // it ends its sending, then reads a little now and then, below half the least rate
    Steadily          // it ends its sending, then reads 32 KB a second
};

struct EndCase {
    const char* name;
    Load load;
    Ending ending;
    Reading reading;
    std::chrono::milliseconds backlogTime = 3s;
    std::uint64_t maxPeerBacklog = 64 << 10;
    std::size_t replyBytes = 300'000;  // each reply or change
    int receiveBuffer = 4 << 10;       // 0: the system's default
    std::chrono::milliseconds endingTime = 3s;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

// Whether it reads everything it was sent.
bool reads(const EndCase& c) { return c.reading != Reading::Nothing && c.reading != Reading::Trickle; }

// About 100 bytes a second, under half the least rate of 256, though more often than the ending
// time; in small segments, the finest steps its system acknowledges in.
constexpr int kTrickleSegment = 536;
constexpr std::size_t kTrickleBytes = 256;
constexpr auto kTricklePause = 2500ms;

// A modest rate, at which a reader with the default receive buffer acknowledges in steps seconds
// apart: at 32 KB a second the longest is about 4 s (about 128 KB taken), under half the ending
// time of 10 s, and over the 3 s the ending time once was (at 16 KB a second it was 8 s).
constexpr std::size_t kSteadyChunk = 4096;
constexpr auto kSteadyPause = 125ms;

class PeerThatEndsItsSendingTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(PeerThatEndsItsSendingTest, GetsEverythingWholeOrLeavesNothingInTheSystem) {
    const EndCase& c = GetParam();
    auto limits = shortLimits();
    limits.backlogTime = c.backlogTime;
    limits.endingTime = c.endingTime;
    limits.maxPeerBacklog = c.maxPeerBacklog;
    Server server(limits);
    const int port = server.sockets.port();
    RawPeer other(port, 10s);
    upgradeAll({&other});
    const std::size_t sockets = raw_peer::openSockets() + 1;  // its own socket stays
    RawPeer peer(port, 10s, c.receiveBuffer, c.reading == Reading::Trickle ? kTrickleSegment : 0);
    upgradeAll({&peer});
    std::vector<std::string> expected;  // what it is sent
    switch (c.load) {
    case Load::OwnRepliesOver:
        peer.send(raw_peer::textFrame("big:" + std::to_string(c.replyBytes)) +
                  raw_peer::textFrame("big:" + std::to_string(c.replyBytes)));
        expected.assign(2, std::string(c.replyBytes, 'b'));
        break;
    case Load::OthersChangeOver: {
        const std::string change = "change:" + std::string(c.replyBytes, 'c');
        other.sendText(change);
        ASSERT_EQ(other.text(), change);
        expected.push_back(change);
        break;
    }
    case Load::OwnReplyUnder:
        peer.sendText("big:" + std::to_string(c.replyBytes));
        expected.push_back(std::string(c.replyBytes, 'b'));
        break;
    }
    ASSERT_TRUE(peer.readable(10s)) << "nothing was sent to it";
    if (c.reading == Reading::OnAfterAWhile) std::this_thread::sleep_for(500ms);
    if (c.ending != Ending::FinAlone) peer.send(raw_peer::closeFrame());
    if (c.ending != Ending::CloseAlone) peer.shutdownSending();
    const auto ended = Clock::now();

    if (c.reading == Reading::Trickle) {
        // It reads on at its pace meanwhile, and may go on after its connection has ended.
        std::size_t taken = 0;
        for (const auto until = Clock::now() + 30s; raw_peer::openSockets() > sockets && Clock::now() < until;)
            taken += peer.readSlowly(kTrickleBytes, kTricklePause, Clock::now() + kTricklePause).bytes;
        std::cout << c.name << ": took " << taken << " bytes while its connection was kept\n";
    } else if (c.reading != Reading::Nothing) {
        if (c.reading == Reading::Steadily) peer.readSlowly(kSteadyChunk, kSteadyPause, Clock::now() + 60s, true);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::optional<std::string> message = peer.text();
            ASSERT_TRUE(message) << "message " << i << " of " << expected.size() << " did not come whole";
            EXPECT_EQ(message->size(), expected[i].size());
            EXPECT_EQ(*message, expected[i]) << "message " << i;
        }
        if (c.ending != Ending::FinAlone) {
            EXPECT_EQ(peer.text(), std::string("\x03\xe8", 2)) << "no close frame came";
        }
        EXPECT_EQ(peer.end(), RawPeer::End::Fin) << "the stream did not end cleanly";
    }
    ASSERT_TRUE(raw_peer::socketsBackTo(sockets, 30s)) << "its connection did not end";
    const double after = std::chrono::duration<double>(Clock::now() - ended).count();
    // A reader's system may acknowledge the server's FIN a moment after the reader saw it.
    std::size_t unsent = raw_peer::unsentOnClosedSockets(port);
    for (const auto until = Clock::now() + 5s; unsent > 0 && reads(c) && Clock::now() < until;
         unsent = raw_peer::unsentOnClosedSockets(port))
        std::this_thread::sleep_for(10ms);
    std::cout << c.name << ": its connection ended " << after << " s after its end; " << unsent
              << " bytes left in the system to send to it\n";
    EXPECT_EQ(unsent, 0u) << "what was still to be sent to it stays in the system";
    if (!reads(c)) {
        // It needs its bound, and a trickle one pause more (it may have read just then); twice
        // that and a little, for a busy machine.
        const auto needs = std::max(c.backlogTime, c.endingTime) + (c.reading == Reading::Trickle ? kTricklePause : 0ms);
        EXPECT_LT(after, 2 * std::chrono::duration<double>(needs).count() + 2) << "it was kept too long";
    }
}

const EndCase kEndCases[] = {
    {"OverHeldFinReadsNothing", Load::OwnRepliesOver, Ending::FinAlone, Reading::Nothing},
    {"OverHeldCloseAndFinReadsNothing", Load::OwnRepliesOver, Ending::CloseAndFin, Reading::Nothing},
    {"OverNotHeldFinReadsNothing", Load::OthersChangeOver, Ending::FinAlone, Reading::Nothing},
    {"OverNotHeldCloseAloneReadsNothing", Load::OthersChangeOver, Ending::CloseAlone, Reading::Nothing},
    {"UnderFinTrickles", Load::OwnReplyUnder, Ending::FinAlone, Reading::Trickle, 3s, 64 << 10, 32 << 10},
    {"UnderCloseAndFinReadsNothing", Load::OwnReplyUnder, Ending::CloseAndFin, Reading::Nothing, 3s, 64 << 10, 32 << 10},
    {"UnderFinReadsNothing", Load::OwnReplyUnder, Ending::FinAlone, Reading::Nothing, 3s, 64 << 10, 32 << 10},
    // Readers: never let go for their backlog meanwhile.
    {"OverHeldCloseAndFinReadsOn", Load::OwnRepliesOver, Ending::CloseAndFin, Reading::OnAfterAWhile, 60s},
    {"OverHeldFinReadsOn", Load::OwnRepliesOver, Ending::FinAlone, Reading::OnAfterAWhile, 60s},
    {"OverNotHeldCloseAndFinReadsOn", Load::OthersChangeOver, Ending::CloseAndFin, Reading::OnAfterAWhile, 60s},
    {"OverNotHeldCloseAloneReadsOn", Load::OthersChangeOver, Ending::CloseAlone, Reading::OnAfterAWhile, 60s},
    {"UnderCloseAndFinReadsOn", Load::OwnReplyUnder, Ending::CloseAndFin, Reading::OnAfterAWhile, 60s, 64 << 10,
     32 << 10},
    // A reply far larger than what the systems' buffers take at once, under the limit.
    {"UnderFinAsTheReplyComes", Load::OwnReplyUnder, Ending::FinAlone, Reading::AsTheReplyComes, 60s, 4 << 20,
     3'000'000},
    // The default limits, a reply under the limit and larger than the buffers take at once.
    {"UnderFinReadsSteadily", Load::OwnReplyUnder, Ending::FinAlone, Reading::Steadily, 3s, 1 << 20, 300'000, 0, 10s},
    {"UnderCloseAndFinAsTheReplyComes", Load::OwnReplyUnder, Ending::CloseAndFin, Reading::AsTheReplyComes, 60s,
     4 << 20, 3'000'000},
};

INSTANTIATE_TEST_SUITE_P(KeywordSockets, PeerThatEndsItsSendingTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer resets its connection while a reply to it is being written and its reading waits for
// work that is never done: the failed write is held and the connection stays. A stop ends it
// all the same, promptly, and frees the sockets.
TEST(KeywordSockets, StopWithAHeldWriteIsPrompt) {
    auto limits = shortLimits();
    limits.backlogTime = 60s;
    auto server = std::make_unique<Server>(limits);
    const std::size_t sockets = raw_peer::openSockets();  // the listening one among them
    RawPeer peer(server->sockets.port(), 10s, 4 << 10);
    upgradeAll({&peer});
    peer.sendText("big:" + std::to_string(8 << 20));
    ASSERT_GT(peer.readSome(1), 0u) << "no reply began";
    // Read once the reset is seen; together more than the peer's messages may cost.
    for (int i = 0; i < 2; ++i) peer.sendText("keep:" + std::string(40 << 10, 'k'));
    ASSERT_TRUE(peer.allSent(10s)) << "the server's system did not take what the peer sent";
    peer.reset();
    // Both messages are read: the reset was seen, and the reading now waits.
    const auto deadline = Clock::now() + 10s;
    while (server->messages().size() < 4u && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->messages().size(), 4u) << "the peer's messages were not read after its reset";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(raw_peer::openSockets(), sockets + 1) << "the connection ended before the stop";

    const auto stopping = Clock::now();
    server->sockets.stop();
    const auto stopTook = Clock::now() - stopping;
    EXPECT_LT(stopTook, 5s);
    EXPECT_EQ(raw_peer::openSockets(), sockets - 1);
    std::cout << "stop with a held write took " << std::chrono::duration<double>(stopTook).count() << " s\n";
}

// Past the hard limit a peer goes at once, however it reads.
TEST(KeywordSockets, PastTheHardLimitDroppedAtOnce) {
    auto limits = shortLimits();
    limits.backlogTime = 60s;
    limits.hardPeerBacklog = 1 << 20;
    Server server(limits);
    RawPeer slow(server.sockets.port(), 200ms, 16 << 10);
    upgradeAll({&slow});
    const std::string change(64 << 10, 'c');
    for (int i = 0; i < 128; ++i) server.sockets.finished({}, {}, {change});
    const auto pushed = Clock::now();
    const auto took = slow.readSlowly(4 << 10, 50ms, pushed + 30s);
    EXPECT_TRUE(took.closed);
    EXPECT_LT(Clock::now() - pushed, 10s);
}

}  // namespace
