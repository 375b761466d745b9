// Child-process peers, io_context driving and stdout capture for the WebSocket tests.
#include "ws_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <lumeko/testing/whole_lines.h>

namespace wstest {

namespace {
std::vector<std::string> pythonPeer(const std::vector<std::string>& args) {
    // The script path goes first so that python3 receives it as the program to run, followed by
    // the caller's arguments.
    std::vector<std::string> all{WS_PEERS_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}
}  // namespace

Peer::Peer(const std::vector<std::string>& args) : Peer("/usr/bin/python3", pythonPeer(args)) {}

Peer::Peer(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        // Only the child's standard output goes into the pipe; its standard error stays the same
        // as the parent's.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Each entry is split at its first '=' into a name and a value, and it overrides any
        // inherited variable of that name.
        for (const auto& entry : env) {
            const auto eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // This line is reached only when execv fails; _exit ends the child without running the
        // parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    // The read end is non-blocking, so lines() stops reading when nothing is waiting instead of
    // stalling the test.
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

Peer::~Peer() {
    // reaped_ is set once running() has collected the exit status, so a child that was already
    // reaped is neither killed nor waited for again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

const std::vector<std::string>& Peer::lines() {
    char buf[4096];
    ssize_t n;
    // The loop ends on 0 (the child closed its output) or on -1 (nothing more to read yet). Text
    // after the last newline stays in partial_ until its newline arrives.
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

bool Peer::has(const std::string& prefix) {
    for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

int Peer::port() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& l : lines())
            if (l.rfind("PORT ", 0) == 0) return std::atoi(l.c_str() + 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("peer printed no port");
}

bool Peer::waitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!has(prefix)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t Peer::count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Once the process is reaped the status file is gone and the loop never runs, so the result is 0.
std::uint64_t Peer::peakMemory() {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
        // VmHWM is given in kB, so "VmHWM: 2048 kB" becomes 2097152 bytes.
        if (key == "VmHWM:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        // This skips the rest of a line whose first word is not the key.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

bool Peer::running() {
    if (pid_ <= 0 || reaped_) return false;
    // With WNOHANG, 0 means still running. The pid means it ended and is now reaped. On -1 the
    // result is false, but reaped_ is left unset.
    const pid_t result = waitpid(pid_, nullptr, WNOHANG);
    if (result == pid_) reaped_ = true;
    return result == 0;
}

double Peer::cpuSeconds() {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses (which may hold blanks): state is
    // field 3, utime and stime are fields 14 and 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && rest >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    // Times are in clock ticks; with 100 ticks a second, a sum of 250 ticks is 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t Peer::openDescriptors(int below) {
    std::error_code ec;
    std::size_t count = 0;
    // Each entry is named by its descriptor number. The error_code form gives 0 rather than an
    // exception when the process has gone.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        if (std::atoi(it->path().filename().c_str()) < below) ++count;
    return count;
}

bool Peer::waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last read collects what the child printed just before it exited.
    lines();
    return true;
}

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        // restart is needed because run_for leaves the context stopped once it runs out of work,
        // and later runs would then return at once. The 10 ms slices let done be checked often.
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {
// The inodes of the IPv4 TCP sockets of /proc/net/tcp (this process's network
// namespace) that `match` accepts, given their local and remote port and their state
// (the kernel's number: 1 established, 2 SYN sent, 10 listening, ...).
template <class Match>
std::vector<std::uint64_t> findTcpInodes(Match match) {
    std::vector<std::uint64_t> found;
    // A long table the kernel gives in several reads, as sockets come and go: whole lines only.
    std::istringstream table(lumeko::testing::wholeLines("/proc/net/tcp"));
    std::string line;
    // Rows that do not parse into all ten fields are skipped rather than ending the scan.
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // Addresses have the form hex-address:hex-port, so "0100007F:1F90" gives local port 8080.
        const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        // Rows with inode 0 are left out, which lets findTcpInode use 0 to mean none.
        if (inode != 0 && match(localPort, remotePort, std::stoi(state, nullptr, 16))) found.push_back(inode);
    }
    return found;
}

template <class Match>
std::uint64_t findTcpInode(Match match) {
    const auto found = findTcpInodes(match);
    // The first match is taken in the table's order.
    return found.empty() ? 0 : found.front();
}
}  // namespace

std::uint64_t tcpSocketInode(int localPort, int remotePort) {
    // With remotePort 0 this finds a listening socket on localPort.
    return findTcpInode([&](int l, int r, int) { return l == localPort && r == remotePort; });
}

std::uint64_t tcpSocketInodeTo(int remotePort) {
    return findTcpInode([&](int, int r, int) { return r == remotePort; });
}

std::vector<std::uint64_t> connectingSocketsTo(int remotePort) {
    constexpr int synSent = 2;
    return findTcpInodes([&](int, int r, int state) { return r == remotePort && state == synSent; });
}

namespace {
// This process's TCP socket connected to that remote port; -1 when there is none.
int socketTo(int remotePort) {
    // This form of the iterator throws on error. The directory's own descriptor is also listed,
    // but getpeername fails on it like on any non-socket.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            // Entries whose names are not numbers are skipped.
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // Only IPv4 peers count, and the lowest-listed matching descriptor wins.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == remotePort)
            return fd;
    }
    return -1;
}
}  // namespace

long unreadBytesTo(int remotePort) {
    const int fd = socketTo(remotePort);
    int unread = 0;
    // FIONREAD reports the bytes waiting in the socket's receive queue.
    return fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

namespace detail {
long tcpBytesSent(int fd);  // tcp_bytes_sent.cpp
}

long sentBytesTo(int remotePort) {
    const int fd = socketTo(remotePort);
    return fd >= 0 ? detail::tcpBytesSent(fd) : -1;
}

FullListener::FullListener() {
    // Port 0 in the address lets bind choose a free port. getsockname then writes it back into
    // address, which the connects below reuse.
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listening_ < 0 || ::bind(listening_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listening_, 0) != 0 || ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("FullListener: no listening socket");
    port_ = ntohs(address.sin_port);
    // Connects until one stays pending: from then on the queue is full.
    for (int i = 0; i < 16; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0) throw std::runtime_error("FullListener: no socket");
        fillers_.push_back(filler);
        // A connect on loopback may finish at once while the queue still has room. The filler
        // stays open in fillers_ so it keeps its place in the queue.
        if (::connect(filler, reinterpret_cast<sockaddr*>(&address), length) == 0) continue;
        if (errno != EINPROGRESS) throw std::runtime_error("FullListener: connect failed");
        pollfd waiting{filler, POLLOUT, 0};
        // No writability within 500 ms means the handshake is stuck, so the queue is full.
        // Returning keeps every filler open.
        if (::poll(&waiting, 1, 500) == 0) return;
    }
    throw std::runtime_error("FullListener: the accept queue does not fill");
}

FullListener::~FullListener() {
    // Closing the fillers first frees the queued connections before the listening socket goes.
    for (int fd : fillers_) ::close(fd);
    if (listening_ >= 0) ::close(listening_);
}

std::vector<std::string> socketsOfAChild() {
    // ls lists its own /proc/self/fd, so the output shows which descriptors survived fork and exec
    // into the child.
    Peer child("/bin/ls", {"-l", "/proc/self/fd/"});
    if (!child.waitExit()) throw std::runtime_error("ls did not end");
    std::vector<std::string> sockets;
    for (const auto& line : child.lines()) {
        const auto at = line.find("socket:[");
        // The text is kept from "socket:[" to the end of the line, for example "socket:[12345]".
        if (at != std::string::npos) sockets.push_back(line.substr(at));
    }
    return sockets;
}

std::vector<std::string> socketsOfThisProcess() {
    std::vector<std::string> sockets;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        // The error_code form tolerates descriptors that close between listing and reading.
        // Non-socket targets such as the directory's own descriptor are filtered out.
        const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        if (!linkError && target.rfind("socket:[", 0) == 0) sockets.push_back(target);
    }
    return sockets;
}

std::pair<std::string, std::string> makeCertificate(const std::string& dnsName) {
    char dirTemplate[] = "/tmp/ws-cert-XXXXXX";
    // mkdtemp replaces the XXXXXX in the array with a unique name and creates the folder.
    const std::string dir = mkdtemp(dirTemplate);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    // The key is RSA 2048 without a passphrase (-nodes), the certificate is valid for one day, and
    // the name is set both as CN and as a DNS subjectAltName.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + dnsName +
                            " -addext subjectAltName=DNS:" + dnsName + " -keyout " + key +
                            " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return {cert, key};
}

StdoutCapture::StdoutCapture() {
    // Both the C++ and C buffers are flushed so that output written before the capture still goes
    // to the real standard output.
    std::cout.flush();
    std::fflush(stdout);
    if (pipe(pipe_) != 0) throw std::runtime_error("pipe");
    // A non-blocking read end lets text() return when the pipe is empty.
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(1);
    // From here descriptor 1 is the pipe, and saved_ keeps the original for the destructor.
    dup2(pipe_[1], 1);
}

StdoutCapture::~StdoutCapture() {
    // The pipe is drained into collected_ before descriptor 1 is restored.
    text();
    dup2(saved_, 1);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
}

std::string StdoutCapture::text() {
    // Buffered output is flushed into the pipe first so the read sees it. Each call returns
    // everything captured so far, not just new text.
    std::cout.flush();
    std::fflush(stdout);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) collected_.append(buf, static_cast<std::size_t>(n));
    return collected_;
}

}  // namespace wstest
