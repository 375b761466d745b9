// Test support: independent peers run as child processes, and an io_context
// driven until a condition holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace wstest {

// A peer from peers.py (run by Debian's python3 with python3-websockets).
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args);
    // Any program, by its path, with further environment entries ("NAME=value").
    Peer(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads what the peer printed so far, without blocking.
    const std::vector<std::string>& lines();
    bool has(const std::string& prefix);
    // The port of a server peer ("PORT n"), waiting up to 10 s for it.
    int port();
    bool running();
    // Waits up to `limit` for a line beginning with `prefix`.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // How many lines begin with `prefix`.
    std::size_t count(const std::string& prefix);
    // The peak resident memory of the running process (VmHWM), in bytes; 0 when unreadable.
    std::uint64_t peakMemory();
    // The CPU time (user and system) the process has used so far, in seconds.
    double cpuSeconds();
    // How many descriptors numbered below `below` the process has open.
    std::size_t openDescriptors(int below = std::numeric_limits<int>::max());
    // Waits up to `limit` for the process to end; true when it did.
    bool waitExit(std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    int pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// Runs the io_context until `done` holds or the limit passes; true when it held.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(15));

// Polls `done` (state another thread or process changes) until it holds or the limit
// passes; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15));

// The inode of the IPv4 TCP socket on this machine with that local and remote port
// (remote port 0: a listening socket); 0 when there is none.
std::uint64_t tcpSocketInode(int localPort, int remotePort);
// The inode of the IPv4 TCP socket connected to that remote port; 0 when there is none.
std::uint64_t tcpSocketInodeTo(int remotePort);
// The inodes of the IPv4 TCP sockets on this machine that are still connecting
// (SYN sent) to that remote port.
std::vector<std::uint64_t> connectingSocketsTo(int remotePort);

// The bytes that wait unread in, and the bytes sent so far from, this process's TCP
// socket connected to that remote port; -1 when there is no such socket.
long unreadBytesTo(int remotePort);
long sentBytesTo(int remotePort);

// A listening socket on 127.0.0.1 whose accept queue is full and never emptied: the
// system drops every further SYN, so a connect to it stays pending.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return port_; }

private:
    int listening_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// The sockets ("socket:[inode]") among the descriptors of a program started now by
// fork and exec, as it lists them itself.
std::vector<std::string> socketsOfAChild();
// The sockets ("socket:[inode]") among this process's descriptors.
std::vector<std::string> socketsOfThisProcess();

// Makes a self-signed certificate for the DNS name in a temporary folder; returns {cert, key}.
std::pair<std::string, std::string> makeCertificate(const std::string& dnsName);

// Captures what the library prints on standard output.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string collected_;
};

}  // namespace wstest
