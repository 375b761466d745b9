// The server's memory under hostile peers: an echo server in its own process, its
// peak resident memory read from the kernel, while well-behaved clients go on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ws_test_support.h"

using wstest::waitUntil;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The echo server is measured, not the sanitizer: under AddressSanitizer its
// quarantine of freed blocks (256 MiB by default) would count as the server's.
std::vector<std::string> serverEnvironment() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (options ? options : "") + ":quarantine_size_mb=16"};
}

std::string urlOf(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

// A well-behaved client has been answered at least `more` times beyond `seen`.
bool echoesGoOn(wstest::Peer& chatter, std::size_t more) {
    const std::size_t seen = chatter.count("ECHO ");
    for (int i = 0; i < 750 && chatter.count("ECHO ") < seen + more; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return chatter.count("ECHO ") >= seen + more && !chatter.has("ERROR") && !chatter.has("WRONG");
}

}  // namespace

// 40 connections each send 24 MiB of a fragmented message and never its last frame.
// Unguarded, the server would hold them all (close to 1 GiB) for good; here four
// places (one for the chatting client) and a one-second time-out hold it to a few.
TEST(ServerMemory, StalledFragmentedMessagesStayBounded) {
    wstest::Peer server(WS_ECHO_SERVER, {"--max-connections", "4", "--incomplete-timeout-ms", "1000"},
                        serverEnvironment());
    const int port = server.port();
    wstest::Peer chatter({"chatter", "--url", urlOf(port)});
    ASSERT_TRUE(chatter.waitFor("ECHO 1"));

    wstest::Peer flood({"stall-flood", "--port", std::to_string(port), "--connections", "40", "--megabytes", "24"});
    // Unguarded, the peer gives up on each connection after 30 s of silence ("ENDED n -").
    ASSERT_TRUE(flood.waitFor("ALLENDED", std::chrono::seconds(90)));
    EXPECT_TRUE(flood.has("ACCEPTED 3 REFUSED 37"));
    // Each accepted one was closed for its time-out, with a close frame saying so.
    EXPECT_EQ(flood.count("ENDED "), 3u);
    for (const auto& line : flood.lines()) {
        if (line.rfind("ENDED ", 0) == 0) {
            EXPECT_NE(line.find(" 1008 message time-out"), std::string::npos) << line;
        }
    }
    // The refused ones failed before opening; all were reported as closed.
    EXPECT_TRUE(server.waitFor("FAILED"));
    EXPECT_TRUE(waitUntil([&] { return server.count("CLOSED ") >= 40; }));

    // The chatting client was served throughout, and new clients find room again.
    EXPECT_TRUE(echoesGoOn(chatter, 5));
    wstest::Peer late({"client", "--url", urlOf(port), "--send", "after", "--expect", "1"});
    EXPECT_TRUE(late.waitFor("TEXT after"));

    const std::uint64_t peak = server.peakMemory();
    ASSERT_GT(peak, 0u);
    std::printf("echo server's peak memory: %llu MiB\n", static_cast<unsigned long long>(peak / MiB));
    EXPECT_LT(peak, 480 * MiB) << "peak " << peak / MiB << " MiB";
}

// A peer sends 1 MiB messages for the server to echo and never reads: the echoes
// pile up in its send queue. The default limit of 64 MiB drops it; unguarded the
// queue would take the whole gigabyte.
TEST(ServerMemory, PeerThatNeverReadsStaysBounded) {
    wstest::Peer server(WS_ECHO_SERVER, {}, serverEnvironment());
    const int port = server.port();
    wstest::Peer chatter({"chatter", "--url", urlOf(port)});
    ASSERT_TRUE(chatter.waitFor("ECHO 1"));

    wstest::Peer flood({"no-read-flood", "--port", std::to_string(port), "--megabytes", "1024"});
    ASSERT_TRUE(flood.waitFor("OPEN"));
    // Unguarded, all it sends is queued ("DONE").
    ASSERT_TRUE(waitUntil([&] { return flood.has("ENDED") || flood.has("DONE"); }, std::chrono::seconds(90)));
    EXPECT_TRUE(flood.has("ENDED")) << "the peer was never dropped";
    const std::string floodId = "127.0.0.1:" + flood.lines()[0].substr(5);  // "OPEN <port>"
    EXPECT_TRUE(server.waitFor("CLOSED " + floodId, std::chrono::seconds(5)));

    EXPECT_TRUE(echoesGoOn(chatter, 5));
    const std::uint64_t peak = server.peakMemory();
    ASSERT_GT(peak, 0u);
    std::printf("echo server's peak memory: %llu MiB\n", static_cast<unsigned long long>(peak / MiB));
    EXPECT_LT(peak, 480 * MiB) << "peak " << peak / MiB << " MiB";
}

// 20 upgrade requests that announce a 31 MB body and send it. An upgrade request has
// no body: each is refused before its body is read, so none of it is held. Read and
// kept, the bodies would take over 600 MB.
TEST(ServerMemory, HandshakeBodiesAreNotHeld) {
    wstest::Peer server(WS_ECHO_SERVER, {}, serverEnvironment());
    const int port = server.port();
    wstest::Peer flood({"body-flood", "--port", std::to_string(port), "--connections", "20", "--megabytes", "31"});
    ASSERT_TRUE(flood.waitFor("ALLDONE", std::chrono::seconds(120)));
    EXPECT_EQ(flood.count("ANSWER "), 20u);
    for (const auto& line : flood.lines()) {
        if (line.rfind("ANSWER ", 0) == 0) {
            EXPECT_NE(line.substr(line.size() - 4), " 101") << line << ": a request with a body was upgraded";
        }
    }
    EXPECT_TRUE(waitUntil([&] { return server.count("FAILED ") >= 20; }));

    const std::uint64_t peak = server.peakMemory();
    ASSERT_GT(peak, 0u);
    std::printf("echo server's peak memory: %llu MiB\n", static_cast<unsigned long long>(peak / MiB));
    EXPECT_LT(peak, 160 * MiB) << "peak " << peak / MiB << " MiB";
}
