// The WebSocket acceptor in a process that runs out of descriptors: connections that never
// finish a handshake flood it (before or after a good connection, or all the time), and good
// clients are still served at once, during the flood and after it ends, while it waits without
// spinning. With nothing to drop, accepting pauses and resumes once a descriptor is back, every
// shortage from the first interval. Connections that close at once, flooding a process with
// descriptors to spare, cost no good client its place below the cap of unfinished handshakes,
// nor do connections that send a byte now and then cost one that sends its request a moment
// after connecting. A request's end is found however the reads split it, and a request with a
// line longer than Qt's server reads is answered 400.
// What Qt loads for its first handshake does not fail for a flood that came before it. A server
// the tests stop outlives the orphaning of the test run's process group.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>
#include <lumeko/testing/whole_lines.h>

namespace {

constexpr int kLimitMs = 20000;
// A client waiting behind silent connections is served within this; they wait 10 s.
constexpr int kServedMs = 5000;

using Clock = std::chrono::steady_clock;

// The echo server of websocket_accept_child.cpp, given the number of descriptors it keeps free.
class Server {
public:
    // Its cap of unfinished handshakes is the acceptor's own unless given.
    explicit Server(int spareDescriptors, int maxPending = 0) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        process_.setProcessEnvironment(environment);
        // The tests stop it (pause()). A process group with a stopped member is hung up on (SIGHUP)
        // by the kernel whenever an exit leaves it orphaned, which any process of a test runner's
        // group may do; in a group of its own, whose link outside is this process, it is not.
        process_.setChildProcessModifier([] { ::setpgid(0, 0); });
        QStringList arguments{QString::number(spareDescriptors)};
        if (maxPending > 0) arguments << QString::number(maxPending);
        process_.start(QStringLiteral(WEBSOCKET_ACCEPT_CHILD), arguments);
    }
    ~Server() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(kLimitMs);
    }
    // Ends it normally (the sanitizers' leak check runs then); its exit status, -1 when it crashed.
    int stop() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(kLimitMs)) {
            std::printf("the server did not end\n");
            return -1;
        }
        output();
        if (process_.exitStatus() != QProcess::NormalExit || process_.exitCode() != 0)
            std::printf("the server %s\n", ending().c_str());
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // How it ended, when it has: its exit code, or the signal that ended it.
    std::string ending() {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(0)) return "is running";
        // Qt gives the signal as the exit code of a process that crashed.
        return process_.exitStatus() == QProcess::NormalExit
                   ? "ended with exit code " + std::to_string(process_.exitCode())
                   : "was ended by signal " + std::to_string(process_.exitCode()) + " (" +
                         ::strsignal(process_.exitCode()) + ")";
    }
    bool started() {
        QElapsedTimer timer;
        timer.start();
        while (!timer.hasExpired(kLimitMs) && process_.state() != QProcess::NotRunning) {
            const std::string& text = output();
            if (const auto at = text.find("port "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = static_cast<quint16>(std::stoi(text.substr(at + 5)));
                return port_ != 0;
            }
            process_.waitForReadyRead(100);
        }
        return false;
    }
    quint16 port() const { return port_; }
    // Waits until `text` shows in what it writes from `from` on; where it starts, or npos.
    std::size_t waitFor(const std::string& text, std::size_t from, int ms = kServedMs) {
        QElapsedTimer timer;
        timer.start();
        do {
            if (const std::size_t at = output().find(text, from); at != std::string::npos) return at;
        } while (!timer.hasExpired(ms) && process_.state() != QProcess::NotRunning);
        return std::string::npos;
    }
    // Has it take a waiting connection off its listening socket itself ('t'), or keep a
    // descriptor aside again ('k'; see the child).
    bool command(char what, const std::string& done) {
        const std::size_t from = output().size();
        process_.write(&what, 1);
        return process_.waitForBytesWritten(kLimitMs) && waitFor(done + "\n", from) != std::string::npos;
    }
    // What it has written so far (its log lines included).
    const std::string& output() {
        while (process_.waitForReadyRead(100)) output_ += process_.readAll().toStdString();
        output_ += process_.readAll().toStdString();
        return output_;
    }
    // Stops it, or lets it go on; true once it has.
    bool pause(bool stopped) {
        // Once it has ended its id is 0, which would stop this whole process group.
        if (process_.processId() <= 0) {
            std::printf("the server could not be %s: it %s\n", stopped ? "stopped" : "continued", ending().c_str());
            return false;
        }
        ::kill(static_cast<pid_t>(process_.processId()), stopped ? SIGSTOP : SIGCONT);
        char last = '?';
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
        while (Clock::now() < deadline) {
            std::ifstream file("/proc/" + std::to_string(process_.processId()) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const std::size_t state = stat.rfind(')') + 2;
            if (state < stat.size() && (stat[state] == 'T') == stopped) return true;
            last = state < stat.size() ? stat[state] : '?';
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("the server was not %s: state %c; it %s\n", stopped ? "stopped" : "continued", last,
                    ending().c_str());
        return false;
    }
    // Processor time it has used, user and system.
    double cpuSeconds() const {
        std::ifstream file("/proc/" + std::to_string(process_.processId()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (stat.find(')') == std::string::npos) return 0;  // gone
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::stoll(field);
            if (i == 15) system = std::stoll(field);
        }
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Processor time used over `seconds` of wall time, as a share of it.
    double load(double seconds) const {
        const double before = cpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return (cpuSeconds() - before) / std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    QProcess process_;
    std::string output_;
    quint16 port_ = 0;
};

int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);  // completes in the background
    return fd;
}

// A connection made by the time this returns (the server need not run), or -1.
int connectedTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{kLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return fd;
    ::close(fd);
    return -1;
}

quint16 localPort(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0 ? ntohs(at.sin_port) : 0;
}

// The server's side of the connections to `port` as the kernel has them, by the client's port:
// whether it is established, and the bytes waiting in it. Those reset are gone from the table.
struct ServerSide {
    bool established = false;
    long unread = 0;
};
std::map<quint16, ServerSide> serverSides(quint16 port) {
    std::map<quint16, ServerSide> sides;
    // A long table the kernel gives in several reads, as sockets come and go: whole lines only.
    std::istringstream table(lumeko::testing::wholeLines("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto portOf = [](const std::string& address) {
            return static_cast<quint16>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (portOf(local) != port || portOf(remote) == 0) continue;
        sides[portOf(remote)] = {state == "01", std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)};
    }
    return sides;
}

// A WebSocket client on a plain socket, so it needs no event loop: the handshake, then text
// frames that the server echoes.
class Client {
public:
    explicit Client(quint16 port) : fd_(connectTo(port)) {}
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request the moment the connection is made, not a turn of this thread later: a
    // server short of room may let go of a connection that has had its turn and sent nothing.
    static std::unique_ptr<Client> requesting(quint16 port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{kLimitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto client = std::unique_ptr<Client>(new Client(fd));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
            ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return client;
    }

    bool sendRequest() { return send(kRequest); }
    bool sendBytes(const std::string& bytes) { return send(bytes); }
    static std::string request() { return kRequest; }
    static constexpr std::size_t requestSize() { return sizeof kRequest - 1; }
    int descriptor() const { return fd_; }
    // Why the last answer did not come.
    const std::string& failure() const { return failure_; }
    // True once the server has answered the upgrade within `ms`.
    bool answered(int ms) { return answeredWith("HTTP/1.1 101", ms); }
    // True once the server's answer, within `ms`, starts with `status`.
    bool answeredWith(const std::string& status, int ms) {
        if (!receive([this] { return received_.find("\r\n\r\n") != std::string::npos; }, ms)) return false;
        if (received_.rfind(status, 0) == 0) return true;
        failure_ = "answered " + received_.substr(0, received_.find("\r\n"));
        return false;
    }
    bool handshake(int ms = kServedMs) { return sendRequest() && answered(ms); }
    // Sends a short text frame and waits for it to come back.
    bool echo(const std::string& text, int ms = kServedMs) {
        std::string frame{'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
        received_.clear();
        if (!send(frame)) return false;
        const std::string expected = std::string{'\x81', static_cast<char>(text.size())} + text;
        return receive([&] { return received_.size() >= expected.size(); }, ms) && received_ == expected;
    }

private:
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
        while (sent < bytes.size() && Clock::now() < deadline) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        return sent == bytes.size();
    }
    template <typename Done>
    bool receive(Done done, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                failure_ = "no answer in time";
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                failure_ = n == 0 ? "closed" : std::strerror(errno);
                return false;
            }
            if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    explicit Client(int fd) : fd_(fd) {}

    int fd_;
    std::string received_;
    std::string failure_;
};

bool servedWithin(quint16 port, int ms, const std::string& text) {
    Client client(port);
    return client.handshake(ms) && client.echo(text);
}

// Connections flooding the server from a thread of their own, at the lowest priority so that
// the good clients it competes with are not held up by it; bounded in count and time.
// Silent: it keeps a number of connections open that send nothing, and opens another for each
// the server lets go. ConnectClose: each connection is closed as soon as it is made, every
// other one with a reset. Trickle: it keeps more connections open than the server has places,
// each sending a byte as soon as it is made and another every 50 to 100 ms, a request that never
// ends; one the server lets go is made again at once (one a millisecond at most).
class Flood {
public:
    enum class Kind { Silent, ConnectClose, Trickle };
    Flood(quint16 port, Kind kind) : thread_([this, port, kind] { run(port, kind); }) {}
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Ends it; how many connections it opened.
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return opened_;
    }

private:
    static constexpr int kSilent = 40;
    static constexpr int kTricklers = 150;
    // Once all are made, a trickler let go is made again at once, one a millisecond at most.
    static constexpr auto kReconnectGap = std::chrono::milliseconds(1);
    static constexpr long kMostConnections = 200000;
    static constexpr auto kLongest = std::chrono::seconds(60);

    void run(quint16 port, Kind kind) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        const auto deadline = Clock::now() + kLongest;
        const auto going = [&] { return !stop_ && opened_ < kMostConnections && Clock::now() < deadline; };
        if (kind == Kind::Trickle) {
            trickle(port, going);
            return;
        }
        if (kind == Kind::Silent) {
            std::vector<pollfd> open;
            for (int i = 0; i < kSilent; ++i, ++opened_) open.push_back({connectTo(port), POLLIN, 0});
            while (going()) {
                if (::poll(open.data(), open.size(), 10) <= 0) continue;
                for (pollfd& p : open) {
                    if (p.revents == 0) continue;
                    // Let go by the server (or refused): another takes its place.
                    ::close(p.fd);
                    p = {connectTo(port), POLLIN, 0};
                    ++opened_;
                }
            }
            for (const pollfd& p : open) ::close(p.fd);
            return;
        }
        while (going()) {
            pollfd p{connectTo(port), POLLOUT, 0};
            ::poll(&p, 1, 100);
            if (opened_ % 2) {
                const linger reset{1, 0};
                ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(p.fd);
            ++opened_;
        }
    }

    template <typename Going>
    void trickle(quint16 port, Going going) {
        // Closed ones have no descriptor (-1, which poll passes over) until they are made again.
        std::vector<pollfd> open(kTricklers, pollfd{-1, 0, 0});
        std::vector<Clock::time_point> next(kTricklers);
        auto nextConnection = Clock::now();
        unsigned spread = 0;
        while (going()) {
            auto now = Clock::now();
            for (pollfd& p : open) {
                if (p.fd >= 0 || now < nextConnection) continue;
                // Waiting to be connected (POLLOUT), its first byte goes at once.
                p = {connectTo(port), POLLIN | POLLOUT, 0};
                ++opened_;
                if (opened_ > kTricklers) nextConnection = now + kReconnectGap;
            }
            if (::poll(open.data(), open.size(), 1) < 0) continue;
            now = Clock::now();
            for (std::size_t i = 0; i < open.size(); ++i) {
                pollfd& p = open[i];
                if (p.fd < 0) continue;
                // The server answers a trickler only by letting it go.
                bool gone = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                const bool due = (p.events & POLLOUT) ? (p.revents & POLLOUT) != 0 : now >= next[i];
                if (!gone && due) {
                    gone = ::send(p.fd, "a", 1, MSG_NOSIGNAL) != 1;
                    p.events = POLLIN;
                    next[i] = now + std::chrono::milliseconds(50 + spread++ * 7 % 51);
                }
                if (gone) {
                    ::close(p.fd);
                    p = {-1, 0, 0};
                }
            }
        }
        for (const pollfd& p : open) ::close(p.fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// Good clients one after another, each started `gap` after the one before: how many of them
// were served (the handshake answered, a message echoed). With `requestFirst`, each one's
// request is in its socket before the server can accept it: the server is stopped meanwhile.
// (A client that has not sent its request by the time the server next makes room is, to the
// server, one that has sent nothing.)
int servedOneAfterAnother(Server& server, int clients, std::chrono::milliseconds gap, bool requestFirst) {
    int served = 0;
    for (int i = 0; i < clients; ++i) {
        const auto start = Clock::now();
        if (requestFirst && !server.pause(true)) return served;
        const auto client = Client::requesting(server.port());
        if (requestFirst) {
            const quint16 own = localPort(client->descriptor());
            const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
            const auto arrived = [&] {
                const auto sides = serverSides(server.port());
                const auto at = sides.find(own);
                return at != sides.end() && at->second.unread == static_cast<long>(Client::requestSize());
            };
            while (!arrived() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!server.pause(false)) return served;
        }
        if (client->answered(kServedMs) && client->echo("good"))
            ++served;
        else
            std::printf("good client %d not served: %s; the server %s\n", i, client->failure().c_str(),
                        server.ending().c_str());
        std::this_thread::sleep_until(start + gap);
    }
    return served;
}

// Good clients one after another, each started `gap` after the one before, that send their
// request `wait` after connecting (as a client does that has work to do between the two): how
// many of them were served.
int servedAfterAWait(Server& server, int clients, std::chrono::milliseconds wait, std::chrono::milliseconds gap) {
    int served = 0;
    for (int i = 0; i < clients; ++i) {
        const auto start = Clock::now();
        Client client(server.port());
        std::this_thread::sleep_for(wait);
        const bool sent = client.sendRequest();
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (sent && client.answered(kServedMs) && client.echo("good"))
            ++served;
        else
            std::printf("good client %d not served: %s (request sent after %.1f ms); the server %s\n", i,
                        client.failure().c_str(), waited, server.ending().c_str());
        std::this_thread::sleep_until(start + gap);
    }
    return served;
}

// Qt loads its TLS back end at a process's first handshake, plain ones too; the server has it
// loaded before it can run short of descriptors, so that no flood makes that load fail.
bool tlsLoadFailed(const std::string& output) {
    return output.find("qt.network.ssl") != std::string::npos || output.find("qt.core.plugin") != std::string::npos;
}

// Waiting takes next to no processor time; a spinning loop takes what it can get.
constexpr double kIdleLoad = 0.15;

class OutOfDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(OutOfDescriptors, GoodClientsAreServedDuringAndAfterASilentFlood) {
    const bool goodConnectionFirst = GetParam();
    Server server(12);
    ASSERT_TRUE(server.started()) << server.output();
    const quint16 port = server.port();
    std::unique_ptr<Client> first;
    if (goodConnectionFirst) {
        first = std::make_unique<Client>(port);
        ASSERT_TRUE(first->handshake());
        ASSERT_TRUE(first->echo("first"));
    }
    // Three times the descriptors the server has left, none of them sending a byte.
    std::vector<int> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(connectTo(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double floodLoad = server.load(1.5);
    std::printf("processor share while the flood waits: %.2f\n", floodLoad);
    EXPECT_LT(floodLoad, kIdleLoad);

    const auto start = Clock::now();
    double processor = server.cpuSeconds();
    EXPECT_TRUE(servedWithin(port, kServedMs, "during"));
    std::printf("good client during the flood served after %.2f s (processor time %.2f s)\n",
                std::chrono::duration<double>(Clock::now() - start).count(), server.cpuSeconds() - processor);
    EXPECT_NE(server.output().find("Out of descriptors, dropping the oldest unfinished WebSocket handshake"),
              std::string::npos)
        << server.output();
    EXPECT_FALSE(tlsLoadFailed(server.output())) << server.output();

    for (int fd : flood) ::close(fd);
    // Once the flood has gone, client after client is served at once.
    processor = server.cpuSeconds();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto clientStart = Clock::now();
        EXPECT_TRUE(servedWithin(port, kServedMs, "after"));
        EXPECT_LT(Clock::now() - clientStart, std::chrono::milliseconds(kServedMs));
    }
    std::printf("processor time while 5 clients after the flood are served: %.2f s\n", server.cpuSeconds() - processor);
    if (first) {
        EXPECT_TRUE(first->echo("still here"));
    }
    EXPECT_LT(server.load(1.0), kIdleLoad);
    first.reset();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Acceptor, OutOfDescriptors, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "GoodConnectionFirst" : "FloodFirst");
});

// Every descriptor held by a finished handshake: nothing may be dropped, so accepting waits,
// without spinning, and takes the next client once a descriptor is back.
TEST(OutOfDescriptors, WithNothingToDropAcceptingWaitsForADescriptor) {
    constexpr int kSpare = 6;
    Server server(kSpare);
    ASSERT_TRUE(server.started()) << server.output();
    const quint16 port = server.port();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kSpare; ++i) {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(held.back()->handshake()) << i;
    }
    Client waiting(port);
    ASSERT_TRUE(waiting.sendRequest());
    EXPECT_FALSE(waiting.answered(500));
    const double waitLoad = server.load(1.5);
    std::printf("processor share while accepting waits: %.2f\n", waitLoad);
    EXPECT_LT(waitLoad, kIdleLoad);
    EXPECT_NE(server.output().find("Accepting a WebSocket connection failed: \"Too many open files\" - trying again"),
              std::string::npos)
        << server.output();

    held.front().reset();
    const auto start = Clock::now();
    EXPECT_TRUE(waiting.answered(3000));
    std::printf("waiting client served %.2f s after a descriptor came back\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_TRUE(waiting.echo("in"));
    EXPECT_TRUE(held.back()->echo("still here"));
    EXPECT_NE(server.output().find("Accepting WebSocket connections again"), std::string::npos) << server.output();
    held.clear();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

// A flood that goes on while good clients come: each is accepted while silent connections wait
// behind it, and is not let go for them although its request waits in its socket.
TEST(OutOfDescriptors, GoodClientsAreServedWhileASilentFloodGoesOn) {
    constexpr int kClients = 36;
    Server server(12);
    ASSERT_TRUE(server.started()) << server.output();
    const quint16 port = server.port();
    Flood flood(port, Flood::Kind::Silent);
    ASSERT_NE(server.waitFor("Out of descriptors, dropping the oldest unfinished WebSocket handshake", 0),
              std::string::npos)
        << server.output();
    const int served = servedOneAfterAnother(server, kClients, std::chrono::milliseconds(200), true);
    const long opened = flood.stop();
    std::printf("good clients served during a silent flood of %ld connections: %d of %d\n", opened, served, kClients);
    EXPECT_EQ(served, kClients) << server.output();
    EXPECT_FALSE(tlsLoadFailed(server.output())) << server.output();
    EXPECT_TRUE(servedWithin(port, kServedMs, "after"));
    EXPECT_EQ(server.stop(), 0) << server.output();
}

// Connections that close as soon as they are made, with descriptors to spare: gone, they make
// room below the cap before anyone else, and no good client is let go for them.
TEST(UnfinishedHandshakes, GoodClientsAreServedWhileAConnectCloseFloodGoesOn) {
    constexpr int kClients = 40;
    Server server(0);
    ASSERT_TRUE(server.started()) << server.output();
    const quint16 port = server.port();
    Flood flood(port, Flood::Kind::ConnectClose);
    const int served = servedOneAfterAnother(server, kClients, std::chrono::milliseconds(100), false);
    const long opened = flood.stop();
    std::printf("good clients served during a connect/close flood of %ld connections: %d of %d\n", opened, served,
                kClients);
    EXPECT_EQ(served, kClients) << server.output();
    EXPECT_EQ(server.output().find("Unfinished WebSocket handshakes at the limit"), std::string::npos)
        << server.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

// Connections that send a byte now and then and connect again at once when let go, so that most
// places are held by connections accepted moments ago: a good client that sends its request a
// few milliseconds after connecting is not the one let go for them, at the cap of unfinished
// handshakes and out of descriptors alike.
struct Trickle {
    const char* name;
    int spareDescriptors;  // 0: no shortage
    const char* makingRoom;
};

void PrintTo(const Trickle& trickle, std::ostream* out) { *out << trickle.name; }

class TrickleFlood : public ::testing::TestWithParam<Trickle> {};

TEST_P(TrickleFlood, GoodClientsThatWaitAMomentAreServed) {
    constexpr int kClients = 30;
    Server server(GetParam().spareDescriptors);
    ASSERT_TRUE(server.started()) << server.output();
    Flood flood(server.port(), Flood::Kind::Trickle);
    ASSERT_NE(server.waitFor(GetParam().makingRoom, 0, kLimitMs), std::string::npos) << server.output();
    const int served =
        servedAfterAWait(server, kClients, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
    const long opened = flood.stop();
    std::printf("good clients served during a trickle flood of %ld connections: %d of %d\n", opened, served, kClients);
    EXPECT_GE(served, kClients - 2) << server.output();
    EXPECT_TRUE(servedWithin(server.port(), kServedMs, "after"));
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(
    Acceptor, TrickleFlood,
    ::testing::Values(Trickle{"AtTheCap", 0, "Unfinished WebSocket handshakes at the limit, dropping the oldest"},
                      Trickle{"OutOfDescriptors", 40, "Out of descriptors, dropping the oldest unfinished WebSocket"}),
    [](const auto& info) { return std::string(info.param.name); });

// What comes to the listening socket while the server cannot run, in this order: connections
// that send nothing, a good client with its whole request, then more connections that send
// nothing or that close at once (every other one with a reset).
struct Burst {
    const char* name;
    int spareDescriptors;  // 0: no shortage
    int maxPending;        // 0: the acceptor's own cap
    int silentBefore;
    int after;
    bool afterClose;
};

void PrintTo(const Burst& burst, std::ostream* out) { *out << burst.name; }

class RequestWaiting : public ::testing::TestWithParam<Burst> {};

// The good client is accepted with those before it; when the server next has to make room for
// those behind it, its request is waiting in its socket: it is not the one let go.
TEST_P(RequestWaiting, IsNotLetGoToMakeRoom) {
    const Burst& burst = GetParam();
    Server server(burst.spareDescriptors, burst.maxPending);
    ASSERT_TRUE(server.started()) << server.output();
    const quint16 port = server.port();
    ASSERT_TRUE(server.pause(true));
    std::vector<int> silent;
    for (int i = 0; i < burst.silentBefore; ++i) silent.push_back(connectedTo(port));
    const auto good = Client::requesting(port);
    for (int i = 0; i < burst.after; ++i) {
        const int fd = connectedTo(port);
        if (!burst.afterClose) {
            silent.push_back(fd);
            continue;
        }
        if (i % 2) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    }
    // The kernel has taken in all of it (the request, the closes) before the server runs again.
    const quint16 goodPort = localPort(good->descriptor());
    const std::size_t established = silent.size() + 1;
    const auto settled = [&] {
        const auto sides = serverSides(port);
        const auto at = sides.find(goodPort);
        return at != sides.end() && at->second.unread == static_cast<long>(Client::requestSize()) &&
               std::count_if(sides.begin(), sides.end(), [](const auto& side) { return side.second.established; }) ==
                   static_cast<long>(established);
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(server.pause(false));
    ASSERT_TRUE(good->answered(kServedMs)) << good->failure();
    EXPECT_TRUE(good->echo("good")) << good->failure();
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Acceptor, RequestWaiting,
                         ::testing::Values(Burst{"OutOfDescriptors", 12, 0, 11, 30, false},
                                           Burst{"AtTheCapWithClosedConnections", 0, 16, 0, 30, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request with a header line `longLine` bytes long with its line end (0: none such; else at
// least 16) after its own, padded with further header lines to `length` bytes (0: as it is).
std::string requestOf(std::size_t length, std::size_t longLine = 0) {
    std::string request = Client::request();
    request.resize(request.size() - 2);  // the blank line comes last
    const std::string name = "X-Padding: ";
    if (longLine > 0) request += name + std::string(longLine - name.size() - 2, 'b') + "\r\n";
    if (length == 0) return request + "\r\n";
    while (request.size() + 2 < length) {
        const std::size_t left = length - 2 - request.size();
        const std::size_t line = left > 8000 ? 4000 : left > 4000 ? left / 2 : left;
        request += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    }
    return request + "\r\n";
}

// A request sent in pieces, each taken in by the server (where the machine is not too busy)
// before the next is sent.
struct Pieces {
    const char* name;
    std::size_t length;             // of the request, padded with header lines; 0: as it is
    std::size_t longLine;           // a header line this long with its line end; 0: none
    std::vector<std::size_t> cuts;  // bytes before the end of what is sent; none: every byte a piece
    const char* behind;             // sent with the request's last piece
    const char* answer;
};

void PrintTo(const Pieces& pieces, std::ostream* out) { *out << pieces.name; }

constexpr char kSwitching[] = "HTTP/1.1 101";
constexpr char kBadRequest[] = "HTTP/1.1 400";
constexpr std::size_t kLongestRequest = 16 * 1024;  // the acceptor's own limit
// Qt's server closes a request line of more, or a header line of more than 2 bytes more.
constexpr std::size_t kLongestLine = 8 * 1024;  // with the line end

class RequestInPieces : public ::testing::TestWithParam<Pieces> {};

// The end of a request is found however the reads split it (the blank line too), and the size
// limit holds for the request as a whole.
TEST_P(RequestInPieces, ItsEndIsFoundWhereverItIsSplit) {
    const Pieces& pieces = GetParam();
    const std::string request = requestOf(pieces.length, pieces.longLine);
    if (pieces.length > 0) {
        ASSERT_EQ(request.size(), pieces.length);
    }
    if (pieces.longLine > 0) {
        ASSERT_NE(request.find("\nX-Padding: " + std::string(pieces.longLine - 13, 'b') + "\r\n"), std::string::npos);
    }
    const std::string text = request + pieces.behind;
    const bool byteByByte = pieces.cuts.empty();
    std::vector<std::size_t> starts{0};
    if (byteByByte)
        for (std::size_t at = 1; at < text.size(); ++at) starts.push_back(at);
    for (std::size_t cut : pieces.cuts) starts.push_back(text.size() - cut);
    starts.push_back(text.size());
    Server server(0);
    ASSERT_TRUE(server.started()) << server.output();
    Client client(server.port());
    // Every piece leaves at once, not once the one before has been acknowledged.
    const int on = 1;
    ::setsockopt(client.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const quint16 own = localPort(client.descriptor());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        ASSERT_TRUE(client.sendBytes(text.substr(starts[i], starts[i + 1] - starts[i]))) << i;
        if (i + 2 == starts.size()) break;
        // Byte by byte, a moment apart: a look at the kernel's table for each (it holds every
        // connection of the machine) could take longer than the server waits for a request.
        if (byteByByte) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Taken from the kernel by the server, so that the next piece comes in a read of its own
        // (on a machine too busy for that, the pieces are read together, the request still whole).
        const auto read = [&] {
            const auto sides = serverSides(server.port());
            const auto at = sides.find(own);
            return at != sides.end() && at->second.unread == 0;
        };
        const auto deadline = Clock::now() + std::chrono::milliseconds(500);
        while (!read() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(client.answeredWith(pieces.answer, kServedMs)) << client.failure();
    if (std::string(pieces.answer) == kSwitching) {
        EXPECT_TRUE(client.echo("whole")) << client.failure();
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(
    Acceptor, RequestInPieces,
    ::testing::Values(Pieces{"ByteByByte", 0, 0, {}, "", kSwitching}, Pieces{"EndAlone", 0, 0, {4}, "", kSwitching},
                      Pieces{"EndSplitAfterItsFirstByte", 0, 0, {3}, "", kSwitching},
                      Pieces{"EndSplitInTheMiddle", 0, 0, {2}, "", kSwitching},
                      Pieces{"EndSplitBeforeItsLastByte", 0, 0, {1}, "", kSwitching},
                      Pieces{"EndByteByByte", 0, 0, {4, 3, 2, 1}, "", kSwitching},
                      Pieces{"AtTheLimitEndSplit", kLongestRequest, 0, {5000, 3}, "", kSwitching},
                      Pieces{"OverTheLimitEndSplit", kLongestRequest + 1, 0, {5000, 3}, "", kBadRequest},
                      Pieces{"BytesBehindASplitEnd", 0, 0, {2}, "x", kBadRequest},
                      // A longer line Qt's server would close without an answer. Its last byte
                      // (the line end's) comes last but for the blank line: in a piece of its
                      // own, or with the line's second half.
                      Pieces{"LineAtTheLimitSplitInItAndItsEnd", 0, kLongestLine, {4000, 3}, "", kSwitching},
                      Pieces{"LineOverTheLimitSplitInItAndItsEnd", 0, kLongestLine + 1, {4000, 3}, "", kBadRequest},
                      Pieces{"LineOverTheLimitSplitInIt", 0, kLongestLine + 1, {8000, 4000}, "", kBadRequest},
                      // Two bytes more (the line end's): the shortest header line Qt's server
                      // closes on; the line goes over the limit in the last piece.
                      Pieces{"LineThatQtClosesOn", 0, kLongestLine + 3, {4000, 5}, "", kBadRequest},
                      // Every line counts afresh; the request as a whole keeps its own limit.
                      Pieces{"LineAtTheLimitRequestAtItsLimit", kLongestRequest, kLongestLine, {5000, 3}, "",
                             kSwitching},
                      Pieces{"LineAtTheLimitRequestOverItsLimit", kLongestRequest + 1, kLongestLine, {5000, 3}, "",
                             kBadRequest}),
    [](const auto& info) { return std::string(info.param.name); });

// Qt's server reads no more header fields than this and closes a request with more without an
// answer.
constexpr std::size_t kMostFields = 100;

// A request with `fields` header fields, sent whole or in two pieces (`cut` bytes before its end).
struct Fields {
    const char* name;
    std::size_t fields;
    std::size_t cut;  // 0: in one piece
    const char* answer;
};

void PrintTo(const Fields& fields, std::ostream* out) { *out << fields.name; }

class RequestFields : public ::testing::TestWithParam<Fields> {};

TEST_P(RequestFields, AreAnsweredUpToTheCountQtReads) {
    const Fields& row = GetParam();
    std::string request = Client::request();
    request.resize(request.size() - 2);  // the blank line comes last
    std::size_t fields = 0;
    for (std::size_t at = request.find("\r\n"); at + 2 < request.size(); at = request.find("\r\n", at + 2)) ++fields;
    ASSERT_LE(fields, row.fields);
    for (; fields < row.fields; ++fields) request += "X-Field-" + std::to_string(fields) + ": a\r\n";
    request += "\r\n";
    Server server(0);
    ASSERT_TRUE(server.started()) << server.output();
    Client client(server.port());
    const std::size_t split = request.size() - row.cut;
    ASSERT_TRUE(client.sendBytes(request.substr(0, split)));
    if (row.cut > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(client.sendBytes(request.substr(split)));
    }
    ASSERT_TRUE(client.answeredWith(row.answer, kServedMs)) << client.failure();
    if (std::string(row.answer) == kSwitching) {
        EXPECT_TRUE(client.echo("whole")) << client.failure();
    }
    EXPECT_TRUE(servedWithin(server.port(), kServedMs, "after"));
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Acceptor, RequestFields,
                         ::testing::Values(Fields{"AtTheLimit", kMostFields, 0, kSwitching},
                                           Fields{"AtTheLimitSplitInTheLastField", kMostFields, 5, kSwitching},
                                           Fields{"OverTheLimit", kMostFields + 1, 0, kBadRequest},
                                           Fields{"OverTheLimitSplitInTheLastField", kMostFields + 1, 5, kBadRequest},
                                           Fields{"FarOverTheLimit", 1000, 0, kBadRequest}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stopped server outlives the orphaning of the process group of the run that stopped it (a
// test runner's group is orphaned when the last of its members with a parent outside ends; the
// kernel then hangs up on every member, a stopped one included). This program, run again with
// the variable set, is such a run: its group's only link outside ends once its server is stopped.
constexpr char kOrphanedRun[] = "ACCEPT_TEST_ORPHANED_RUN_FD";

TEST(StoppedServer, OutlivesTheOrphaningOfTheRunsProcessGroup) {
    if (const char* ready = std::getenv(kOrphanedRun)) {
        // Should this run be hung up on too, it goes on to tell what became of its server (a
        // handler, unlike an ignored signal, is not passed on to the server).
        struct sigaction onHangUp {};
        onHangUp.sa_handler = [](int) {};
        ::sigaction(SIGHUP, &onHangUp, nullptr);
        const pid_t link = ::getppid();
        Server server(0);
        ASSERT_TRUE(server.started()) << server.output();
        ASSERT_TRUE(server.pause(true));
        ASSERT_EQ(::write(std::atoi(ready), "s", 1), 1);
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
        while (::getppid() == link && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(::getppid(), link);
        ASSERT_TRUE(server.pause(false));
        EXPECT_TRUE(servedWithin(server.port(), kServedMs, "after")) << server.ending();
        EXPECT_EQ(server.stop(), 0) << server.output();
        return;
    }
    int ready[2];
    int result[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const std::string variable = std::string(kOrphanedRun) + "=" + std::to_string(ready[1]);
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    char filter[] = "--gtest_filter=StoppedServer.OutlivesTheOrphaningOfTheRunsProcessGroup";
    char self[] = "/proc/self/exe";
    char* arguments[] = {self, filter, nullptr};
    const pid_t link = ::fork();
    ASSERT_GE(link, 0);
    if (link == 0) {
        // The group's link outside: its parent is this test, in another group.
        ::setpgid(0, 0);
        const pid_t run = ::fork();
        if (run == 0) {
            ::dup2(result[1], STDOUT_FILENO);
            ::dup2(result[1], STDERR_FILENO);
            ::fcntl(ready[1], F_SETFD, 0);
            ::execve(self, arguments, environment.data());
            ::_exit(127);
        }
        char byte = 0;
        ::close(ready[1]);
        ::_exit(run > 0 && ::read(ready[0], &byte, 1) == 1 ? 0 : 1);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(result[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(link, &status, 0), link);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The run, now without a parent here, ends by itself; its output tells how it went.
    std::string output;
    const auto deadline = Clock::now() + std::chrono::milliseconds(3 * kLimitMs);
    for (pollfd p{result[0], POLLIN, 0}; Clock::now() < deadline && ::poll(&p, 1, 100) >= 0;) {
        if (p.revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(result[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(result[0]);
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Two shortages in a row, the first ending with a descriptor back and nobody waiting (the
// waiting connection went otherwise): the first is reported over, and the second starts again
// at the first interval, with its warning.
TEST(OutOfDescriptors, EveryShortageStartsAtTheFirstInterval) {
    constexpr int kSpare = 6;
    const std::string failed = "Accepting a WebSocket connection failed: \"Too many open files\" - trying again in ms: ";
    const std::string again = "Accepting WebSocket connections again after failed attempts:";
    Server server(kSpare);
    ASSERT_TRUE(server.started()) << server.output();
    const quint16 port = server.port();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kSpare; ++i) {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(held.back()->handshake()) << i;
    }
    for (int shortage = 0; shortage < 2; ++shortage) {
        SCOPED_TRACE(shortage);
        const std::size_t from = server.output().size();
        Client waiting(port);
        ASSERT_TRUE(waiting.sendRequest());
        // The first warning, and the interval doubled once at least.
        const std::size_t first = server.waitFor(failed, from);
        ASSERT_NE(first, std::string::npos) << server.output().substr(from);
        EXPECT_EQ(server.output().substr(first + failed.size(), 3), "50\n") << server.output().substr(from);
        ASSERT_NE(server.waitFor(failed + "100\n", from), std::string::npos) << server.output().substr(from);
        if (shortage == 0) {
            ASSERT_TRUE(server.command('t', "taken")) << server.output().substr(from);
            EXPECT_NE(server.waitFor(again, from), std::string::npos) << server.output().substr(from);
            // Short again, with no connection accepted in between.
            ASSERT_TRUE(server.command('k', "kept")) << server.output().substr(from);
        } else {
            held.front().reset();
            EXPECT_TRUE(waiting.answered(kServedMs));
            EXPECT_TRUE(waiting.echo("in"));
            EXPECT_NE(server.waitFor(again, from), std::string::npos) << server.output().substr(from);
        }
    }
    held.clear();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
