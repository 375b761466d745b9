// Test support for the HTTP file server: child processes (clients, or the server
// itself), standard error captured, a scratch document root, the process's threads,
// and plain requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace httptest {

// A child process whose standard output and error are read line by line.
class Process {
public:
    // `env` adds or replaces environment entries ("NAME=value") for the child.
    Process(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~Process();  // kills it if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    const std::vector<std::string>& lines();
    bool has(const std::string& prefix);
    // The first line beginning with the prefix, without it; empty when none.
    std::string value(const std::string& prefix);
    bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the process to end (up to the limit); true when it did.
    bool finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    int pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::string partial_;
    std::vector<std::string> lines_;
};

// A peer of http_peer.py run by /usr/bin/python3.
std::vector<std::string> peer(const std::vector<std::string>& args);
// A client of http_peer.py's "paced" mode asking the server on the port for the target, with
// the further options given; it runs on while the test goes on.
std::unique_ptr<Process> pacedClient(int port, const std::string& target, const std::vector<std::string>& options);
// curl with a time limit (add "-i" for the response's head).
std::vector<std::string> curl(const std::vector<std::string>& args);

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Collects what is written to standard error (file descriptor 2) while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string collected_;
};

// A fresh folder under /tmp, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Threads of this process, or of the process `pid`.
std::size_t threadCount(int pid = 0);

// Connects a plain TCP socket to 127.0.0.1:port; returns its descriptor. A receive buffer
// above 0 is asked for before connecting (the system doubles it for its bookkeeping).
int connectTo(int port, int receiveBuffer = 0);
// Sockets the process holds open.
std::size_t openSockets(int pid);
// Connections waiting in the accept queue of the IPv4 socket listening on the port.
std::size_t acceptQueue(int port);
// Bytes waiting in the send queues of the port's other IPv4 sockets (the server's side of its
// connections, also those no process holds any more): written, and not yet acknowledged.
std::size_t sendQueues(int port);
// Whether the peer has closed the socket (reads to the end), waiting up to the limit.
bool closedByPeer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One GET over a plain socket; the whole answer as it came (empty when the connection failed).
std::string get(int port, const std::string& target);

// Whether the answer is a 200 with exactly `body` after its head.
::testing::AssertionResult isWholeAnswer(const std::string& answer, const std::string& body);
// `size` bytes of every value, in no short repeating order.
std::string patterned(std::size_t size);
// The whole content of a file (empty when it cannot be read).
std::string readFile(const std::filesystem::path& path);

}  // namespace httptest
