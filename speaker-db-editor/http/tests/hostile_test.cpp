// Hostile clients: a served folder swapped for a link to the outside while requests
// arrive, and clients that trickle their request heads in to hold every place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lumeko/testing/swap_race.h>

#include "HttpFileServer.h"
#include "http_test_support.h"

using httptest::isWholeAnswer;
using lumeko::services::HttpFileServer;
using namespace std::chrono_literals;

namespace {

// A good client's request while the server is under attack: it is served, after the
// wait that is returned (and printed for the record).
std::chrono::milliseconds goodClientServedAfter(int port) {
    const auto start = std::chrono::steady_clock::now();
    const auto lines = httptest::curl({"-i", "http://127.0.0.1:" + std::to_string(port) + "/data.json"});
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(lines.empty() ? std::string() : lines[0], "HTTP/1.1 200 OK") << ::testing::PrintToString(lines);
    std::printf("good client served after %lld ms\n", static_cast<long long>(took.count()));
    return took;
}

// One answer as it arrives on a client's socket: its head and a body of `bodySize` bytes,
// or what came of it within the limit.
std::string receiveAnswer(int fd, std::size_t bodySize, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto whole = [&](const std::string& s) {
        const auto bodyAt = s.find("\r\n\r\n");
        return bodyAt != std::string::npos && s.size() >= bodyAt + 4 + bodySize;
    };
    std::string all;
    char buf[65536];
    while (!whole(all) && std::chrono::steady_clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

// A script of some 16 KB.
std::string script() {
    std::string text;
    for (int line = 0; text.size() < 16000; ++line)
        text += "var v" + std::to_string(line) + " = " + std::to_string(line * 7) + ";\n";
    return text;
}

// A client with a 2 KiB receive buffer that asks for the script and reads nothing yet; its
// descriptor, or -1 when it could not connect or ask.
int askForTheScript(int port) {
    static const std::string request = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const int fd = httptest::connectTo(port, 2048);
    if (fd >= 0 && write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port the test server says it listens on, once it has said it (0 when it does not).
int portOf(httptest::Process& server) {
    if (!server.waitFor("PORT ", 60s)) {
        ADD_FAILURE() << ::testing::PrintToString(server.lines());
        return 0;
    }
    return std::stoi(server.value("PORT "));
}

// Whether every client has had the start of its answer.
bool startsArrived(const std::vector<int>& clients) {
    return std::all_of(clients.begin(), clients.end(), [](int fd) {
        int arrived = 0;
        return ioctl(fd, FIONREAD, &arrived) == 0 && arrived > 0;
    });
}

// Clients that each ask for /file.bin, 200,000 bytes, and take it at the pace given (by default
// at 16 KiB a second with a 4 KiB receive buffer: some 12 s for the file, which the server's
// socket holds whole, so each one's connection lingers from the start). Each sends a stray line
// end once `folder`/stray exists, and writes what it received to `folder`/reader<i>.
std::vector<std::unique_ptr<httptest::Process>> readersOfTheFile(
    int port, int count, const std::filesystem::path& folder,
    const std::vector<std::string>& pace = {"--rcvbuf", "4096", "--rate", "16384", "--read-size", "2048"}) {
    std::vector<std::unique_ptr<httptest::Process>> readers;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> options{"--stray", (folder / "stray").string(), "--out",
                                         (folder / ("reader" + std::to_string(i))).string(), "--limit-s", "120"};
        options.insert(options.end(), pace.begin(), pace.end());
        readers.push_back(httptest::pacedClient(port, "/file.bin", options));
    }
    return readers;
}

// Waits for each reader of readersOfTheFile to end and checks that it got the whole file; how
// many did.
int readersWithTheWholeFile(const std::vector<std::unique_ptr<httptest::Process>>& readers,
                            const std::filesystem::path& folder, const std::string& content) {
    int whole = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(i);
        if (!readers[i]->finish(150s)) {
            ADD_FAILURE() << "the reader did not end: " << ::testing::PrintToString(readers[i]->lines());
            continue;
        }
        const auto verdict = httptest::isWholeAnswer(httptest::readFile(folder / ("reader" + std::to_string(i))), content);
        EXPECT_TRUE(verdict) << ::testing::PrintToString(readers[i]->lines());
        whole += verdict ? 1 : 0;
    }
    std::printf("%d of %zu readers got their whole file\n", whole, readers.size());
    return whole;
}

// While it lives, what this thread starts runs on one processor alone (the first it may use).
class OneProcessor {
public:
    OneProcessor() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t saved_{};
};

}  // namespace

// Someone who can write in the served folder swaps a folder for a link to the outside
// in a loop: whatever moment a request meets, it never gets the outside file.
TEST(HostileClients, NothingFromOutsideWhileAFolderIsSwappedForALink) {
    const std::string insideText = "inside page", outsideText = "OUTSIDE: never to be served";
    httptest::TempDir dir;
    dir.write("www/swap/page.txt", insideText);
    dir.write("outside/page.txt", outsideText);
    std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "www/swap-link");
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());
    server.start();
    const int port = server.local_port();

