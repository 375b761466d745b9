// Listening, starting, stopping and the limits of the file server: failures that
// leave it not listening, threads and sockets at stop, time-outs, the connection
// cap and running out of descriptors.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include <lumeko/testing/processor_time.h>

#include "HttpFileServer.h"
#include "http_test_support.h"

using lumeko::services::HttpFileServer;
using namespace std::chrono_literals;

namespace {

// The processor time a process has had so far, in its own and in the system's code.
std::chrono::milliseconds processorTime(int pid) {
    return std::chrono::milliseconds(static_cast<long long>(lumeko::testing::processorSeconds(pid) * 1000));
}

// How many times `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

struct Root {
    Root() {
        dir.write("www/index.html", "<p>index</p>");
        dir.write("www/data.json", "{\"a\": 1}");
    }
    std::string path() const { return (dir.path() / "www").string(); }
    httptest::TempDir dir;
};

}  // namespace

TEST(Lifecycle, ListeningLinesOnStandardOutput) {
    Root root;
    testing::internal::CaptureStdout();
    { HttpFileServer server("127.0.0.1", 0, root.path()); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HTTP Server listening on 127.0.0.1:0\nServing directory: " + root.path() + "\n");
}

TEST(Lifecycle, FailedListenIsReportedAndTheServerRefusesToStart) {
    Root root;
    HttpFileServer first("127.0.0.1", 0, root.path());
    const auto port = first.local_port();
    ASSERT_NE(port, 0);
    const std::size_t threads = httptest::threadCount();

    struct Case {
        std::string address;
        std::uint16_t port;
        std::string line;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", port, "Error binding to address: Address already in use\n"},
        {"::1", 0, "Error binding to address: "},  // the acceptor is opened for IPv4
    };
    for (const auto& c : cases) {
        httptest::StderrCapture err;
        HttpFileServer second(c.address, c.port, root.path());
        EXPECT_EQ(second.local_port(), 0);
        second.start();
        EXPECT_EQ(httptest::threadCount(), threads);
        const std::string text = err.text();
        EXPECT_EQ(text.rfind(c.line, 0), 0u) << text;
        EXPECT_NE(text.find("HTTP Server is not listening, not starting\n"), std::string::npos) << text;
    }
    EXPECT_THROW(HttpFileServer("not an address", 0, root.path()), boost::system::system_error);
}

TEST(Lifecycle, RunWithoutStartReturnsAtOnce) {
    Root root;
    HttpFileServer server("127.0.0.1", 0, root.path());
    EXPECT_EQ(server.run(), 0u);
}

// stop() shuts every open connection down, then joins its thread: with no read
// time-out at all, a thread waiting on a silent client ends only that way. An answered
// connection that waits for its client's close is closed too.
TEST(Lifecycle, StopShutsConnectionsDownAndJoinsEveryThread) {
    Root root;
    const std::size_t before = httptest::threadCount();
    const std::size_t socketsBefore = httptest::openSockets(getpid());
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.setReadTimeout(0ms);
    server.start();
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(httptest::connectTo(server.local_port()));
    // Answered to the server's end of sending, and still connected.
    const int answered = httptest::connectTo(server.local_port());
    const std::string request = "GET /data.json HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(answered, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(httptest::closedByPeer(answered));
    ASSERT_TRUE(httptest::waitUntil([&] { return httptest::threadCount() == before + 4; }));

    server.stop();
    EXPECT_EQ(httptest::threadCount(), before);
    // No socket of the server's left: the clients' own alone.
    EXPECT_EQ(httptest::openSockets(getpid()), socketsBefore + 4);
    close(answered);
    for (int fd : idle) {
        EXPECT_TRUE(httptest::closedByPeer(fd));
        close(fd);
    }
    // Stopped means not listening: it does not start again.
    httptest::StderrCapture err;
    server.start();
    EXPECT_EQ(httptest::threadCount(), before);
    EXPECT_NE(err.text().find("HTTP Server is not listening, not starting"), std::string::npos);
}

TEST(Lifecycle, ReadTimeOutEndsAClientThatNeverFinishesItsRequest) {
    Root root;
    httptest::StderrCapture err;
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.setReadTimeout(300ms);
    server.start();
    const int fd = httptest::connectTo(server.local_port());
    const std::string part = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    EXPECT_TRUE(httptest::closedByPeer(fd, 20s));
    close(fd);
    EXPECT_TRUE(httptest::waitUntil([&] { return err.text().find("Connection error: ") != std::string::npos; }));
    EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
    // Others are still served.
    const auto lines = httptest::curl({"-i", "http://127.0.0.1:" + std::to_string(server.local_port()) + "/data.json"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
}

// A client that takes none of its answer is let go at the write time-out.
TEST(Lifecycle, WriteTimeOutEndsAClientThatStopsReading) {
    Root root;
    const std::size_t size = 64 * 1024 * 1024;
    root.dir.write("www/big.bin", std::string(size, 'b'));
    httptest::StderrCapture err;
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.setWriteTimeout(300ms);
    server.start();
    const auto go = root.dir.path() / "go";
    httptest::Process reader("/usr/bin/python3", {HTTP_PEER_SCRIPT, "slow-reader", "--port",
                                                  std::to_string(server.local_port()), "--target", "/big.bin",
                                                  "--go", go.string()});
    ASSERT_TRUE(reader.waitFor("SENT", 60s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(httptest::waitUntil([&] { return err.text().find("Connection error: ") != std::string::npos; }, 60s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("let go %lld ms after its request\n", static_cast<long long>(took.count()));
    // About the time-out; the limit leaves room for a loaded machine.
    EXPECT_LT(took, 10s);
    EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
    root.dir.write("go", "");
    ASSERT_TRUE(reader.waitFor("RECEIVED"));
    EXPECT_LT(std::stoull(reader.value("RECEIVED ")), size);
}

// Clients with the system's default receive buffer ask for a file of some megabytes and read
// none of it: each is let go at the write time-out, and the rest of its answer is never written.
// Their connections are reset, so no socket of the server's port keeps anything written for
// them, while they stay connected.
TEST(Lifecycle, ClientsLetGoMidAnswerLeaveNothingQueuedInTheSystem) {
    Root root;
    root.dir.write("www/big.bin", std::string(8 * 1024 * 1024, 'b'));  // more than the sockets' buffers hold
    httptest::StderrCapture err;
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.setWriteTimeout(300ms);
    server.start();
    const int port = server.local_port();
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(httptest::connectTo(port));
        ASSERT_GE(idle.back(), 0);
        ASSERT_EQ(write(idle.back(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }
    std::size_t mostQueued = 0;
    const auto letGo = [&] {
        mostQueued = std::max(mostQueued, httptest::sendQueues(port));
        return occurrences(err.text(), "Connection error: ") == idle.size();
    };
    ASSERT_TRUE(httptest::waitUntil(letGo, 60s)) << err.text();
    // A reset leaves nothing behind at once; the wait leaves room for a loaded machine.
    const bool nothingQueued = httptest::waitUntil([&] { return httptest::sendQueues(port) == 0; }, 5s);
    std::printf("bytes queued for the clients: %zu at most before they were let go, %zu after\n", mostQueued,
                httptest::sendQueues(port));
    EXPECT_TRUE(nothingQueued);
    EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
    for (int fd : idle) close(fd);
}

// A client that reads steadily, but too slowly for its socket to become writable again
// within the write time-out (that takes a good part of a queue of some megabytes on
// loopback): the time-out counts from the client's last progress, so it gets the whole
// file, byte for byte.
TEST(Lifecycle, WriteTimeOutCountsFromTheClientsLastProgress) {
    Root root;
    std::string content(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 167) ^ (i >> 13));
    root.dir.write("www/big.bin", content);
    httptest::StderrCapture err;
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.setWriteTimeout(500ms);
    server.start();
    const int fd = httptest::connectTo(server.local_port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

    // 4 KiB at most every 5 ms, some 800 KB/s: a megabyte taken takes longer than the time-out.
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    char buf[4096];
    auto next = start;
    for (;;) {
        next += 5ms;
        std::this_thread::sleep_until(next);
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 1000) <= 0) {
            if (std::chrono::steady_clock::now() - start > 60s) break;
            continue;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    std::printf("%zu of %zu bytes in %lld ms\n", answer.size() - bodyAt - 4, content.size(),
                static_cast<long long>(took.count()));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(answer.size() - bodyAt - 4, content.size());
    EXPECT_TRUE(answer.compare(bodyAt + 4, std::string::npos, content) == 0);
    EXPECT_EQ(err.text().find("Connection error"), std::string::npos) << err.text();
}

// Clients take a large answer each, at several rates. Progress is what the client's system
// acknowledges, and it takes more of an answer only once its receive buffer has room for a good
// part of it again, so what a client must read to keep its place depends on that buffer. Three
// have receive buffers and segments so small that the server's socket holds a few tens of
// kilobytes of the answer, so each connection keeps its place and its thread until it has taken
// all but that. Every one takes some of it within each write time-out. One takes a trickle (some
// 80 bytes a second, about 576 bytes at a time) from a server with one place: less than the
// minimum rate over the time-out, so it is let go and a client waiting for the place is served.
// Those taking 1 KiB a second and 16 KiB a second from another server are never let go and get
// their whole files. Two more have the system's default receive buffer, which their systems
// acknowledge about 100 KB at a time: with the write time-out at a third of its default, one
// reading 48 KiB a second (16 KiB a second at the default) keeps its place and gets its whole
// file, and one reading 3 KiB a second (1 KiB a second at the default) is let go, its system
// acknowledging nothing for longer than the time-out.
TEST(Lifecycle, WriteTimeOutLetsGoAClientTakingLessThanTheMinimumRate) {
    Root root;
    const std::string content = httptest::patterned(200000);
    root.dir.write("www/big.bin", content);
    // More than the sockets' default buffers hold, however they grow.
    const std::string large = httptest::patterned(16 * 1024 * 1024);
    root.dir.write("www/large.bin", large);
    httptest::StderrCapture err;  // the "Connection error" of the clients let go
    HttpFileServer onePlace("127.0.0.1", 0, root.path());
    onePlace.setMaxConnections(1);
    HttpFileServer server("127.0.0.1", 0, root.path());
    for (auto* each : {&onePlace, &server}) {
        each->setWriteTimeout(10s);
        each->start();
    }

    struct Reader {
        std::string name;
        int port;
        int rate;           // bytes a second
        int receiveBuffer;  // the least the system allows, room for 16 KiB a second, or 0: the system's default
        bool letGo;
    };
    const std::vector<Reader> readers{
        {"trickle", onePlace.local_port(), 80, 1, true},
        {"1 KiB a second", server.local_port(), 1024, 1, false},
        {"16 KiB a second", server.local_port(), 16384, 4096, false},
        {"default buffer, 48 KiB a second", server.local_port(), 48 * 1024, 0, false},
        {"default buffer, 3 KiB a second", server.local_port(), 3 * 1024, 0, true}};
    // Each takes the rest at once after two time-outs: the first one's grace, then a whole one
    // held to the rate (at 1 KiB a second the file would take minutes).
    const auto fast = root.dir.path() / "fast";
    std::vector<std::unique_ptr<httptest::Process>> clients;
    for (const auto& reader : readers) {
        clients.push_back(httptest::pacedClient(
            reader.port, reader.receiveBuffer == 0 ? "/large.bin" : "/big.bin",
            {"--rcvbuf", std::to_string(reader.receiveBuffer), "--maxseg", "1460", "--burst", "1024", "--rate",
             std::to_string(reader.rate), "--read-size", std::to_string(std::max(reader.rate / 8, 1)), "--go",
             fast.string(), "--out", (root.dir.path() / reader.name).string(), "--limit-s", "60"}));
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto& client : clients)
        ASSERT_TRUE(client->waitFor("STARTED", 60s)) << ::testing::PrintToString(client->lines());

    // The one place is taken: this client waits until the trickle is let go.
    httptest::Process waiting("/usr/bin/python3", {HTTP_PEER_SCRIPT, "waiting", "--port",
                                                   std::to_string(onePlace.local_port()), "--target", "/data.json"});
    EXPECT_TRUE(waiting.waitFor("ANSWER", 60s)) << ::testing::PrintToString(waiting.lines());
    EXPECT_EQ(waiting.value("ANSWER "), "HTTP/1.1 200 OK") << ::testing::PrintToString(waiting.lines());
    EXPECT_NE(err.text().find("Connection error: Connection timed out"), std::string::npos) << err.text();
    std::printf("the waiting client answered %lld ms after the others began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));

    std::this_thread::sleep_until(started + 20s);
    root.dir.write("fast", "");
    std::size_t letGo = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].name);
        auto& client = *clients[i];
        ASSERT_TRUE(client.finish(90s)) << ::testing::PrintToString(client.lines());
        std::printf("%s: %s\n", readers[i].name.c_str(), ::testing::PrintToString(client.lines()).c_str());
        const std::string answer = httptest::readFile(root.dir.path() / readers[i].name);
        const std::string& file = readers[i].receiveBuffer == 0 ? large : content;
        if (readers[i].letGo) {
            ++letGo;
            EXPECT_TRUE(client.has("CUT ")) << ::testing::PrintToString(client.lines());
            EXPECT_LT(answer.size(), file.size());
        } else {
            EXPECT_TRUE(client.has("WHOLE ")) << ::testing::PrintToString(client.lines());
            EXPECT_TRUE(httptest::isWholeAnswer(answer, file));
        }
    }
    // Only those were let go.
    EXPECT_EQ(occurrences(err.text(), "Connection error"), letGo) << err.text();
}

// At the cap a further client is not refused: it waits to be accepted until a
// connection ends (connections with a complete head never give way to it).
TEST(Lifecycle, ConnectionCapHoldsFurtherClientsUntilAPlaceFrees) {
    Root root;
    root.dir.write("www/big.bin", std::string(8 * 1024 * 1024, 'b'));  // more than the sockets' buffers hold
    httptest::StderrCapture err;  // the "Connection error" of the reader that leaves
    const std::size_t before = httptest::threadCount();
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.setMaxConnections(2);
    server.setWriteTimeout(0ms);  // the two readers keep their places until one leaves
    server.start();
    const int port = server.local_port();
    // Each asks for a large file and takes none of it.
    const std::string never = (root.dir.path() / "never").string();
    std::vector<std::unique_ptr<httptest::Process>> readers;
    for (int reader = 0; reader < 2; ++reader) {
        readers.push_back(std::make_unique<httptest::Process>(
            "/usr/bin/python3", std::vector<std::string>{HTTP_PEER_SCRIPT, "slow-reader", "--port", std::to_string(port),
                                                         "--target", "/big.bin", "--go", never}));
        ASSERT_TRUE(readers.back()->waitFor("SENT", 60s)) << ::testing::PrintToString(readers.back()->lines());
    }
    ASSERT_TRUE(httptest::waitUntil([&] { return httptest::threadCount() == before + 3; }))
        << httptest::threadCount() << " threads, " << before << " before";
    ASSERT_TRUE(httptest::waitUntil([&] { return httptest::acceptQueue(port) == 0; }));

    // The third client's connection reaches the listening queue and stays there:
    // no thread for it, no answer, while both places are taken.
    httptest::Process waiting("/usr/bin/python3",
                              {HTTP_PEER_SCRIPT, "waiting", "--port", std::to_string(port), "--target", "/data.json"});
    ASSERT_TRUE(waiting.waitFor("SENT", 60s)) << ::testing::PrintToString(waiting.lines());
    ASSERT_TRUE(httptest::waitUntil([&] { return httptest::acceptQueue(port) == 1; }, 60s));
    ASSERT_TRUE(waiting.waitFor("WAITING", 60s)) << ::testing::PrintToString(waiting.lines());
    EXPECT_EQ(httptest::threadCount(), before + 3);
    EXPECT_EQ(httptest::acceptQueue(port), 1u);

    readers[0].reset();  // killed: its connection ends, and with it its place
    ASSERT_TRUE(waiting.waitFor("ANSWER", 60s)) << ::testing::PrintToString(waiting.lines());
    EXPECT_EQ(waiting.value("ANSWER "), "HTTP/1.1 200 OK");
    EXPECT_EQ(httptest::acceptQueue(port), 0u);
}

// Out of descriptors, the accept loop waits between its tries (50 ms, doubling up to 1 s)
// instead of spinning, says so in one line for the whole shortage, however many tries it
// makes, and serves again once descriptors are free.
TEST(Lifecycle, DescriptorExhaustionBacksOffAndRecovers) {
    Root root;
    root.dir.write("www/big.bin", std::string(8 * 1024 * 1024, 'b'));
    // The idle clients ask for a file larger than their sockets' buffers and read nothing:
    // their connections hold their descriptors for the write time-out, neither lingering nor
    // giving way, so the shortage lasts until the test lets go.
    httptest::Process server(HTTP_TEST_SERVER, {root.path(), "--max-files", "16", "--max-connections", "1000"});
    ASSERT_TRUE(server.waitFor("PORT ", 60s)) << ::testing::PrintToString(server.lines());
    const int port = std::stoi(server.value("PORT "));
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> idle;
    for (int i = 0; i < 30; ++i) {
        idle.push_back(httptest::connectTo(port, 4096));
        ASSERT_GE(idle.back(), 0);
        ASSERT_EQ(write(idle.back(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }
    ASSERT_TRUE(server.waitFor("Accept error: Too many open files, retrying in 50 ms", 60s))
        << ::testing::PrintToString(server.lines());
    // Some seconds of tries, the clients still queued: the server's processor time stays a
    // small share of them (spinning would take all of one processor).
    const auto cpuBefore = processorTime(server.pid());
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const auto cpu = processorTime(server.pid()) - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - since;
    std::printf("%lld ms of processor time in %lld ms of shortage\n", static_cast<long long>(cpu.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    EXPECT_LT(cpu, wall / 2);
    EXPECT_GT(httptest::acceptQueue(port), 0u);
    const auto lines = server.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Accept error: ", 0) == 0; }),
              1)
        << ::testing::PrintToString(lines);

    // Serving again is asked for once the server is done with the closed clients: none
    // left in the listening queue and no socket but the listening one. Before that a
    // request may still meet the exhaustion (and rightly get a 500).
    for (int fd : idle) close(fd);
    ASSERT_TRUE(httptest::waitUntil(
        [&] { return httptest::acceptQueue(port) == 0 && httptest::openSockets(server.pid()) == 1; }, 60s))
        << ::testing::PrintToString(server.lines());
    const auto answer = httptest::curl({"-i", "http://127.0.0.1:" + std::to_string(port) + "/data.json"});
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], "HTTP/1.1 200 OK") << ::testing::PrintToString(answer)
                                            << ::testing::PrintToString(server.lines());
}

// Out of descriptors with one to three of them free and every other one held elsewhere in the
// process: nothing can be freed for a waiting client, so it is taken after the back-off all the
// same and answered, with a 500 since its file's open finds too few descriptors.
TEST(Lifecycle, AClientIsAnsweredWhenTheDescriptorsItNeedsAreHeldElsewhere) {
    Root root;
    for (const std::string free : {"1", "2", "3"}) {
        SCOPED_TRACE(free + " free");
        httptest::Process server(HTTP_TEST_SERVER, {root.path(), "--max-files", "40", "--leave-free", free});
        ASSERT_TRUE(server.waitFor("PORT ", 60s)) << ::testing::PrintToString(server.lines());
        const std::string answer = httptest::get(std::stoi(server.value("PORT ")), "/data.json");
        EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u)
            << answer << ::testing::PrintToString(server.lines());
        EXPECT_NE(answer.find("An error occurred: 'Too many open files'"), std::string::npos) << answer;
    }
}

// Out of descriptors with none lingering and no connection to give way, for a few seconds: a
// client is taken without the descriptors for its file's open only once the back-off has grown to
// its longest, so a shortage that ends meanwhile (descriptors held elsewhere in the process given
// back after 3 s) costs the client only the wait, not a 500 from an open tried too early.
TEST(Lifecycle, AClientIsAnsweredWithItsFileWhenTheShortageEndsWithinSeconds) {
    Root root;
    httptest::Process server(HTTP_TEST_SERVER,
                             {root.path(), "--max-files", "40", "--leave-free", "2", "--free-after-ms", "3000"});
    ASSERT_TRUE(server.waitFor("PORT ", 60s)) << ::testing::PrintToString(server.lines());
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = httptest::get(std::stoi(server.value("PORT ")), "/data.json");
    std::printf("answered after %lld ms: %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()),
                answer.substr(0, answer.find("\r\n")).c_str());
    EXPECT_TRUE(httptest::isWholeAnswer(answer, "{\"a\": 1}")) << answer << ::testing::PrintToString(server.lines());
}

// Out of descriptors for good (two free, every other one held elsewhere in the process) when a
// crowd of 20 clients asks at once: the first is taken once the back-off has climbed to its
// longest, and the others each at most that back-off after the one before, not after a climb of
// their own, so every one is answered (500, its file cannot be opened), the last some 24 s after
// they asked.
TEST(Lifecycle, ACrowdInALastingShortageIsTakenAtTheLongestBackOff) {
    Root root;
    httptest::Process server(HTTP_TEST_SERVER, {root.path(), "--max-files", "16", "--leave-free", "2"});
    ASSERT_TRUE(server.waitFor("PORT ", 60s)) << ::testing::PrintToString(server.lines());
    const int port = std::stoi(server.value("PORT "));
    const std::string request = "GET /data.json HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> crowd;
    for (int i = 0; i < 20; ++i) {
        crowd.push_back(httptest::connectTo(port));
        ASSERT_GE(crowd.back(), 0);
        ASSERT_EQ(write(crowd.back(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }
    const auto asked = std::chrono::steady_clock::now();
    // Each answer until the server's end of it, and when that came.
    std::vector<std::string> answers(crowd.size());
    std::vector<std::chrono::milliseconds> endedAfter(crowd.size(), std::chrono::milliseconds::max());
    std::size_t open = crowd.size();
    while (open > 0 && std::chrono::steady_clock::now() - asked < 90s) {
        std::vector<pollfd> entries;
        for (std::size_t i = 0; i < crowd.size(); ++i)
            if (endedAfter[i] == std::chrono::milliseconds::max()) entries.push_back({crowd[i], POLLIN, 0});
        if (poll(entries.data(), entries.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            if (endedAfter[i] != std::chrono::milliseconds::max()) continue;
            pollfd entry{crowd[i], POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(crowd[i], buf, sizeof buf, 0);
            if (n > 0) {
                answers[i].append(buf, static_cast<std::size_t>(n));
                continue;
            }
            endedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            --open;
        }
    }
    std::vector<long long> seconds;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        SCOPED_TRACE(i);
        close(crowd[i]);
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answers[i];
        EXPECT_NE(answers[i].find("An error occurred: 'Too many open files'"), std::string::npos) << answers[i];
        seconds.push_back(endedAfter[i] == std::chrono::milliseconds::max() ? -1 : endedAfter[i].count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("answers ended after (ms): %s\n", ::testing::PrintToString(seconds).c_str());
    // Some 24 s; the limit leaves room for a loaded machine and stays far below the minute that
    // a climb of the back-off for each client takes.
    EXPECT_LT(*std::max_element(endedAfter.begin(), endedAfter.end()), 40s);
}

// A stop while a client is in the middle of a large answer, its connection's thread waiting for
// the client to take more: the connection closes as any other, so the client gets what its
// socket holds of the answer and then the end of the stream, not a reset (only a client let go by
// the write time-out is reset). Also when the client has sent something the server never read
// (a stray line end): closed with those bytes unread, the socket would be reset, and the system
// would throw away what it still held of the answer.
TEST(Lifecycle, StopEndsAnAnswerInTheMiddleWithAnOrdinaryClose) {
    Root root;
    root.dir.write("www/big.bin", std::string(8 * 1024 * 1024, 'b'));  // more than the sockets' buffers hold
    for (const std::string stray : {"", "\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(stray));
        const std::size_t before = httptest::threadCount();
        HttpFileServer server("127.0.0.1", 0, root.path());
        server.start();
        const int fd = httptest::connectTo(server.local_port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        const timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::size_t received = 0;
        char buf[65536];
        while (received < 100000) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << errno;
            received += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(write(fd, stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
        std::this_thread::sleep_for(1s);  // the stray bytes are in the server's socket long before
        // Its thread still writes the answer.
        ASSERT_EQ(httptest::threadCount(), before + 2);

        server.stop();
        const std::size_t beforeStop = received;
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) received += static_cast<std::size_t>(n);
        const int error = n < 0 ? errno : 0;
        std::printf("%zu bytes before the stop, %zu after, then %s\n", beforeStop, received - beforeStop,
                    n == 0 ? "the end of the stream" : std::strerror(error));
        EXPECT_EQ(n, 0) << std::strerror(error);
        EXPECT_GT(received, beforeStop);
        EXPECT_LT(received, 8u * 1024 * 1024);
        close(fd);
    }
}

// Child processes started while the server runs inherit none of its descriptors: not the
// listening socket, not an accepted one, not those of the I/O context.
TEST(Lifecycle, ChildProcessesInheritNoneOfTheServersDescriptors) {
    // This process's descriptors by number, with what each refers to.
    const auto descriptors = [] {
        std::map<int, std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code gone;
            const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
            if (!gone) all[std::stoi(entry.path().filename().string())] = target;
        }
        return all;
    };
    Root root;
    const std::size_t before = httptest::threadCount();
    const auto beforeServer = descriptors();
    HttpFileServer server("127.0.0.1", 0, root.path());
    server.start();
    const int port = server.local_port();
    // One connection accepted and waiting for its head, one request served.
    const int held = httptest::connectTo(port);
    ASSERT_TRUE(httptest::waitUntil([&] { return httptest::threadCount() == before + 2; }));
    EXPECT_EQ(httptest::get(port, "/data.json").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // The server's: what is new since it was made, but the test's own client.
    std::set<std::string> servers;
    for (const auto& [fd, target] : descriptors())
        if (fd != held && !beforeServer.count(fd)) servers.insert(target);
    const auto sockets = std::count_if(servers.begin(), servers.end(), [](const std::string& t) {
        return t.rfind("socket:", 0) == 0;
    });
    ASSERT_GE(sockets, 2) << "the listening and the accepted socket";

    httptest::Process child("/bin/ls", {"-l", "/proc/self/fd/"});
    ASSERT_TRUE(child.finish());
    std::vector<std::string> inherited;
    for (const auto& line : child.lines()) {
        const auto arrow = line.find(" -> ");
        if (arrow != std::string::npos && servers.count(line.substr(arrow + 4))) inherited.push_back(line);
    }
    EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited) << " of " << ::testing::PrintToString(servers);
    close(held);
}
