// The LNP endpoint's bounds: the connection cap, the line time-out, backpressure on a client
// whose keyword work piles up, and accepting again once descriptors were out and came back;
// and where the server application sends events: replies to the one that asked, changes to all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "LnpServer.h"
#include "lumeko/server/Application.h"
#include "lumeko/server/EntityContext.h"
#include "lumeko/server/QueuedAccessor.h"

namespace {

using namespace std::chrono_literals;
using lumeko::server::LnpServer;

// Generous: the machine may be loaded.
constexpr auto kLimit = 30s;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// A blocking loopback client with time limits on every wait.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    // A small buffer keeps what the system holds for the client small.
    void limitSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 30000) != 1) return false;
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next line, or nothing when the server closed first or nothing came in time.
    std::optional<nlohmann::json> line(std::chrono::milliseconds limit = kLimit) {
        const auto text = rawLine(limit);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text, nullptr, false);
    }
    // The next line's text (large ones are compared rather than parsed: that is slow under the
    // sanitizers).
    std::optional<std::string> rawLine(std::chrono::milliseconds limit = kLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (std::size_t searched = 0;;) {
            if (const auto at = buffer_.find('\n', searched); at != std::string::npos) {
                std::string text = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return text;
            }
            searched = buffer_.size();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) return std::nullopt;
        }
    }
    // True once the server closed the connection (what it sent before is read away).
    bool closedWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!fill(left)) return eof_;
        }
    }
    bool hello() {
        if (!send(R"({"hello":"test"})" "\n")) return false;
        const auto answer = line();
        return answer && answer->contains("welcome");
    }

private:
    bool fill(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

struct Server {
    explicit Server(LnpServer::Limits limits, LnpServer::Post post = nullptr,
                    LnpServer::KeywordHandler onKeyword = nullptr)
        : lnp("test", std::move(post), std::move(onKeyword), nullptr, 1s, limits) {
        lnp.start();
    }
    ~Server() { lnp.stop(); }
    std::uint16_t port() const { return lnp.port(); }
    LnpServer lnp;
};

TEST(LnpServer, ConnectionsBeyondTheCapAreRefusedAndRoomComesBack) {
    LnpServer::Limits limits;
    limits.maxConnections = 3;
    Server server(limits);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(clients.back()->hello()) << "client " << i;
    }
    Client extra(server.port());
    ASSERT_TRUE(extra.connected());
    const auto refusal = extra.line();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, (nlohmann::json{{"error", "too many connections"}}));
    EXPECT_TRUE(extra.closedWithin(kLimit));

    clients.pop_back();
    // The server notices the closed client in a moment.
    EXPECT_TRUE(eventually([&] {
        Client again(server.port());
        return again.hello();
    }));
}

TEST(LnpServer, AClientMustFinishALineInTime) {
    LnpServer::Limits limits;
    limits.lineTimeout = 300ms;
    Server server(limits);
    const nlohmann::json timedOut{{"error", "no complete line within 0.3 s"}};

    Client silent(server.port());  // never sends a byte
    Client unfinished(server.port());
    ASSERT_TRUE(unfinished.send(R"({"hello":"unfin)"));
    Client dripping(server.port());  // keeps sending, never finishes its line
    Client quiet(server.port());     // said hello, then listens only: kept
    ASSERT_TRUE(quiet.hello());

    const auto start = std::chrono::steady_clock::now();
    bool dripCut = false;
    for (int i = 0; i < 300 && !dripCut; ++i) {
        dripCut = !dripping.send("x");
        std::this_thread::sleep_for(20ms);
        if (std::chrono::steady_clock::now() - start > 3s) break;
    }
    for (Client* c : {&silent, &unfinished, &dripping}) {
        const auto answer = c->line();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, timedOut);
        EXPECT_TRUE(c->closedWithin(kLimit));
    }
    // The listener is still served, well past the time-out.
    EXPECT_FALSE(quiet.closedWithin(500ms));
    EXPECT_TRUE(quiet.hello());
}

// The work queue as a test runs it: tasks wait until the test runs them, on its own thread.
class HeldQueue {
public:
    LnpServer::Post post() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            return true;
        };
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    // Runs the queued tasks, and those they queue, until none is left.
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// A keyword line whose message is the text itself.
std::string rawKeywordLine(const std::string& text) { return nlohmann::json{{"keyword", text}}.dump() + "\n"; }

