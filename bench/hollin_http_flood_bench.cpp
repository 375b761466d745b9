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

#include <cerrno>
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

// The folder the bench made, gone however the bench ends; only that path, nothing found there.
struct MadeFolder {
    std::filesystem::path path;
    ~MadeFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// The server child, killed and reaped however the bench ends, unless already reaped: a pid
// once reaped may be another process's.
struct Child {
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;
    ~Child() {
        if (pid <= 0 || reaped) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Whether it has ended by itself; its status is then kept.
    bool ended() {
        if (!reaped && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
};

std::string howEnded(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    return "ended";
}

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

// SIGINT or SIGTERM ends the run early, as a failed one, so that the server and the folder go as
// on any other end; the signal then ends the bench as it would have.
volatile sig_atomic_t stopSignal = 0;

void noteStop(int signal) { stopSignal = signal; }

int run(int argc, char** argv) try {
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
    struct sigaction stop {};
    stop.sa_handler = noteStop;  // no SA_RESTART: a wait for the server's port ends at once
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // Room for the connections held open.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Declared before the server, so the server is gone before its files are.
    MadeFolder root;
    char pattern[] = "/tmp/hollin-http-flood-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::fprintf(stderr, "hollin-http-flood-bench: cannot make a folder in /tmp: %s\n", std::strerror(errno));
        return 1;
    }
    root.path = pattern;
    std::ofstream data(root.path / "data.json");
    data << "{\"a\": 1}";
    std::ofstream script(root.path / "app.js");
    for (int line = 0, size = 0; size < 16000; ++line) {
        const std::string text = "var v" + std::to_string(line) + " = " + std::to_string(line * 7) + ";\n";
        script << text;
        size += static_cast<int>(text.size());
    }
    data.close();
    script.close();
    if (!data || !script) {
        std::fprintf(stderr, "hollin-http-flood-bench: cannot write the files to serve in %s\n", root.path.c_str());
        return 1;
    }

    int out[2];
    if (pipe(out) != 0) {
        std::fprintf(stderr, "hollin-http-flood-bench: cannot make a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    Child server;
    server.pid = fork();
    if (server.pid < 0) {
        std::fprintf(stderr, "hollin-http-flood-bench: cannot start the server: %s\n", std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return 1;
    }
    if (server.pid == 0) {
        dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        execl(program.c_str(), program.c_str(), root.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    if (!lines) {
        ::close(out[0]);
        std::fprintf(stderr, "hollin-http-flood-bench: cannot read the server's output: %s\n", std::strerror(errno));
        return 1;
    }
    int port = 0;
    char line[256];
    while (port == 0 && stopSignal == 0 && fgets(line, sizeof line, lines)) std::sscanf(line, "PORT %d", &port);
    if (port == 0) {
        fclose(lines);
        if (stopSignal != 0) return 1;
        // Its output ended: most likely it has too, so say how (127: the program could not be run).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string how = server.ended() ? " (it " + howEnded(server.status) + ")" : "";
        std::fprintf(stderr, "hollin-http-flood-bench: the server did not say its port%s\n", how.c_str());
        return 1;
    }

    const bool stalled = kind == "stalled";
    const std::string request = std::string("GET ") + (stalled ? "/app.js" : "/data.json") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::deque<int> open;
    std::size_t failed = 0;
    long long made = 0;
    const double before = processorSeconds(server.pid);
    const auto start = Clock::now();
    const auto every = std::chrono::nanoseconds(1'000'000'000 / rate);
    const long long total = static_cast<long long>(rate) * seconds;
    for (; made < total && stopSignal == 0; ++made) {
        std::this_thread::sleep_until(start + made * every);
        const int fd = connectTo(port, stalled ? 2048 : 0);
        // MSG_NOSIGNAL: a server that has just died must not take the bench with it.
        if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ++failed;
            if (fd >= 0) ::close(fd);
            if (server.ended()) {
                ++made;
                break;
            }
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
    const double used = processorSeconds(server.pid) - before;
    // Read after the figure: a server gone by then has not been measured whole.
    const bool ended = server.ended();
    for (const int fd : open) ::close(fd);
    fclose(lines);
    if (stopSignal != 0) {
        std::fprintf(stderr, "hollin-http-flood-bench: failed run: stopped by %s %.1f s into the flood\n",
                     ::strsignal(stopSignal), took);
        return 1;
    }
    if (ended) {
        std::fprintf(stderr,
                     "hollin-http-flood-bench: failed run: the server ended before the bench was done with it "
                     "(it %s; seen %.1f s into the flood); %zu of %lld connections failed\n",
                     howEnded(server.status).c_str(), took, failed, made);
        return 1;
    }
    if (failed > 0) {
        std::fprintf(stderr, "hollin-http-flood-bench: failed run: %zu of %lld connections failed\n", failed, made);
        return 1;
    }
    std::printf("%s, %d connections a second for %.1f s, the last %zu held open: "
                "the server used %.2f s of processor time, %.0f us a connection\n",
                kind.c_str(), rate, took, hold, used, used * 1e6 / static_cast<double>(total));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "hollin-http-flood-bench: %s\n", e.what());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);  // the server and the folder are gone by now
    if (stopSignal != 0) {
        ::signal(stopSignal, SIG_DFL);
        ::raise(stopSignal);
    }
    return status;
}