    std::atomic<long> inside{0}, outside{0}, notFound{0}, other{0};
    long swaps = 0;
    {
        lumeko::testing::Swapper swapper(dir.path() / "www/swap", dir.path() / "www/swap-link");
        ASSERT_TRUE(swapper.waitUntilSwapping());
        const lumeko::testing::RaceTime time(std::numeric_limits<long>::max(), 2s);
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&] {
                while (time.goOn(0, notFound)) {
                    const std::string answer = httptest::get(port, "/swap/page.txt");
                    const auto bodyAt = answer.find("\r\n\r\n");
                    const std::string body = bodyAt == std::string::npos ? "" : answer.substr(bodyAt + 4);
                    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && body == insideText)
                        ++inside;
                    else if (answer.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0)
                        ++notFound;
                    else if (answer.find(outsideText) != std::string::npos)
                        ++outside;
                    else
                        ++other;
                }
            });
        }
        for (auto& c : clients) c.join();
        swaps = swapper.swaps();
    }
    std::printf("%ld swaps: inside %ld, outside %ld, not found %ld, other %ld\n", swaps, inside.load(),
                outside.load(), notFound.load(), other.load());
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(inside, 0);
    EXPECT_GT(notFound, 0) << "the swaps were seen";
    EXPECT_GT(swaps, 1000);
}

// Clients that trickle a request head in and reconnect when dropped fill every place
// and the listening queue. With a short head time-out the places turn over quickly, so
// a good client is served long before the 30 s read time-out would free one.
TEST(HostileClients, TricklingHeadsAtTheCapStillLeaveAGoodClientServed) {
    httptest::TempDir dir;
    dir.write("www/data.json", "{\"a\": 1}");
    const std::size_t before = httptest::threadCount();
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());
    server.setMaxConnections(8);
    server.setHeaderTimeout(300ms);  // the read time-out stays at its 30 s
    server.start();
    const int port = server.local_port();

    httptest::Process tricklers("/usr/bin/python3",
                                {HTTP_PEER_SCRIPT, "dribble", "--port", std::to_string(port), "--clients", "32"});
    ASSERT_TRUE(tricklers.waitFor("STARTED", 60s)) << ::testing::PrintToString(tricklers.lines());
    // Every place taken (a thread each besides the worker), more clients queued.
    ASSERT_TRUE(httptest::waitUntil(
        [&] { return httptest::threadCount() == before + 9 && httptest::acceptQueue(port) > 0; }, 20s))
        << httptest::threadCount() << " threads, " << httptest::acceptQueue(port) << " queued";

    EXPECT_LT(goodClientServedAfter(port), 10s);
    // The cap held: never more than its threads.
    EXPECT_LE(httptest::threadCount(), before + 9);
}

// A flood of connections that send nothing fills every place and the listening queue.
// At the cap the connection that has waited longest without a complete head gives way
// to the next client once it has had a quarter second, so the places turn over every
// quarter second instead of every head time-out (10 s): a good client behind 300 silent
// connections is served after about 300 / 64 x 0.25 s, not after some 40 s.
TEST(HostileClients, SilentConnectionsGiveWayOldestFirstSoAGoodClientIsServed) {
    httptest::TempDir dir;
    dir.write("www/data.json", "{\"a\": 1}");
    const std::size_t before = httptest::threadCount();
    httptest::StderrCapture err;  // a "Connection error" line for each that gave way
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());  // 64 places, 10 s for a head
    server.start();
    const int port = server.local_port();

    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        silent.push_back(httptest::connectTo(port));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(httptest::waitUntil([&] { return httptest::threadCount() >= before + 65; }))
        << httptest::threadCount() << " threads";

    // About 1.2 s; the limit leaves room for a loaded machine and stays far below the
    // 40 s of waiting for head time-outs.
    EXPECT_LT(goodClientServedAfter(port), 15s);
    // The cap held: never more than its threads.
    EXPECT_LE(httptest::threadCount(), before + 65);
    // Oldest first: the first places taken were the first given up.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(httptest::closedByPeer(silent[static_cast<std::size_t>(i)], 5s)) << i;
    for (int fd : silent) close(fd);
    server.stop();
    EXPECT_NE(err.text().find("Connection error: no complete request head while every place was taken"),
              std::string::npos);
}