// An event of letters whose line ({"keywordEvent":"..."} and its line break) is lineBytes long.
std::string eventWithLine(std::size_t lineBytes, char letter) {
    constexpr std::size_t kAround = sizeof(R"({"keywordEvent":""})") - 1 + 1;
    return std::string(lineBytes - kAround, letter);
}

TEST(LnpServer, AClientsWaitingMessagesHoldItsReadingButLoseNothing) {
    LnpServer::Limits limits;
    limits.maxPendingBytes = 16 << 10;
    HeldQueue queue;
    std::vector<std::string> handled;  // on this thread only
    Server server(limits, queue.post(), [&](const std::string& message, const LnpServer::Reply&) {
        handled.push_back(message);
    });
    Client peer(server.port());
    peer.limitSendBuffer(16 << 10);
    // Far more than the budget and the sockets' buffers hold.
    constexpr int kMessages = 40000;
    const std::string padding(20, '.');
    std::string flood;
    for (int i = 0; i < kMessages; ++i) flood += rawKeywordLine(std::to_string(i) + padding);
    std::atomic<bool> sent{false};
    std::thread writer([&] { sent = peer.send(flood); });

    // Nothing is done: the server takes what the budget allows and then stops reading, so the
    // rest stays with the peer.
    EXPECT_TRUE(eventually([&] { return queue.size() == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(queue.size(), 1u);  // one turn per client

    // Doing the work lets the rest in, every message of it, in order.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (handled.size() < kMessages && std::chrono::steady_clock::now() < end) {
        queue.run();
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(sent.load());
    ASSERT_EQ(handled.size(), std::size_t{kMessages});
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(handled[i], std::to_string(i) + padding);
}

TEST(LnpServer, TheClientsMessagesAreTakenInTurn) {
    HeldQueue queue;
    std::vector<std::string> handled;
    Server server(LnpServer::Limits{}, queue.post(), [&](const std::string& message, const LnpServer::Reply&) {
        handled.push_back(message);
    });
    Client a(server.port()), b(server.port());
    std::string pipelined;
    for (int i = 0; i < 6; ++i) pipelined += rawKeywordLine("a" + std::to_string(i));
    ASSERT_TRUE(a.send(pipelined));
    ASSERT_TRUE(eventually([&] { return queue.size() == 1; }));
    ASSERT_TRUE(b.send(rawKeywordLine("b0") + rawKeywordLine("b1")));
    ASSERT_TRUE(eventually([&] { return queue.size() == 2; }));
    queue.run();
    EXPECT_EQ(handled, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "a3", "a4", "a5"}));
}

TEST(LnpServer, AClientThatHasGoneHasItsWaitingMessagesDropped) {
    LnpServer::Limits limits;
    limits.maxConnections = 1;
    HeldQueue queue;
    std::vector<std::string> handled;
    Server server(limits, queue.post(), [&](const std::string& message, const LnpServer::Reply&) {
        handled.push_back(message);
    });
    {
        Client gone(server.port());
        std::string pipelined;
        for (int i = 0; i < 50; ++i) pipelined += rawKeywordLine("gone");
        ASSERT_TRUE(gone.send(pipelined));
        ASSERT_TRUE(eventually([&] { return queue.size() == 1; }));
    }
    // Room for another client once the server has noticed.
    std::unique_ptr<Client> next;
    ASSERT_TRUE(eventually([&] {
        next = std::make_unique<Client>(server.port());
        return next->hello();
    }));
    queue.run();
    EXPECT_TRUE(handled.empty()) << handled.size() << " messages of a client that had gone were handled";
    ASSERT_TRUE(next->send(rawKeywordLine("next")));
    ASSERT_TRUE(eventually([&] { return queue.size() == 1; }));
    queue.run();
    EXPECT_EQ(handled, (std::vector<std::string>{"next"}));
}

// A client that does not read what it asked for is given no more work; another one is served
// meanwhile, and once the first reads, it gets every reply.
TEST(LnpServer, UnreadRepliesHoldTheClientsFurtherWork) {
    lumeko::server::TaskQueue queue;
    queue.start();
    std::atomic<int> big{0};
    const std::string reply = eventWithLine(LnpServer::kMaxLineBytes, 'r');
    Server server(
        LnpServer::Limits{}, [&](std::function<void()> task) { return queue.post(std::move(task)); },
        [&](const std::string& message, const LnpServer::Reply& answer) {
            if (message == "big") {
                ++big;
                answer(reply);
            } else {
                answer(message);
            }
        });
    constexpr int kRequests = 40;
    Client reader(server.port());
    std::string pipelined;
    for (int i = 0; i < kRequests; ++i) pipelined += rawKeywordLine("big");
    ASSERT_TRUE(reader.send(pipelined));

    // What the sockets' buffers take is sent; then the work stops.
    int before = -1;
    ASSERT_TRUE(eventually([&] {
        const int now = big.load();
        std::this_thread::sleep_for(300ms);
        return std::exchange(before, now) == now;
    }));
    std::cout << "figure: " << big.load() << " of " << kRequests << " replies of 1 MiB made for a client that does not read\n";
    EXPECT_LT(big.load(), kRequests / 4);

    Client other(server.port());
    ASSERT_TRUE(other.send(rawKeywordLine("small")));
    const auto answer = other.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (nlohmann::json{{"keywordEvent", "small"}}));

    const std::string replyLine = nlohmann::json{{"keywordEvent", reply}}.dump();
    for (int i = 0; i < kRequests; ++i) {
        const auto line = reader.rawLine();
        ASSERT_TRUE(line) << "reply " << i;
        ASSERT_TRUE(*line == replyLine) << "reply " << i;
    }
    EXPECT_EQ(big.load(), kRequests);
    server.lnp.stop();
    queue.stop();
}

