// Child-process peers, io_context driving and stdout capture for the WebSocket tests.
#include "ws_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace wstest {

namespace {
std::vector<std::string> pythonPeer(const std::vector<std::string>& args) {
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
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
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
        _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

Peer::~Peer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

const std::vector<std::string>& Peer::lines() {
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

std::uint64_t Peer::peakMemory() {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

bool Peer::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::pair<std::string, std::string> makeCertificate(const std::string& dnsName) {
    char dirTemplate[] = "/tmp/ws-cert-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + dnsName +
                            " -addext subjectAltName=DNS:" + dnsName + " -keyout " + key +
                            " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return {cert, key};
}

StdoutCapture::StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    if (pipe(pipe_) != 0) throw std::runtime_error("pipe");
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(1);
    dup2(pipe_[1], 1);
}

StdoutCapture::~StdoutCapture() {
    text();
    dup2(saved_, 1);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
}

std::string StdoutCapture::text() {
    std::cout.flush();
    std::fflush(stdout);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) collected_.append(buf, static_cast<std::size_t>(n));
    return collected_;
}

}  // namespace wstest