// Clients that send a complete head announcing a large body and then trickle the body in,
// a byte a second, coming back whenever they are let go. No body is ever read: each is
// answered as soon as its head is complete, so they hold no place, and a good client is
// served at once instead of after the read time-out.
TEST(HostileClients, TricklingBodiesAreRefusedAtOnceSoAGoodClientIsServed) {
    httptest::TempDir dir;
    dir.write("www/data.json", "{\"a\": 1}");
    const std::size_t before = httptest::threadCount();
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());  // 64 places, 30 s to read
    server.start();
    const int port = server.local_port();

    httptest::Process tricklers("/usr/bin/python3", {HTTP_PEER_SCRIPT, "trickle-body", "--port",
                                                     std::to_string(port), "--clients", "64"});
    ASSERT_TRUE(tricklers.waitFor("STARTED", 60s)) << ::testing::PrintToString(tricklers.lines());

    EXPECT_LT(goodClientServedAfter(port), 10s);
    EXPECT_TRUE(tricklers.waitFor("ANSWER HTTP/1.1 413 Payload Too Large", 20s))
        << ::testing::PrintToString(tricklers.lines());
    EXPECT_LE(httptest::threadCount(), before + 65);
}

// A client that goes on sending after its answer: what it sends is read and thrown away
// only for a bounded time and a bounded number of bytes, so the server closes it within
// seconds, whether it sends slowly or as fast as it can, and its thread ends.
TEST(HostileClients, AClientSendingOnAfterItsAnswerIsClosedWithinSeconds) {
    httptest::TempDir dir;
    dir.write("www/data.json", "{\"a\": 1}");
    const std::size_t before = httptest::threadCount();
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());
    server.start();
    const std::string port = std::to_string(server.local_port());
    for (const std::string pace : {"0", "20"}) {
        SCOPED_TRACE("a kilobyte every " + pace + " ms");
        const auto lines = httptest::peer({"send-on", "--port", port, "--target", "/data.json", "--pace-ms", pace});
        ASSERT_NE(std::find(lines.begin(), lines.end(), "ANSWER HTTP/1.1 200 OK"), lines.end())
            << ::testing::PrintToString(lines);
        std::string closedMs, sent;
        for (const auto& l : lines) {
            if (l.rfind("CLOSED_MS ", 0) == 0) closedMs = l.substr(10);
            if (l.rfind("SENT ", 0) == 0) sent = l.substr(5);
        }
        ASSERT_FALSE(closedMs.empty()) << ::testing::PrintToString(lines);
        std::printf("every %s ms: closed %s ms after the answer, %s bytes sent meanwhile\n", pace.c_str(),
                    closedMs.c_str(), sent.c_str());
        // About 2 s at most; the limit leaves room for a loaded machine.
        EXPECT_LT(std::stol(closedMs), 15000);
        EXPECT_LT(std::stol(sent), 64L * 1024 * 1024);
    }
    EXPECT_TRUE(httptest::waitUntil([&] { return httptest::threadCount() == before + 1; }))
        << httptest::threadCount() << " threads";
}

// Clients with a small receive buffer (2 KiB) that each ask for a script of some 16 KB and
// then read nothing. Each answer is written whole into its socket, most of it still waiting
// there for the client, and the connection's place frees at once: the lingering reader waits
// for the client's close. So every place is free again, a good client is served at once,
// not after the 30 s a client taking nothing may be waited for, and every one of the others
// still gets its whole answer once it reads.
TEST(HostileClients, AnsweredClientsThatReadNothingHoldNoPlaceSoAGoodClientIsServed) {
    httptest::TempDir dir;
    const std::string script = ::script();
    dir.write("www/app.js", script);
    dir.write("www/data.json", "{\"a\": 1}");
    const std::size_t before = httptest::threadCount();
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());  // 64 places, 30 s for a write
    server.start();
    const int port = server.local_port();

    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(askForTheScript(port));
        ASSERT_GE(idle.back(), 0);
    }
    // Every client has had the start of its answer, and every place is free again: no thread
    // but the worker's.
    ASSERT_TRUE(httptest::waitUntil([&] { return startsArrived(idle) && httptest::threadCount() == before + 1; }))
        << httptest::threadCount() << " threads";

    // At once; the limit leaves room for a loaded machine and stays far below the 30 s.
    EXPECT_LT(goodClientServedAfter(port), 5s);

    // Each connection delivers its whole answer.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        const std::string answer = receiveAnswer(idle[i], script.size(), 20s);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(script.size()) + "\r\n"), std::string::npos) << i;
        EXPECT_TRUE(isWholeAnswer(answer, script)) << i;
    }
    for (int fd : idle) close(fd);
}