// Changes go to every client and are not the doing of one: they do not hold a client's work,
// even while it does not read (the backlog limit bounds them).
TEST(LnpServer, ChangesDoNotHoldAClientsWork) {
    lumeko::server::TaskQueue queue;
    queue.start();
    std::atomic<int> handled{0};
    const std::string change = eventWithLine(LnpServer::kMaxLineBytes, 'c');
    LnpServer* lnp = nullptr;
    Server server(
        LnpServer::Limits{}, [&](std::function<void()> task) { return queue.post(std::move(task)); },
        [&](const std::string&, const LnpServer::Reply&) {
            lnp->broadcast(change);
            ++handled;
        });
    lnp = &server.lnp;
    constexpr int kChanges = 10;  // 10 MiB: below the backlog limit
    Client writer(server.port());
    std::string pipelined;
    for (int i = 0; i < kChanges; ++i) pipelined += rawKeywordLine("set");
    ASSERT_TRUE(writer.send(pipelined));
    EXPECT_TRUE(eventually([&] { return handled.load() == kChanges; }));
    const std::string changeLine = nlohmann::json{{"keywordEvent", change}}.dump();
    for (int i = 0; i < kChanges; ++i) {
        const auto line = writer.rawLine();
        ASSERT_TRUE(line) << "change " << i;
        ASSERT_TRUE(*line == changeLine) << "change " << i;
    }
    server.lnp.stop();
    queue.stop();
}

