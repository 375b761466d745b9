// Child processes, standard error capture, scratch folders, sockets and a name swapper
// for the HTTP tests.
#include "http_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <lumeko/testing/whole_lines.h>

namespace httptest {

// Starts `program` with `args` after it in argv and with the merged environment. The child's
// standard output and standard error both go into one pipe, and the parent keeps that pipe's read
// end for lines().
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    // Made before the fork: in the child of a process with other threads an allocation may wait
    // for a lock one of them held at the fork, so the child allocates nothing before exec.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into the strings of `all`. Nothing changes `all` after this, and it
    // outlives execve, so they stay valid.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This process's environment with `env`'s entries in place of those of the same name.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // `name` keeps the '=', so FOO= does not match an added FOOBAR=1. An entry with no '='
        // makes find return npos, and npos + 1 wraps to 0. The name is then empty, which matches
        // any added entry.
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        // Example: environ holds PATH=/bin and `env` holds PATH=/x. The name PATH= matches, so the
        // old entry is left out here and the new one is appended below.
        for (const auto& added : env) replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps other children from inheriting the pipe. The dup2 copies made in the child
    // do not carry the flag, so its fds 1 and 2 survive exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execve(argv[0], argv.data(), envp.data());
        // execve only returns on failure. _exit(127) ends the child without running the parent's
        // atexit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // The parent closes its write end, so read can report end of file once the child side is
    // closed.
    close(fds[1]);
    out_ = fds[0];
    // Non-blocking, so lines() takes what is there now and returns instead of waiting for more.
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

// Kills and reaps a child that finish() has not yet seen exit, so no child process outlives the
// object.
Process::~Process() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

// Appends each complete line readable now, without its newline. Text after the last newline waits
// in partial_. The loop ends when read finds the pipe empty or closed.
const std::vector<std::string>& Process::lines() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) {
        partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    return lines_;
}

// rfind with position 0 only tests the start, so this is a prefix test. An empty prefix matches
// any first line.
bool Process::has(const std::string& prefix) {
    for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Example: for the line "port=8080" and the prefix "port=", this returns "8080". The first
// matching line wins, and an empty string means no line matched or nothing follows the prefix.
std::string Process::value(const std::string& prefix) {
    for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return {};
}

bool Process::waitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    return waitUntil([&] { return has(prefix); }, limit);
}

