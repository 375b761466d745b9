// The WebSocket acceptor in a process that runs out of descriptors: connections that never
// finish a handshake flood it (before or after a good connection), and good clients are still
// served at once, during the flood and after it ends, while it waits without spinning. With
// nothing to drop, accepting pauses and resumes once a descriptor is back.
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

constexpr int kLimitMs = 20000;
// A client waiting behind silent connections is served within this; they wait 10 s.
constexpr int kServedMs = 5000;

using Clock = std::chrono::steady_clock;

// The echo server of websocket_accept_child.cpp, given the number of descriptors it keeps free.
class Server {
public:
    explicit Server(int spareDescriptors) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        process_.setProcessEnvironment(environment);
        process_.start(QStringLiteral(WEBSOCKET_ACCEPT_CHILD), {QString::number(spareDescriptors)});
    }
    ~Server() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(kLimitMs);
    }
    // Ends it normally (the sanitizers' leak check runs then); its exit status, -1 when it crashed.
    int stop() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(kLimitMs)) return -1;
        output();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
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
    // What it has written so far (its log lines included).
    const std::string& output() {
        while (process_.waitForReadyRead(100)) output_ += process_.readAll().toStdString();
        output_ += process_.readAll().toStdString();
        return output_;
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

// A WebSocket client on a plain socket, so it needs no event loop: the handshake, then text
// frames that the server echoes.
class Client {
public:
    explicit Client(quint16 port) : fd_(connectTo(port)) {}
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool sendRequest() {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        return send(request);
    }
    // True once the server has answered the upgrade within `ms`.
    bool answered(int ms) {
        if (!receive([this] { return received_.find("\r\n\r\n") != std::string::npos; }, ms)) return false;
        return received_.rfind("HTTP/1.1 101", 0) == 0;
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
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;  // closed or reset
            if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
    std::string received_;
};

bool servedWithin(quint16 port, int ms, const std::string& text) {
    Client client(port);
    return client.handshake(ms) && client.echo(text);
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

}  // namespace