// No line longer than the clients take (the length the server reads, line break included) is
// sent: a reply that would be longer is answered with an error event, and a change that would
// be is sent to no one.
TEST(LnpServer, NoLineLongerThanTheCapIsSent) {
    lumeko::server::TaskQueue queue;
    queue.start();
    LnpServer* lnp = nullptr;
    // "reply <bytes>" and "change <bytes>": an event whose line is that long.
    Server server(
        LnpServer::Limits{}, [&](std::function<void()> task) { return queue.post(std::move(task)); },
        [&](const std::string& message, const LnpServer::Reply& answer) {
            const auto space = message.find(' ');
            const std::size_t bytes = std::stoul(message.substr(space + 1));
            if (message.compare(0, space, "reply") == 0)
                answer(eventWithLine(bytes, 'r'));
            else
                lnp->broadcast(eventWithLine(bytes, 'c'));
        });
    lnp = &server.lnp;
    Client asker(server.port()), other(server.port());
    ASSERT_TRUE(asker.hello());
    ASSERT_TRUE(other.hello());
    const std::string tooLong =
        nlohmann::json{{"keywordEvent", nlohmann::json{{"event", "error"},
                                                        {"message", "the reply would be a line longer than 1048576 bytes"}}
                                            .dump()}}
            .dump();
    const std::string marker = nlohmann::json{{"keywordEvent", eventWithLine(100, 'c')}}.dump();

    constexpr std::size_t kCap = LnpServer::kMaxLineBytes;
    struct Case {
        std::string kind;
        std::size_t lineBytes;
        bool sent;
    };
    for (const Case& c : {Case{"reply", kCap, true}, Case{"reply", kCap + 1, false}, Case{"reply", 3 * kCap, false},
                          Case{"change", kCap, true}, Case{"change", kCap + 1, false}}) {
        SCOPED_TRACE(c.kind + " of a " + std::to_string(c.lineBytes) + "-byte line");
        const std::string event = eventWithLine(c.lineBytes, c.kind == "reply" ? 'r' : 'c');
        const std::string line = nlohmann::json{{"keywordEvent", event}}.dump();
        ASSERT_EQ(line.size() + 1, c.lineBytes);
        EXPECT_EQ(LnpServer::eventFits(event), c.sent);
        ASSERT_TRUE(asker.send(rawKeywordLine(c.kind + " " + std::to_string(c.lineBytes))));
        if (c.kind == "reply") {
            const auto got = asker.rawLine();
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == (c.sent ? line : tooLong)) << "a line of " << got->size() + 1 << " bytes";
            continue;
        }
        // A small change follows: the next line every client gets after the change, if any.
        ASSERT_TRUE(asker.send(rawKeywordLine("change 100")));
        for (Client* client : {&asker, &other}) {
            auto got = client->rawLine();
            ASSERT_TRUE(got);
            if (c.sent) {
                EXPECT_TRUE(*got == line) << "a line of " << got->size() + 1 << " bytes";
                got = client->rawLine();
                ASSERT_TRUE(got);
            }
            EXPECT_TRUE(*got == marker) << "a line of " << got->size() + 1 << " bytes";
        }
    }
    server.lnp.stop();
    queue.stop();
}

TEST(LnpServer, AcceptsAgainOnceDescriptorsComeBack) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe) and report false errors without.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    lumeko::common::log::initializeLogger();
    lumeko::common::log::testing::startCapture();
    Server server(LnpServer::Limits{});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A small limit, then every descriptor but one taken: the client gets the last one.
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    ::close(held.back());
    held.pop_back();

    auto client = std::make_unique<Client>(server.port());
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->send(R"({"hello":"test"})" "\n"));
    // The server cannot take it now: it says so and tries again.
    const bool logged = eventually(
        [] { return lumeko::common::log::testing::captured("LNP endpoint: accepting a connection failed"); });
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(logged);

    const auto welcome = client->line();
    ASSERT_TRUE(welcome);
    EXPECT_TRUE(welcome->contains("welcome"));
    Client another(server.port());
    EXPECT_TRUE(another.hello());
    EXPECT_TRUE(eventually([] { return lumeko::common::log::testing::captured("LNP endpoint: accepting again"); }));
    lumeko::common::log::testing::stopCapture();
    lumeko::common::log::terminateLogger();
}

std::string keywordLine(const nlohmann::json& message) {
    return nlohmann::json{{"keyword", message.dump()}}.dump() + "\n";
}

// The keyword event a line carries; null for any other line (or none).
nlohmann::json eventOf(const std::optional<nlohmann::json>& line) {
    if (!line || !line->contains("keywordEvent") || !(*line)["keywordEvent"].is_string()) return nullptr;
    return nlohmann::json::parse((*line)["keywordEvent"].get<std::string>(), nullptr, false);
}

// A server application with its line endpoint; in-process events are kept.
struct RunningApp {
    RunningApp() : app(argc, argv) {
        app.create();
        app.keywordOnEvent([this](const std::string& event) {
            std::lock_guard lock(mutex);
            inProcess.push_back(nlohmann::json::parse(event));
        });
        app.run();
        const std::string endpoint = app.getEndpoint();
        port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }
    ~RunningApp() { app.teardown(); }