// With one place: a client with a small receive buffer asks for a file larger than that
// buffer and reads nothing yet. Its answer is in its socket, so its place goes to a second
// client at once. When the first then sends a stray line end and reads, it still gets its
// whole file: what it sends after the answer is read and thrown away, never left unread
// under a closed socket, whose system would answer it with a reset and drop the rest.
TEST(HostileClients, AClientWhosePlaceWentToAnotherGetsItsWholeAnswerAfterALateByte) {
    httptest::TempDir dir;
    const std::string content = httptest::patterned(200000);
    dir.write("www/file.bin", content);
    dir.write("www/data.json", "{\"a\": 1}");
    HttpFileServer server("127.0.0.1", 0, (dir.path() / "www").string());
    server.setMaxConnections(1);
    server.start();
    const int port = server.local_port();

    const int first = httptest::connectTo(port, 4096);
    ASSERT_GE(first, 0);
    const std::string request = "GET /file.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(first, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(httptest::waitUntil([&] { return startsArrived({first}); }));
    std::this_thread::sleep_for(300ms);

    // At once; the limit leaves room for a loaded machine.
    EXPECT_LT(goodClientServedAfter(port), 5s);

    ASSERT_EQ(write(first, "\r\n", 2), 2);
    std::this_thread::sleep_for(100ms);
    const std::string answer = receiveAnswer(first, content.size(), 20s);
    EXPECT_TRUE(isWholeAnswer(answer, content));
    // Nothing more, and no reset: the server's end of sending.
    const timeval limit{10, 0};
    setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char more;
    EXPECT_EQ(recv(first, &more, 1, 0), 0) << errno;
    close(first);
}

// A flood of clients that each ask for a script with a small receive buffer and then read
// nothing, each answered at once: no more of their connections linger (a descriptor each)
// than the reader's bound allows, and a good client is served meanwhile. The system
// delivers an answer after the close as well, so every client still gets its whole script.
TEST(HostileClients, LingeringConnectionsStayWithinTheirBoundUnderAFlood) {
    httptest::TempDir dir;
    const std::string script = ::script();
    dir.write("www/app.js", script);
    dir.write("www/data.json", "{\"a\": 1}");
    httptest::Process server(HTTP_TEST_SERVER, {(dir.path() / "www").string(), "--max-lingering", "8"});
    const int port = portOf(server);
    ASSERT_NE(port, 0);

    std::vector<int> flood;
    std::size_t most = 0;  // the server's sockets, as seen while the flood came
    for (int i = 0; i < 200; ++i) {
        flood.push_back(askForTheScript(port));
        ASSERT_GE(flood.back(), 0);
        most = std::max(most, httptest::openSockets(server.pid()));
    }
    ASSERT_TRUE(httptest::waitUntil([&] { return startsArrived(flood); }));
    // The listening socket and the lingering connections: each of these clients would keep
    // its connection lingering for the 30 s of the write time-out.
    EXPECT_TRUE(httptest::waitUntil([&] { return httptest::openSockets(server.pid()) <= 1 + 8; }, 10s))
        << httptest::openSockets(server.pid()) << " sockets";
    std::printf("the server's sockets: %zu at most while the flood came, %zu after it\n", most,
                httptest::openSockets(server.pid()));
    EXPECT_LT(goodClientServedAfter(port), 5s);
    EXPECT_LE(httptest::openSockets(server.pid()), 1u + 8u);

    for (std::size_t i = 0; i < flood.size(); ++i)
        EXPECT_TRUE(isWholeAnswer(receiveAnswer(flood[i], script.size(), 20s), script)) << i;
    for (int fd : flood) close(fd);
}

