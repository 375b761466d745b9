// The file server in a process of its own, for tests that need the process's own
// limits. Prints "PORT n" once listening, then serves until killed:
//   hollin-http-test-server root [--max-files n] [--max-connections n] [--read-timeout-ms n]
//                               [--max-lingering n] [--leave-free n] [--free-after-ms n]
// The root must hold data.json. With --leave-free (and --max-files), descriptors are held
// outside the server until only n are free; with --free-after-ms as well, they are given back
// that long after the port is printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HttpFileServer.h"

namespace {
// One request to the server itself, answer read to the end.
void visit(std::uint16_t port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && !request.empty()) {
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            shutdown(fd, SHUT_WR);
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    close(fd);
}

// Sockets this process holds open.
int openSockets() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::size_t maxConnections = 64;
    std::size_t maxLingering = 256;
    long readTimeoutMs = 30000;
    long maxFiles = 0;
    long leaveFree = -1;
    long freeAfterMs = -1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (option == "--max-files") {
            maxFiles = value;
        } else if (option == "--max-connections") {
            maxConnections = static_cast<std::size_t>(value);
        } else if (option == "--read-timeout-ms") {
            readTimeoutMs = value;
        } else if (option == "--max-lingering") {
            maxLingering = static_cast<std::size_t>(value);
        } else if (option == "--leave-free") {
            leaveFree = value;
        } else if (option == "--free-after-ms") {
            freeAfterMs = value;
        } else {
            return 2;
        }
    }
    lumeko::services::HttpFileServer server("127.0.0.1", 0, argv[1]);
    server.setMaxConnections(maxConnections);
    server.setReadTimeout(std::chrono::milliseconds(readTimeoutMs));
    server.setMaxLingering(maxLingering);
    server.start();
    std::vector<int> held;
    if (maxFiles > 0) {
        const int listening = openSockets();
        // Each way through the server once while descriptors are plenty: the
        // undefined-behaviour sanitizer checks an object's type the first time by
        // writing to a pipe, which it cannot open once the descriptors are gone.
        visit(server.local_port(), "GET /data.json HTTP/1.1\r\nHost: x\r\n\r\n");
        visit(server.local_port(), "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
        visit(server.local_port(), "GET /");  // ends early
        // A visit ends when the answer's FIN arrives, which comes before the server closes
        // its socket (once the visit has closed its own): wait for those closes, or one of
        // them could free a descriptor in the middle of the exhaustion the caller sets up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (openSockets() != listening) {
            if (std::chrono::steady_clock::now() > until) {
                std::printf("the warm-up connections were not closed\n");
                return 4;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        rlimit limit{static_cast<rlim_t>(maxFiles), static_cast<rlim_t>(maxFiles)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        if (leaveFree >= 0) {
            // Held elsewhere in the process: the server has no way to free them.
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
            for (long i = 0; i < leaveFree && !held.empty(); ++i) {
                ::close(held.back());
                held.pop_back();
            }
        }
    }
    std::printf("PORT %u\n", static_cast<unsigned>(server.local_port()));
    std::fflush(stdout);
    if (freeAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(freeAfterMs));
        for (const int fd : held) ::close(fd);
    }
    for (;;) pause();
}