    int argc = 1;
    char program[9] = "lnp-test";
    char* argv[2] = {program, nullptr};
    lumeko::server::Application app;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<nlohmann::json> inProcess;
};

TEST(LnpEndpoint, RepliesGoToTheAskerAloneAndChangesToEveryone) {
    RunningApp running;
    auto& app = running.app;
    auto& mutex = running.mutex;
    auto& inProcess = running.inProcess;
    const auto port = running.port;
    Client a(port), b(port);
    ASSERT_TRUE(a.hello());
    ASSERT_TRUE(b.hello());

    auto set = [](int value) { return nlohmann::json{{"method", "set"}, {"keyword", "store/a"}, {"value", value}}; };
    const nlohmann::json get{{"method", "get"}, {"keyword", "store/a"}};
    auto changed = [](int value) {
        return nlohmann::json{{"event", "changed"}, {"keyword", "store/a"}, {"value", value}};
    };
    auto valueOf = [](int value) { return nlohmann::json{{"event", "value"}, {"keyword", "store/a"}, {"value", value}}; };
    const nlohmann::json unknown{{"event", "error"}, {"message", "unknown method"}};

    // A's requests, pipelined: every reply and change comes back to A, in order.
    struct Step {
        nlohmann::json request;
        nlohmann::json expected;  // for the provider list: its event name only
    };
    const std::vector<Step> steps{
        {set(1), changed(1)},
        {get, valueOf(1)},
        {{{"method", "list"}}, "providers"},
        {{{"method", "nope"}, {"keyword", "store/a"}}, unknown},
        {set(2), changed(2)},
        {get, valueOf(2)},
    };
    std::string pipelined;
    for (const auto& step : steps) pipelined += keywordLine(step.request);
    ASSERT_TRUE(a.send(pipelined));
    for (const auto& step : steps) {
        const auto event = eventOf(a.line());
        if (step.expected.is_string())
            EXPECT_EQ(event.value("event", ""), step.expected) << event;
        else
            EXPECT_EQ(event, step.expected);
    }

    // An in-process request is answered to the callbacks alone.
    app.keywordHandleMessage(get.dump());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !inProcess.empty() && inProcess.back() == valueOf(2);
    }));

    // B saw the changes only: anything sent its way before was queued ahead of its own answer.
    ASSERT_TRUE(b.send(keywordLine(get)));
    for (const auto& expected : {changed(1), changed(2), valueOf(2)}) EXPECT_EQ(eventOf(b.line()), expected);
    // A did not get the in-process answer, nor B's.
    ASSERT_TRUE(a.send(keywordLine(set(3))));
    EXPECT_EQ(eventOf(a.line()), changed(3));
    EXPECT_EQ(eventOf(b.line()), changed(3));
    // The in-process callbacks hear of a change just after the clients' lines are on their way.
    const std::vector<nlohmann::json> heardInProcess{changed(1), changed(2), valueOf(2), changed(3)};
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return inProcess.size() >= heardInProcess.size();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(inProcess, heardInProcess);
    }

    // A reply whose client has gone is dropped, not sent to another; the others are still
    // served. The gone client asks for another keyword, so a reply gone astray shows; its value
    // is large, so the client has gone by the time the reply is made.
    const nlohmann::json gonesValue = std::string(200000, 'g');
    ASSERT_TRUE(a.send(keywordLine({{"method", "set"}, {"keyword", "store/b"}, {"value", gonesValue}})));
    const nlohmann::json changedB{{"event", "changed"}, {"keyword", "store/b"}, {"value", gonesValue}};
    EXPECT_EQ(eventOf(a.line()), changedB);
    EXPECT_EQ(eventOf(b.line()), changedB);
    {
        Client gone(port);
        ASSERT_TRUE(gone.hello());
        ASSERT_TRUE(gone.send(keywordLine({{"method", "get"}, {"keyword", "store/b"}})));
    }
    ASSERT_TRUE(b.send(keywordLine(get)));
    EXPECT_EQ(eventOf(b.line()), valueOf(3));
    ASSERT_TRUE(a.send(keywordLine(get)));
    EXPECT_EQ(eventOf(a.line()), valueOf(3));
}

