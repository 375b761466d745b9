// A raw loopback WebSocket peer for the keyword servers' tests: it writes what it likes (masked
// client frames) and reads only when told, so it can be a peer that reads slowly or not at all.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <lumeko/testing/whole_lines.h>

namespace raw_peer {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One masked client text frame.
inline std::string textFrame(const std::string& text) {
    std::string frame("\x81", 1);
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else {
        const int lengthBytes = text.size() < 65536 ? 2 : 8;
        frame += static_cast<char>(0x80 | (lengthBytes == 2 ? 126 : 127));
        for (int i = lengthBytes - 1; i >= 0; --i) frame += static_cast<char>(text.size() >> (8 * i) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
}

// A blocking loopback TCP client whose reads give up after the time-out.
class RawPeer {
public:
    // receiveBuffer: the system's receive buffer (0: its default), set before connecting so that
    // the window stays that small; segmentSize: the largest segment the server may send it (0:
    // the system's choice), so that it can take its answer in small steps.
    explicit RawPeer(int port, std::chrono::milliseconds timeout = 5s, int receiveBuffer = 0, int segmentSize = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (segmentSize > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segmentSize, sizeof segmentSize);
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // What comes until the answer's head is complete, the peer closes or the time-out.
    // What came behind it stays for text().
    std::string head() {
        std::string got;
        char buffer[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            input_ = got.substr(end + 4);
            got.resize(end + 4);
        }
        return got;
    }
    // One masked text frame.
    void sendText(const std::string& text) { send(textFrame(text)); }
    // The next text message (an unmasked server frame, unfragmented); none when the connection
    // ends or the time-out passes first.
    std::optional<std::string> text() {
        for (;;) {
            if (auto payload = takeFrame()) return payload;
            char buffer[1 << 16];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // One read of at most chunk bytes (kept for text()); what it got.
    std::size_t readSome(std::size_t chunk) {
        std::string buffer(chunk, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return 0;
        input_.append(buffer.data(), static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    // Reads what comes (kept for text()), chunk bytes at most every pause, until the connection
    // ends or the deadline; the bytes read, and whether the server ended it. onSchedule: the
    // reads keep to a fixed schedule from now, one that comes late (a busy machine oversleeps)
    // catching up, so the rate holds; else each read is followed by a whole pause.
    struct Taken {
        std::size_t bytes = 0;
        bool closed = false;
    };
    Taken readSlowly(std::size_t chunk, std::chrono::milliseconds pause, Clock::time_point deadline,
                     bool onSchedule = false) {
        Taken taken;
        std::string buffer(chunk, '\0');
        auto next = Clock::now();
        while (Clock::now() < deadline) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                taken.closed = true;
                break;
            }
            if (n > 0) {
                taken.bytes += static_cast<std::size_t>(n);
                input_.append(buffer.data(), static_cast<std::size_t>(n));
            }
            next = onSchedule ? next + pause : Clock::now() + pause;
            std::this_thread::sleep_until(next);
        }
        return taken;
    }
    // How the stream ends once what comes before is read away: the server's FIN, a reset, or
    // neither within the time-out.
    enum class End { Fin, Reset, TimedOut };
    End end() {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n == 0) return End::Fin;
            return errno == EAGAIN || errno == EWOULDBLOCK ? End::TimedOut : End::Reset;
        }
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
    // True when the server has ended the connection within the time-out, found without
    // reading: a peer that never reads stays one while it waits.
    bool endedUnread(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
            if (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);  // polled: the state changes without a byte to read
        }
    }
    // True when something has come to be read within the time-out; nothing is read.
    bool readable(std::chrono::milliseconds timeout) {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
    }
    // Ends its side of the connection (the server reads to the end of what it sent).
    void shutdownSending() { ::shutdown(fd_, SHUT_WR); }
    // True once the server's system has acknowledged everything sent, within the time-out.
    bool allSent(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int unacknowledged = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
            if (unacknowledged == 0) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Resets the connection: closed at once, whatever is unread or unsent.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    std::optional<std::string> takeFrame() {
        if (input_.size() < 2) return std::nullopt;
        std::size_t length = static_cast<unsigned char>(input_[1]) & 0x7f;
        const std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
        if (input_.size() < header) return std::nullopt;
        if (header > 2) {
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = length << 8 | static_cast<unsigned char>(input_[i]);
        }
        if (input_.size() - header < length) return std::nullopt;
        std::string payload = input_.substr(header, length);
        input_.erase(0, header + length);
        return payload;
    }

    int fd_;
    bool connected_ = false;
    std::string input_;  // received, not yet taken as frames
};

// This process's socket descriptors: connected, listening or ended but not yet closed.
inline std::size_t openSockets() {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        count += std::filesystem::read_symlink(it->path(), gone).string().rfind("socket:", 0) == 0;
    }
    return count;
}

// True once this process has at most that many socket descriptors, within the time-out.
inline bool socketsBackTo(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (openSockets() > count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The bytes the system still holds to send on the IPv4 sockets of that local port that no process
// has any more (closed while their connection goes on): the send queues in /proc/net/tcp of the
// entries without an inode.
inline std::size_t unsentOnClosedSockets(int port) {
    // A long table the kernel gives in several reads, as sockets come and go: whole lines only.
    std::istringstream table(lumeko::testing::wholeLines("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t unsent = 0;
    while (std::getline(table, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (inode != "0" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        unsent += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return unsent;
}

// A masked client close frame with the normal code.
inline std::string closeFrame() { return std::string("\x88\x82\0\0\0\0\x03\xe8", 8); }

inline std::string upgrade(const std::string& extraHeaders = {}) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extraHeaders + "\r\n";
}

}  // namespace raw_peer