// Readers still taking their answers, each with a stray line end to send, linger beside a flood
// of answered clients that read nothing, past the lingering bound. Those whose clients take
// nothing are closed, the oldest first, and the readers keep their connections: their line ends
// are read, not met by a reset, and each gets its whole file. The bound holds meanwhile, and the
// flood's clients still get their whole scripts, delivered after the close.
TEST(HostileClients, ReadersTakingTheirAnswersKeepThemPastTheLingeringBound) {
    httptest::TempDir dir;
    const std::string content = httptest::patterned(200000);
    const std::string script = ::script();
    dir.write("www/file.bin", content);
    dir.write("www/app.js", script);
    httptest::Process server(HTTP_TEST_SERVER, {(dir.path() / "www").string(), "--max-lingering", "16"});
    const int port = portOf(server);
    ASSERT_NE(port, 0);

    const auto readers = readersOfTheFile(port, 4, dir.path());
    for (auto& reader : readers)
        ASSERT_TRUE(reader->waitFor("STARTED", 60s)) << ::testing::PrintToString(reader->lines());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);  // they have been taking their answers for a while

    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(askForTheScript(port));
        ASSERT_GE(flood.back(), 0);
    }
    ASSERT_TRUE(httptest::waitUntil([&] { return startsArrived(flood); }));
    EXPECT_TRUE(httptest::waitUntil([&] { return httptest::openSockets(server.pid()) <= 1 + 16; }, 10s))
        << httptest::openSockets(server.pid()) << " sockets";
    dir.write("stray", "");  // each reader sends its line end
    std::printf("the stray line ends asked for %lld ms after the readers began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));

    readersWithTheWholeFile(readers, dir.path(), content);
    for (std::size_t i = 0; i < flood.size(); ++i)
        EXPECT_TRUE(isWholeAnswer(receiveAnswer(flood[i], script.size(), 20s), script)) << i;
    for (int fd : flood) close(fd);
}

// Both places of a lingering bound of two are held by readers still taking their answers (a
// stray line end each to send later) when a third client's answer, a small file that it reads at
// once, comes to linger. The newcomer is one of those the bound chooses from: its client has its
// whole answer, so its connection is the one closed, and both readers' line ends are read, not
// met by a reset, so each gets its whole file. Whole is every byte of the answer acknowledged,
// the FIN after it aside: a client keeping its connection, as a browser does, acknowledges the
// FIN only with a delayed ACK, after the bound has chosen, and readers with the system's default
// receive buffer, which at 8 KiB a second acknowledges nothing for seconds, would otherwise count
// as taking nothing since they began to linger, and the older of them would go.
TEST(HostileClients, AClientAnsweredWholeIsClosedAtTheLingeringBoundBeforeAReader) {
    struct Case {
        const char* name;
        std::vector<std::string> pace;  // the readers'
        std::size_t smallSize;
        // From the moment both readers linger: when the third client asks, when it closes (at once
        // after its answer when that is earlier) and when the readers send their line ends.
        std::chrono::milliseconds thirdAsks, thirdCloses, stray;
    };
    const std::vector<Case> cases{
        {"4 KiB buffers, acknowledging for 3 s; the client closes at once",
         {"--rcvbuf", "4096", "--rate", "16384", "--read-size", "2048"}, 250, 3s, 0s, 4s},
        {"default buffers; the client closes 2 s later", {"--rate", "8192", "--read-size", "1024"}, 1797, 100ms,
         2100ms, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::TempDir dir;
        const std::string content = httptest::patterned(200000);
        const std::string small = httptest::patterned(c.smallSize);
        dir.write("www/file.bin", content);
        dir.write("www/small.bin", small);
        httptest::Process server(HTTP_TEST_SERVER, {(dir.path() / "www").string(), "--max-lingering", "2"});
        const int port = portOf(server);
        ASSERT_NE(port, 0);

        // At their pace until the line ends have been read, then the rest at once.
        auto pace = c.pace;
        pace.insert(pace.end(), {"--go", (dir.path() / "go").string()});
        const auto readers = readersOfTheFile(port, 2, dir.path(), pace);
        for (auto& reader : readers)
            ASSERT_TRUE(reader->waitFor("STARTED", 60s)) << ::testing::PrintToString(reader->lines());
        // Both answers are in their sockets: no thread in the server but its main one and the worker.
        ASSERT_TRUE(httptest::waitUntil([&] { return httptest::threadCount(server.pid()) == 2; }))
            << httptest::threadCount(server.pid()) << " threads";
        const auto started = std::chrono::steady_clock::now();

        std::this_thread::sleep_until(started + c.thirdAsks);
        const int third = httptest::connectTo(port);
        ASSERT_GE(third, 0);
        const std::string request = "GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(write(third, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(isWholeAnswer(receiveAnswer(third, small.size(), 20s), small));
        std::this_thread::sleep_until(started + c.thirdCloses);
        close(third);
        std::this_thread::sleep_until(started + c.stray);
        dir.write("stray", "");  // each reader sends its line end
        std::this_thread::sleep_until(started + std::max(c.stray, c.thirdCloses) + 400ms);
        dir.write("go", "");
        readersWithTheWholeFile(readers, dir.path(), content);
    }
}

// The process out of descriptors, and every one of them held by an answered connection whose
// client reads nothing (each would linger for the 30 s of the write time-out): those that
// linger longest give theirs up, so a good client is still served within seconds.
TEST(HostileClients, LingeringConnectionsGiveUpTheirDescriptorsToANewClient) {
    httptest::TempDir dir;
    const std::string script = ::script();
    dir.write("www/app.js", script);
    dir.write("www/data.json", "{\"a\": 1}");
    httptest::Process server(HTTP_TEST_SERVER, {(dir.path() / "www").string(), "--max-files", "40"});
    const int port = portOf(server);
    ASSERT_NE(port, 0);

    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(askForTheScript(port));
        ASSERT_GE(idle.back(), 0);
    }
    // As many as the descriptors allowed have had the start of their answers.
    std::this_thread::sleep_for(1s);
    // The limit leaves room for a loaded machine and stays far below the 30 s.
    EXPECT_LT(goodClientServedAfter(port), 5s);
    if (::testing::Test::HasFailure()) std::printf("%s\n", ::testing::PrintToString(server.lines()).c_str());
    for (int fd : idle) close(fd);
}