// ended_ records the one successful WNOHANG reap, so later polls do not wait on the pid again. On
// timeout the child keeps running until the destructor kills it.
bool Process::finish(std::chrono::milliseconds limit) {
    const bool done = waitUntil(
        [&] {
            lines();
            if (!ended_ && waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
            return ended_;
        },
        limit);
    // A last drain catches output written between the final poll and the exit.
    lines();
    // An unterminated last line is taken whole only once the child has ended; after a timeout it
    // stays partial.
    if (ended_ && !partial_.empty()) {
        lines_.push_back(partial_);
        partial_.clear();
    }
    return done;
}

std::vector<std::string> peer(const std::vector<std::string>& args) {
    std::vector<std::string> all{HTTP_PEER_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    Process p("/usr/bin/python3", all);
    // On timeout the result is a single line starting with ERROR.
    if (!p.finish()) return {"ERROR peer did not finish"};
    return p.lines();
}

// Returns at once, while the client runs. The caller reads its lines, and finish() or the
// destructor ends it.
std::unique_ptr<Process> pacedClient(int port, const std::string& target, const std::vector<std::string>& options) {
    std::vector<std::string> all{HTTP_PEER_SCRIPT, "paced", "--port", std::to_string(port), "--target", target};
    all.insert(all.end(), options.begin(), options.end());
    return std::make_unique<Process>("/usr/bin/python3", all);
}

std::vector<std::string> curl(const std::vector<std::string>& args) {
    // -s hides progress and -S still prints errors, which arrive among the output lines.
    // --max-time bounds curl itself.
    std::vector<std::string> all{"-s", "-S", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    Process p("/usr/bin/curl", all);
    if (!p.finish()) return {"ERROR curl did not finish"};
    std::vector<std::string> lines = p.lines();
    // Drops the CR of HTTP line endings so header lines compare like plain text.
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    return lines;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // `done` is checked before the deadline, so a condition that is already true succeeds even
    // with a zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

StderrCapture::StderrCapture() {
    // Flushing first sends text that was buffered earlier to the real standard error. saved_ holds
    // that original fd 2.
    std::cerr.flush();
    if (pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(2);
    dup2(pipe_[1], 2);
}

StderrCapture::~StderrCapture() {
    // Drains the pipe before fd 2 is restored and the pipe is closed.
    text();
    dup2(saved_, 2);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
}

std::string StderrCapture::text() {
    // Flushing moves buffered std::cerr text into the pipe before reading. The read stops when the
    // non-blocking pipe is empty.
    std::cerr.flush();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) collected_.append(buf, static_cast<std::size_t>(n));
    return collected_;
}

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array.
    char name[] = "/tmp/hollin-http-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
    const auto file = path_ / relative;
    // `relative` may name subfolders, and these are created first.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A joined thread can still be listed for a moment after pthread_join returns (the
// kernel wakes the joiner before it unlists the task), so tasks already exiting
// (PF_EXITING in the flags field of their stat) do not count.
std::size_t threadCount(int pid) {
    constexpr unsigned long exiting = 0x4;
    std::size_t n = 0;
    std::error_code gone;
    // A pid of 0 means this process.
    const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    // If the folder cannot be opened, for example because the process is gone, the iteration
    // yields nothing and the count is 0.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, gone)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // gone already
        // Fields after the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string skip;
        for (int i = 0; i < 6; ++i) fields >> skip;
        unsigned long flags = 0;
        if (fields >> flags && (flags & exiting) == 0) ++n;
    }
    return n;
}

int connectTo(int port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by client processes
    // Only a positive size is applied, and it is set before connect; otherwise the default stays.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 on failure, after closing the socket.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        // Data is read and thrown away, so a peer that sends and then closes is still seen. recv
        // returning 0 means an orderly close, and a negative value means an error such as a reset.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

std::size_t openSockets(int pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code gone;
        // read_symlink gives an empty path on error, so a descriptor closed meanwhile does not
        // count.
        if (std::filesystem::read_symlink(entry.path(), gone).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

namespace {
// Calls `row` with the state and the send and receive queues of each IPv4 socket on the local
// port; numbers in /proc/net/tcp are hex.
void forEachSocketOn(int port, const std::function<void(const std::string&, std::size_t, std::size_t)>& row) {
    // A long table the kernel gives in several reads, as sockets come and go: whole lines only.
    std::istringstream in(lumeko::testing::wholeLines("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        // The local address looks like 0100007F:1F90, and the hex after the colon, 1F90, is port
        // 8080.
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        const auto colon = queues.find(':');
        // Example: the queues 00000000:00000010 give 0 bytes sent and 16 received.
        row(state, std::stoul(queues.substr(0, colon), nullptr, 16), std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
}
}  // namespace

std::size_t acceptQueue(int port) {
    std::size_t queued = 0;
    forEachSocketOn(port, [&](const std::string& state, std::size_t, std::size_t received) {
        // If several listening rows share the port, the last one seen wins.
        if (state == "0A") queued = received;  // listening: the accept queue
    });
    return queued;
}

std::size_t sendQueues(int port) {
    std::size_t queued = 0;
    forEachSocketOn(port, [&](const std::string& state, std::size_t sent, std::size_t) {
        // Sums the send queues of every non-listening socket on the port.
        if (state != "0A") queued += sent;
    });
    return queued;
}

std::string get(int port, const std::string& target) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    timeval limit{20, 0};
    // The 20 s receive timeout makes a blocked read return -1, which ends the loop with what was
    // read so far.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string answer;
    // A short write skips reading and returns an empty answer.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

::testing::AssertionResult isWholeAnswer(const std::string& answer, const std::string& body) {
    // bodyAt is the blank line that ends the head.
    const auto bodyAt = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || bodyAt == std::string::npos)
        return ::testing::AssertionFailure() << "no 200 head in " << answer.size() << " bytes";
    // Compares from just after the blank line to the end, so extra trailing bytes also fail.
    // Example: a 1060-byte answer whose head and blank line take 60 bytes has 1000 body bytes.
    if (answer.compare(bodyAt + 4, std::string::npos, body) != 0)
        return ::testing::AssertionFailure() << answer.size() - bodyAt - 4 << " bytes of body, not the "
                                             << body.size() << " of the file";
    return ::testing::AssertionSuccess();
}

std::string patterned(std::size_t size) {
    std::string content(size, '\0');
    // Gives varied bytes so a lost or misplaced chunk shows up as a body mismatch. Example: i = 2
    // gives 346 ^ 0, stored as its low byte 90.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 173) ^ (i >> 7));
    return content;
}

std::string readFile(const std::filesystem::path& path) {
    // Reads every byte in binary mode; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace httptest