// Every line client gets a change, so a "set" whose change line would be longer than the
// clients take is refused: its sender gets an error, the old value stays, and no client, nor the
// in-process one, hears of a change. A string and an array of numbers (which the change writes
// longer than the request: 1e9 as 1000000000.0), each exactly at the cap and one byte over.
TEST(LnpEndpoint, AChangeLongerThanALineIsRefusedAndTheOldValueKept) {
    RunningApp running;
    Client setter(running.port), other(running.port);
    ASSERT_TRUE(setter.hello());
    ASSERT_TRUE(other.hello());
    constexpr std::size_t kCap = LnpServer::kMaxLineBytes;
    const std::string keyword = "store/v";
    // The line (without its line break) of an event about the keyword with the value's text.
    auto eventLine = [&](const std::string& event, const std::string& valueText) {
        const auto value = nlohmann::json::parse(valueText);
        return nlohmann::json{{"keywordEvent", nlohmann::json{{"event", event}, {"keyword", keyword}, {"value", value}}.dump()}}
            .dump();
    };
    auto setLine = [&](const std::string& valueText) {
        return rawKeywordLine(R"({"method":"set","keyword":")" + keyword + R"(","value":)" + valueText + "}");
    };
    const std::string getLine = keywordLine({{"method", "get"}, {"keyword", keyword}});
    const std::string refused =
        nlohmann::json{{"keywordEvent", nlohmann::json{{"event", "error"},
                                                        {"message", "the change would be a line longer than 1048576 bytes"}}
                                            .dump()}}
            .dump();

    // Value texts whose change line, line break included, is `bytes` long.
    auto stringOf = [&](std::size_t bytes) {
        const std::size_t around = eventLine("changed", R"("")").size() + 1;
        return "\"" + std::string(bytes - around, 's') + "\"";
    };
    auto numbersOf = [&](std::size_t bytes) {
        // A string at the end takes up what a 13-byte number ("1000000000.0,") cannot.
        const std::size_t around = eventLine("changed", R"([""])").size() + 1;
        const std::size_t numbers = (bytes - around) / 13;
        std::string text = "[";
        for (std::size_t i = 0; i < numbers; ++i) text += "1e9,";
        return text + "\"" + std::string(bytes - around - 13 * numbers, 'n') + "\"]";
    };
    // True once the in-process client's latest event is the one of that line.
    auto inProcessHeard = [&](const std::string& line) {
        const auto event = nlohmann::json::parse(nlohmann::json::parse(line)["keywordEvent"].get<std::string>());
        return eventually([&] {
            std::lock_guard lock(running.mutex);
            return !running.inProcess.empty() && running.inProcess.back() == event;
        });
    };
    struct Case {
        std::string what;
        std::string valueText;
        bool taken;
    };
    const std::vector<Case> cases{{"string at the cap", stringOf(kCap), true},
                                  {"string one over", stringOf(kCap + 1), false},
                                  {"numbers at the cap", numbersOf(kCap), true},
                                  {"numbers one over", numbersOf(kCap + 1), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string changed = eventLine("changed", c.valueText);
        ASSERT_EQ(changed.size() + 1, c.taken ? kCap : kCap + 1);
        const std::string old = R"("old )" + c.what + "\"";
        ASSERT_TRUE(setter.send(setLine(old)));
        for (Client* client : {&setter, &other}) EXPECT_EQ(client->rawLine(), eventLine("changed", old));
        // The in-process client hears of it just after the line clients' lines are on their way.
        ASSERT_TRUE(inProcessHeard(eventLine("changed", old)));
        {
            std::lock_guard lock(running.mutex);
            running.inProcess.clear();
        }

        ASSERT_TRUE(setter.send(setLine(c.valueText) + getLine));
        auto got = setter.rawLine();
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == (c.taken ? changed : refused)) << "a line of " << got->size() + 1 << " bytes";
        got = setter.rawLine();
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == eventLine("value", c.taken ? c.valueText : old)) << "a line of " << got->size() + 1 << " bytes";
        // The other client's next line: the change, or (refused) the one after it.
        const std::string after = R"("after )" + c.what + "\"";
        ASSERT_TRUE(setter.send(setLine(after)));
        EXPECT_EQ(setter.rawLine(), eventLine("changed", after));
        if (c.taken) {
            got = other.rawLine();
            ASSERT_TRUE(got);
            EXPECT_TRUE(*got == changed) << "a line of " << got->size() + 1 << " bytes";
        }
        EXPECT_EQ(other.rawLine(), eventLine("changed", after));
        ASSERT_TRUE(inProcessHeard(eventLine("changed", after)));
        std::lock_guard lock(running.mutex);
        EXPECT_EQ(running.inProcess.size(), c.taken ? 2u : 1u);
    }

    // A value put there by the server itself whose reply would not fit: an error answers the "get".
    auto context = running.app.getGlobals()->get<lumeko::server::EntityContext>();
    ASSERT_TRUE(context);
    context->work([&](lumeko::server::EntityContext& c) {
        c.db()->put("store/huge", "lumeko.keyword", std::string(kCap, 'h'));
    });
    ASSERT_TRUE(setter.send(keywordLine({{"method", "get"}, {"keyword", "store/huge"}})));
    EXPECT_EQ(eventOf(setter.line()),
              (nlohmann::json{{"event", "error"}, {"message", "the reply would be a line longer than 1048576 bytes"}}));
    // The client is still served.
    ASSERT_TRUE(setter.send(getLine));
    EXPECT_EQ(setter.rawLine(), eventLine("value", R"("after numbers one over")"));
}