// A crowd larger than the descriptors arrives at once (queued while the server is stopped)
// at a server on one processor, so that its accept loop runs ahead of the connections'
// threads: every client is answered with its whole file, none with "Too many open files".
TEST(HostileClients, ACrowdBeyondTheDescriptorsIsServedWhole) {
    httptest::TempDir dir;
    const std::string script = ::script();
    dir.write("www/app.js", script);
    std::optional<httptest::Process> server;
    {
        OneProcessor pinned;
        server.emplace(HTTP_TEST_SERVER, std::vector<std::string>{(dir.path() / "www").string(), "--max-files", "40"});
    }
    const int port = portOf(*server);
    ASSERT_NE(port, 0);

    std::vector<int> crowd;
    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    for (int i = 0; i < 60; ++i) {
        crowd.push_back(askForTheScript(port));
        ASSERT_GE(crowd.back(), 0);
    }
    ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
    int whole = 0;
    for (int fd : crowd) {
        const auto answer = receiveAnswer(fd, script.size(), 20s);
        const auto verdict = isWholeAnswer(answer, script);
        EXPECT_TRUE(verdict) << answer.substr(0, answer.find("\r\n"));
        whole += verdict ? 1 : 0;
        close(fd);
    }
    std::printf("%d of %zu clients got their whole file\n", whole, crowd.size());
    if (::testing::Test::HasFailure()) std::printf("%s\n", ::testing::PrintToString(server->lines()).c_str());
}

// The process out of descriptors, every one of them held by a connection that sends nothing,
// and none lingering: those connections give way as at the cap, so a good client is served
// within seconds, not after their head time-outs one batch at a time.
TEST(HostileClients, SilentConnectionsGiveUpTheirDescriptorsToANewClient) {
    httptest::TempDir dir;
    dir.write("www/data.json", "{\"a\": 1}");
    httptest::Process server(HTTP_TEST_SERVER, {(dir.path() / "www").string(), "--max-files", "40"});
    const int port = portOf(server);
    ASSERT_NE(port, 0);

    std::vector<int> silent;
    for (int i = 0; i < 60; ++i) {
        silent.push_back(httptest::connectTo(port));
        ASSERT_GE(silent.back(), 0);
    }
    // The first of them have had their grace.
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(goodClientServedAfter(port), 5s);
    if (::testing::Test::HasFailure()) std::printf("%s\n", ::testing::PrintToString(server.lines()).c_str());
    for (int fd : silent) close(fd);
}
