// Test support: independent peers run as child processes, and an io_context
// driven until a condition holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

private:
    int pid_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// Runs the io_context until `done` holds or the limit passes; true when it held.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(15));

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
