// RETR throughput of the FTP server and of vsftpd, run side by side on loopback: one big file
// fetched by 1 and by 8 parallel curl downloads to /dev/null; prints a table and the ratios.
//   ftp-retr-bench [--size-mib 1024] [--runs 5] [--threads 10] [--vsftpd /usr/sbin/vsftpd]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fineftp/server.h>
#include <lumeko/testing/whole_lines.h>

// The bench's environment is handed to posix_spawnp, so spawned programs see the same PATH and
// variables.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::uint64_t size_mib = 1024;
    int runs = 5;
    std::size_t threads = 10;
    std::string vsftpd = "/usr/sbin/vsftpd";
};

// The child's stdin is /dev/null and its stdout and stderr go to the given files, each truncated.
// This returns -1 if the spawn fails, and posix_spawnp looks up args[0] on PATH.
pid_t spawnProcess(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers point into the caller's strings, which outlive the spawn call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    // As in a shell, a death by signal maps to 128 plus the signal number, so SIGKILL gives 137. A
    // pid that is not valid, or a failed wait, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An unopenable file gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding to port 0 lets the kernel pick a free loopback port. The socket is then closed and the
// number handed to vsftpd for it to bind later.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// This serves as the readiness probe: a connect to the port succeeds once something is listening
// there.
bool canConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void writeBigFile(const fs::path& path, std::uint64_t bytes) {
    // An 8 MiB chunk, 2^23 bytes, is filled once with the high byte of each linear congruential
    // step.
    std::vector<char> chunk(8 << 20);
    std::uint32_t x = 12345;
    for (auto& c : chunk) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t done = 0; done < bytes;) {
        // The last chunk may be shorter: 10 MiB is written as 8 MiB and then 2 MiB.
        const auto n = std::min<std::uint64_t>(chunk.size(), bytes - done);
        // Because a chunk is 2^23 bytes, done >> 23 is the chunk's index, so the third chunk
        // starts with 2. The value wraps after 256 chunks.
        chunk[0] = static_cast<char>(done >> 23);  // no two chunks alike
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Seconds for `parallel` curl downloads of the file to /dev/null, all started at once; negative on failure.
double timedDownloads(std::uint16_t port, int parallel, std::uint64_t bytes, const fs::path& scratch) {
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/big.bin";
    std::vector<pid_t> pids;
    // Timing starts before the spawns, so starting each curl process counts toward the time.
    const auto start = Clock::now();
    for (int i = 0; i < parallel; ++i) {
        const fs::path out = scratch / ("curl" + std::to_string(i) + ".out");
        // The body is thrown away; -w writes only the downloaded byte count, as decimal text, into
        // the .out file.
        pids.push_back(spawnProcess({"curl", "-sS", "--max-time", "600", "-o", "/dev/null", "-w", "%{size_download}",
                                     url},
                                    out, fs::path(out).concat(".err")));
    }
    bool ok = true;
    for (pid_t pid : pids)
        ok = waitExit(pid) == 0 && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < parallel; ++i) {
        const fs::path out = scratch / ("curl" + std::to_string(i) + ".out");
        // A download counts as complete only when curl's printed size equals the file size written
        // as a decimal number.
        if (readFile(out) != std::to_string(bytes)) {
            std::cerr << "download " << i << " on port " << port << " incomplete: " << readFile(out) << " "
                      << readFile(fs::path(out).concat(".err")) << "\n";
            ok = false;
        }
    }
    return ok ? seconds : -1.0;
}

Options parse(int argc, char** argv) {
    Options o;
    // Options are read as key and value pairs; a lone last argument is ignored, and an unknown key
    // throws.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--size-mib")
            o.size_mib = std::stoull(value);
        else if (key == "--runs")
            o.runs = std::max(1, std::stoi(value));
        else if (key == "--threads")
            o.threads = std::stoul(value);
        else if (key == "--vsftpd")
            o.vsftpd = value;
        else
            throw std::invalid_argument("unknown option " + key);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) try {
    const Options opt = parse(argc, argv);
    char tmpl[] = "/tmp/ftp-retr-bench-XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    const fs::path root = base / "root";
    const fs::path empty = base / "empty";
    const fs::path scratch = base / "scratch";
    fs::create_directories(root);
    fs::create_directories(empty);
    fs::create_directories(scratch);
    // MiB are turned into bytes by shifting left by 20, so 1024 gives 1073741824.
    const std::uint64_t bytes = opt.size_mib << 20;
    writeBigFile(root / "big.bin", bytes);
    // vsftpd refuses an anonymous root the anonymous user could write to.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The parent directory gets the same group and other read and execute bits, so a server
    // running as another user can reach the root directory.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    // Port 0 lets the server choose its port, which getPort reports below.
    fineftp::FtpServer server("127.0.0.1", 0);
    server.addUserAnonymous(root.string(), fineftp::Permission::ReadOnly);
    if (!server.start(opt.threads)) {
        std::cerr << "cannot start the FTP server\n";
        return 1;
    }

    const std::uint16_t vs_port = freePort();
    const fs::path conf = base / "vsftpd.conf";
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << vs_port
                        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                           "no_anon_password=YES\nanon_root="
                        << root.string() << "\nsecure_chroot_dir=" << empty.string()
                        << "\nseccomp_sandbox=NO\nxferlog_enable=NO\ndirmessage_enable=NO\nmax_clients=0\n"
                           "max_per_ip=0\nuse_sendfile=YES\n";
    const pid_t vsftpd = spawnProcess({opt.vsftpd, conf.string()}, base / "vsftpd.out", base / "vsftpd.err");
    // Readiness is polled every 50 ms for up to 10 s; the check after the loop decides whether
    // vsftpd came up.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!canConnect(vs_port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!canConnect(vs_port)) {
        // It may still be writing: its whole lines.
        std::cerr << "vsftpd did not come up: " << lumeko::testing::wholeLines(base / "vsftpd.err") << "\n";
        ::kill(vsftpd, SIGTERM);
        waitExit(vsftpd);
        fs::remove_all(base);
        return 1;
    }

    struct Row {
        std::vector<double> mib_s;
    };
    // Rows are keyed by the parallel count and then the server name, so the table prints 1 before
    // 8 and, within each, fineftp before vsftpd.
    std::map<std::pair<int, std::string>, Row> rows;
    const std::vector<std::pair<std::string, std::uint16_t>> servers = {{"fineftp", server.getPort()},
                                                                        {"vsftpd", vs_port}};
    bool failed = false;
    for (int run = 0; run < opt.runs; ++run) {
        for (int parallel : {1, 8}) {
            // Alternate who goes first, so a drifting machine load favours neither.
            auto order = servers;
            // Odd runs reverse the order, so each server goes first in alternate runs.
            if (run % 2)
                std::reverse(order.begin(), order.end());
            for (const auto& [name, port] : order) {
                const double s = timedDownloads(port, parallel, bytes, scratch);
                // A failed download adds no figure to the table but makes the bench exit with 1.
                if (s <= 0) {
                    failed = true;
                    continue;
                }
                // The throughput is the total MiB moved divided by the wall time: 8 downloads of
                // 1024 MiB in 4 s give 2048 MiB/s.
                rows[{parallel, name}].mib_s.push_back(static_cast<double>(parallel) * opt.size_mib / s);
            }
        }
    }

    std::printf("RETR of a %llu MiB file over loopback, curl to /dev/null, %d runs, %zu server threads\n",
                static_cast<unsigned long long>(opt.size_mib), opt.runs, opt.threads);
    std::printf("%-9s %-9s %12s %12s\n", "parallel", "server", "best MiB/s", "median MiB/s");
    std::map<int, std::map<std::string, double>> medians;
    for (auto& [key, row] : rows) {
        auto v = row.mib_s;
        std::sort(v.begin(), v.end());
        // For an even count this takes the upper of the two middle values: with 4 values it takes
        // index 2.
        const double median = v[v.size() / 2];
        medians[key.first][key.second] = median;
        std::printf("%-9d %-9s %12.0f %12.0f\n", key.first, key.second.c_str(), v.back(), median);
    }
    // The ratio is printed only for a parallel count where both servers have at least one
    // successful figure.
    for (auto& [parallel, m] : medians)
        if (m.count("fineftp") && m.count("vsftpd"))
            std::printf("ratio fineftp/vsftpd, %d parallel: %.2f\n", parallel, m["fineftp"] / m["vsftpd"]);

    server.stop();
    ::kill(vsftpd, SIGTERM);
    waitExit(vsftpd);
    fs::remove_all(base);
    // The exit code is 1 if any download failed, even though the table has been printed.
    return failed ? 1 : 0;
} catch (const std::exception& e) {
    std::cerr << "ftp-retr-bench: " << e.what() << "\n";
    return 1;
}
