// hollin-http-flood-bench: the file server's processor time under a flood of new connections past
// its lingering bound (never a test). It runs the test server (or the program given, another
// build of it, to compare), opens new connections at a steady rate, each asking for a file and
// then reading nothing while it stays open, and prints the server's processor seconds over the
// flood.
//   hollin-http-flood-bench [--server program] [--rate n] [--seconds n] [--hold n] [--kind whole|stalled]
// whole: a small file, which the client's system takes whole (the default); stalled: a 16 KB file
// with a 2 KiB receive buffer, so the client's system takes part of it and then nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <lumeko/testing/processor_time.h>

namespace {

using Clock = std::chrono::steady_clock;
using lumeko::testing::processorSeconds;

int connectTo(int port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program =
#ifdef HTTP_TEST_SERVER
        HTTP_TEST_SERVER;
#else
        "";
#endif
    int rate = 500;
    int seconds = 30;
    std::size_t hold = 1024;
    std::string kind = "whole";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--server")
            program = argv[i + 1];
        else if (option == "--rate")
            rate = std::atoi(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (option == "--hold")
            hold = static_cast<std::size_t>(std::atol(argv[i + 1]));
        else if (option == "--kind")
            kind = argv[i + 1];
        else
            return 2;
    }
    if (program.empty() || rate <= 0 || seconds <= 0 || (kind != "whole" && kind != "stalled")) {
        std::fprintf(stderr, "usage: %s [--server program] [--rate n] [--seconds n] [--hold n] [--kind whole|stalled]\n",
                     argv[0]);
        return 2;
    }
    // Room for the connections held open.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    char pattern[] = "/tmp/hollin-http-flood-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path root(pattern);
    std::ofstream(root / "data.json") << "{\"a\": 1}";
    {
        std::ofstream script(root / "app.js");
        for (int line = 0, size = 0; size < 16000; ++line) {
            const std::string text = "var v" + std::to_string(line) + " = " + std::to_string(line * 7) + ";\n";
            script << text;
            size += static_cast<int>(text.size());
        }
    }

    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t server = fork();
    if (server == 0) {
        dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        execl(program.c_str(), program.c_str(), root.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    int port = 0;
    char line[256];
    while (port == 0 && fgets(line, sizeof line, lines)) std::sscanf(line, "PORT %d", &port);
    if (port == 0) {
        std::fprintf(stderr, "the server did not say its port\n");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return 1;
    }

    const bool stalled = kind == "stalled";
    const std::string request = std::string("GET ") + (stalled ? "/app.js" : "/data.json") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::deque<int> open;
    std::size_t failed = 0;
    const double before = processorSeconds(server);
    const auto start = Clock::now();
    const auto every = std::chrono::nanoseconds(1'000'000'000 / rate);
    const long long total = static_cast<long long>(rate) * seconds;
    for (long long made = 0; made < total; ++made) {
        std::this_thread::sleep_until(start + made * every);
        const int fd = connectTo(port, stalled ? 2048 : 0);
        if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            ++failed;
            if (fd >= 0) ::close(fd);
            continue;
        }
        open.push_back(fd);
        if (open.size() > hold) {
            ::close(open.front());
            open.pop_front();
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last ones handled
    const double used = processorSeconds(server) - before;
    std::printf("%s, %d connections a second for %.1f s (%zu failed), the last %zu held open: "
                "the server used %.2f s of processor time, %.0f us a connection\n",
                kind.c_str(), rate, took, failed, hold, used, used * 1e6 / static_cast<double>(total));
    for (const int fd : open) ::close(fd);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    fclose(lines);
    std::filesystem::remove_all(root);
    return 0;
}