// 63 peers pipeline 200 "get"s of a 900 KB value each and read nothing. The clients' work is
// taken in turn and a client's unread replies hold its further work, so a good client's own
// "get" is answered within a few seconds, and so is a task of the server's own (what the
// server inspector runs for its snapshot).
TEST(LnpEndpoint, AGoodClientIsServedInTurnWhilePeersPipelineLargeGets) {
    constexpr int kPeers = 63;
    constexpr int kGets = 200;
    // "A few seconds", generous for a loaded machine; the sanitizers make each "get" many times
    // slower (one round of the peers' "get"s takes about 10 s there).
#if defined(__SANITIZE_ADDRESS__)
    constexpr auto kAnswerBound = 40s;
#else
    constexpr auto kAnswerBound = 10s;
#endif
    RunningApp running;
    {
        Client setter(running.port);
        ASSERT_TRUE(setter.send(
            keywordLine({{"method", "set"}, {"keyword", "store/big"}, {"value", std::string(900000, 'v')}}) +
            keywordLine({{"method", "set"}, {"keyword", "store/good"}, {"value", "mine"}})));
        for (bool set = false; !set;) {
            const auto line = setter.rawLine();
            ASSERT_TRUE(line);
            set = line->find(R"(\"keyword\":\"store/good\")") != std::string::npos;
        }
    }
    Client good(running.port);
    ASSERT_TRUE(good.hello());

    std::string pipeline;
    for (int i = 0; i < kGets; ++i) pipeline += keywordLine({{"method", "get"}, {"keyword", "store/big"}});
    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Client>(running.port));
        ASSERT_TRUE(peers.back()->send(pipeline)) << "peer " << i;
    }
    std::this_thread::sleep_for(500ms);  // the server has taken the peers' requests

    auto context = running.app.getGlobals()->get<lumeko::server::EntityContext>();
    ASSERT_TRUE(context);
    const auto started = std::chrono::steady_clock::now();
    auto since = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    ASSERT_TRUE(good.send(keywordLine({{"method", "get"}, {"keyword", "store/good"}})));
    context->work([](lumeko::server::EntityContext&) {});
    const double worked = since();
    const auto answer = eventOf(good.line(2 * kAnswerBound));
    const double waited = since();
    EXPECT_EQ(answer, (nlohmann::json{{"event", "value"}, {"keyword", "store/good"}, {"value", "mine"}}));
    const double bound = std::chrono::duration<double>(kAnswerBound).count();
    EXPECT_LT(waited, bound);
    EXPECT_LT(worked, bound);
    std::cout << "figure: " << kPeers << " peers pipelining " << kGets << " gets of 900 KB: a good client's get "
              << "answered after " << waited << " s, a server task ran after " << worked << " s\n";
}

}  // namespace
