// Test support: temporary trees, the server under test and outside programs with time limits.
#include "peer_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment is handed on to every child, so a spawned program sees the same PATH and
// variables as the test.
extern char** environ;

namespace fs = std::filesystem;

namespace ftptest {

namespace {

// Puts the timeout program in front of argv, so argv gets a TERM after timeout_seconds and, five
// seconds later, a KILL if it is still running. For example, limited({"curl", "-s"}, 30) gives
// {"/usr/bin/timeout", "-k", "5", "30", "curl", "-s"}.
std::vector<std::string> limited(const std::vector<std::string>& argv, int timeout_seconds) {
    std::vector<std::string> full{"/usr/bin/timeout", "-k", "5", std::to_string(timeout_seconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The child's stdin reads from /dev/null, and its stdout and stderr go to the two files, each
// truncated first. The result is the child's pid, or -1 when posix_spawnp reports an error.
int spawnWith(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // The const_cast is needed because posix_spawnp takes char* arguments; each pointer stays
    // valid because argv is borrowed until posix_spawnp returns.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // In both callers args[0] is the absolute timeout path; the PATH lookup of the user's program
    // happens inside timeout.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number rather than setting errno, so any failure is folded
    // into -1, which waitExit then reports as -1.
    return rc == 0 ? pid : -1;
}

std::uint64_t fnv1a(const std::string& data) {
    // Gives treeSnapshot a short number that is equal for equal contents, so two snapshots compare
    // as strings.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

// A normal exit gives its code, and death by a signal gives 128 plus the signal number (a KILL
// gives 137). A pid of zero or less, or a failed waitpid, gives -1.
int waitExit(int pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

ProcessResult run(const std::vector<std::string>& argv, int timeout_seconds) {
    char tmpl[] = "/tmp/ftptest-run-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    ProcessResult result;
    // The wait comes before the reads, so both files are complete when they are read.
    const int pid = spawnWith(limited(argv, timeout_seconds), dir / "out", dir / "err");
    result.exit_code = waitExit(pid);
    result.out = readFile(dir / "out");
    result.err = readFile(dir / "err");
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of run.
    fs::remove_all(dir, ec);
    return result;
}

// The child is not waited for here: the caller must pass the pid to waitExit. Its stderr goes next
// to out_file with ".err" appended, so "/x/log" gives "/x/log.err".
int spawn(const std::vector<std::string>& argv, const fs::path& out_file, int timeout_seconds) {
    return spawnWith(limited(argv, timeout_seconds), out_file, fs::path(out_file).concat(".err"));
}

// A file that cannot be opened gives an empty string rather than an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Each byte is the low byte of a 32-bit xorshift state, so the same size and seed always give the
// same bytes, and a test can build the expected contents again.
std::string patternBytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // For seed 0 the state starts at 1; a zero state would stay zero and give only zero bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::string treeSnapshot(const fs::path& dir) {
    std::vector<std::string> lines;
    // The recursive iterator does not step into directory symlinks by default, so links such as
    // escape are recorded as links and their targets are not walked.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string line = fs::relative(p, dir).string() + " ";
        // The symlink test must come first, because is_directory follows a link and would call a
        // directory link a dir.
        if (it->is_symlink())
            line += "link " + fs::read_symlink(p).string();
        else if (it->is_directory())
            line += "dir";
        else
            line += "file " + std::to_string(fs::file_size(p)) + " " + std::to_string(fnv1a(readFile(p)));
        lines.push_back(line);
    }
    // Iteration order is unspecified, so the lines are sorted to make two snapshots of equal trees
    // equal strings.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

void FtpFixture::SetUp() {
    char tmpl[] = "/tmp/ftptest-XXXXXX";
    base = ::mkdtemp(tmpl);
    root = base / "root";
    outside = base / "outside";
    work = base / "work";
    for (const auto& d : {root, outside, work, root / "sub"})
        fs::create_directories(d);
    // The size is 17 bytes more than 3 MiB, so the file is not a whole number of MiB.
    big = patternBytes(3 * 1024 * 1024 + 17, 7);
    writeFile(root / "hello.txt", "Hello, panel!\n");
    writeFile(root / "big.bin", big);
    writeFile(root / "sub" / "inner.txt", "inner\n");
    writeFile(outside / "secret.txt", "top secret\n");
    // The relative target resolves to root/hello.txt. The three links after it lead to
    // base/outside and to /etc, out of root.
    fs::create_symlink("hello.txt", root / "inside-link");
    fs::create_directory_symlink(outside, root / "escape");
    fs::create_symlink(outside / "secret.txt", root / "secret-link");
    fs::create_directory_symlink("/etc", root / "etc-link");

    // Port 0 lets the system choose a free port; it is read back once start has succeeded.
    server = std::make_unique<fineftp::FtpServer>("127.0.0.1", 0);
    // A failing ASSERT returns from SetUp before start, and TearDown still runs; this is why
    // TearDown checks server before stopping it.
    ASSERT_TRUE(server->addUser("kovbelin", "kovbelin", root.string(), static_cast<fineftp::Permission>(33)));
    ASSERT_TRUE(server->addUser("writer", "secret", root.string(), fineftp::Permission::All));
    // A subclass sets this in its constructor, so it is already settled when SetUp runs.
    if (quick_login_failures)
        server->setFailedLoginDelay(std::chrono::milliseconds(20));
    configure(*server);
    ASSERT_TRUE(server->start(threads));
    port = server->getPort();
    ASSERT_NE(port, 0);
}

// The server is stopped before the tree is removed, so it no longer serves from the folders while
// they are deleted.
void FtpFixture::TearDown() {
    if (server)
        server->stop();
    server.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
}

std::string FtpFixture::url(const std::string& path, const std::string& user) const {
    return "ftp://" + (user.empty() ? std::string() : user + "@") + "127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace ftptest
