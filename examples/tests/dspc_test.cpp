// dspc as a user runs it: a working folder that cannot be made (TMPDIR naming a
// missing folder or a file), a write past the file-size limit into a file the compile
// needs whole, or a copy the user's folder cannot hold is reported on stderr with a
// non-zero exit, like any other failure, never by an abort or a signal; a copy that
// fails leaves the old file in the folder whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_result {
    int exitCode = -1;  // -1 when the program did not exit by itself
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = slurp(entry.path());
    return files;
}

class DspcTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dspc-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a shell command line, its output and errors going to files of the test's folder.
    run_result run_shell(const std::string& command) {
        const std::string cmd =
            command + " >'" + (dir_ / "stdout").string() + "' 2>'" + (dir_ / "stderr").string() + "'";
        const int status = std::system(cmd.c_str());
        run_result r;
        if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        r.out = slurp(dir_ / "stdout");
        r.err = slurp(dir_ / "stderr");
        return r;
    }

    // The command line that runs dspc on an example netlist into a folder with the given TMPDIR, at
    // most 60 s, under a file-size limit in bytes when one is given (set in the child before dspc
    // runs, as ulimit -f does).
    static std::string dspc_command(const std::string& tmpdir, const std::string& netlist, const fs::path& out,
                                    long fileSizeLimit = 0) {
        const std::string limit = fileSizeLimit > 0 ? "prlimit --fsize=" + std::to_string(fileSizeLimit) + " " : "";
        const std::string path = netlist.front() == '/' ? netlist : DSPC_NETLISTS "/" + netlist;
        return "TMPDIR='" + tmpdir + "' timeout 60 " + limit + "'" DSPC_PATH "' '" + path + "' '" + out.string() + "'";
    }

    // dspc on the example netlist into out/.
    run_result run_with_tmpdir(const std::string& tmpdir, long fileSizeLimit = 0) {
        return run_shell(dspc_command(tmpdir, "two-way-speaker.net", dir_ / "out", fileSizeLimit));
    }

    fs::path dir_;
};

TEST_F(DspcTest, WorkingFolderThatCannotBeMadeIsReported) {
    std::ofstream(dir_ / "a-file") << "x";
    for (const std::string& tmpdir : {(dir_ / "missing").string(), (dir_ / "a-file").string()}) {
        const run_result r = run_with_tmpdir(tmpdir);
        // 134 would be the shell's code for an abort; timeout gives 124.
        EXPECT_EQ(r.exitCode, 1) << tmpdir << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("dspc: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("temp_directory_path"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out")) << "nothing is written";
    }
}

// Past the file-size limit a write fails, instead of dspc being ended by SIGXFSZ (status 153 from
// timeout): the compile names the file it could not write and why, and the file cut short is
// neither copied nor listed. A loader or overlay file cut so fails the compile and dspc exits 1;
// the control definitions cut so are only left out, and the compile and dspc go on.
TEST_F(DspcTest, WritePastTheFileSizeLimitIsReported) {
    // Written in this order: the loader file of DSP 0 (4,642 bytes), dsp_ovl.json (5,242) and the
    // control definitions (42,246).
    const struct {
        long limit;
        std::string file;
        bool essential;
        std::string error;  // how the error line ends
    } cases[] = {
        {4096, "Overlay_DSP_0.ldr", true, "Overlay_DSP_0.ldr, error: File too large\n"},
        {5000, "dsp_ovl.json", true, "dsp_ovl.json: File too large\n"},
        {20000, "dsp_mod_Class_Control_def.json", false, "dsp_mod_Class_Control_def.json, error: File too large\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "out");
        const run_result r = run_with_tmpdir(dir_.string(), c.limit);
        EXPECT_EQ(r.exitCode, c.essential ? 1 : 0) << c.limit << "\n" << r.err;
        EXPECT_NE(r.out.find(c.essential ? "FAILED (result -1)" : "all modules placed (result 0)"), std::string::npos)
            << c.limit << "\n" << r.out;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.limit << "\n" << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out" / c.file)) << c.limit;
        EXPECT_EQ(r.out.find(c.file), std::string::npos) << c.limit << "\n" << r.out;
        if (c.essential) continue;
        for (const char* f : {"graph_orig.dot", "graph_new_fwd.dot", "dsp_ovl.json", "dsp_ovl.fb", "Overlay_DSP_0.ldr",
                              "Overlay_DSP_5.ldr"})
            EXPECT_TRUE(fs::exists(dir_ / "out" / f)) << c.limit << ": " << f;
    }
}

// A folder on a small file system holding an earlier, smaller result with little or no room left:
// each result is copied beside its old file and renamed over it, so a copy the file system cannot
// hold fails with its own reason and leaves the old file as it was; every file is whole, the old
// one or the new one, and no temporary file is left.
TEST_F(DspcTest, CopyThatFailsLeavesEveryFileWhole) {
    if (geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    ASSERT_EQ(run_shell(dspc_command(dir_.string(), "two-way-speaker.net", dir_ / "earlier")).exitCode, 0);
    ASSERT_EQ(run_shell(dspc_command(dir_.string(), "matrix-6dsp.net", dir_ / "new")).exitCode, 0);
    const auto earlier = files_in(dir_ / "earlier");
    const auto fresh = files_in(dir_ / "new");
    const fs::path out = dir_ / "out";
    const fs::path after = dir_ / "after";

    for (const long room : {0L, 64L * 1024}) {
        fs::remove_all(after);
        fs::create_directories(after);
        fs::create_directories(out);
        // In a mount namespace of its own: a 1 MiB tmpfs on out/ with the earlier result, filled up
        // to the room; dspc copies into it; what it left is copied out for the checks.
        std::ofstream(dir_ / "full.sh")
            << "mount -t tmpfs -o size=1m tmpfs '" << out.string() << "' || exit 90\n"
            << "cp -a '" << (dir_ / "earlier").string() << "/.' '" << out.string() << "/' || exit 91\n"
            << "head -c 2097152 /dev/zero >'" << (out / "filler").string() << "' 2>/dev/null\n"
            << "truncate -s -" << room << " '" << (out / "filler").string() << "' || exit 92\n"
            << dspc_command(dir_.string(), "matrix-6dsp.net", out) << "\n"
            << "status=$?\n"
            << "cp -a '" << out.string() << "/.' '" << after.string() << "/' || exit 93\n"
            << "exit $status\n";
        const run_result r = run_shell("timeout 120 unshare -m sh '" + (dir_ / "full.sh").string() + "'");
        EXPECT_EQ(r.exitCode, 1) << room << "\n" << r.err;
        EXPECT_NE(r.err.find("dspc: cannot copy "), std::string::npos) << room << "\n" << r.err;
        EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << room << "\n" << r.err;

        auto left = files_in(after);
        ASSERT_EQ(left.erase("filler"), 1u) << room;
        for (const auto& [name, bytes] : earlier) {
            ASSERT_TRUE(left.count(name)) << room << ": " << name << " is gone";
            // With no room, no copy can succeed and every old file stays.
            if (room == 0 || left[name] != fresh.at(name)) {
                EXPECT_EQ(left[name], bytes) << room << ": " << name << " is neither the old file nor the new one";
            }
        }
        for (const auto& [name, bytes] : left) {
            if (earlier.count(name)) continue;
            ASSERT_TRUE(fresh.count(name)) << room << ": " << name << " is left over";
            EXPECT_EQ(bytes, fresh.at(name)) << room << ": " << name << " is cut short";
        }
        if (room == 0) {
            EXPECT_EQ(left.size(), earlier.size()) << room;
        }
    }
}

// A drawing or the control definitions this compile could not write leave no earlier compile's
// file of that name in the folder, where it would pass for this compile's: dspc removes it (a
// link by its name alone, the file it names being someone else's) and names the file in the
// folder that this compile did not write.
TEST_F(DspcTest, ResultNotWrittenThisTimeLeavesNoEarlierFile) {
    // A design whose drawings are larger than its loader and overlay files: modules joined to nothing.
    std::string netlist = "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\nMODULE,GainSISD,g,1,1,A,B\n"
                          "MODULE,Output,Output,1,0,B\n";
    for (int i = 0; i < 60; ++i) netlist += "MODULE,GainSISD,joined_to_nothing_" + std::to_string(i) + ",1,1,-,-\n";
    std::ofstream(dir_ / "padded.net") << netlist;
    const std::string padded = (dir_ / "padded.net").string();
    ASSERT_EQ(run_shell(dspc_command(dir_.string(), padded, dir_ / "whole")).exitCode, 0);
    auto fresh = files_in(dir_ / "whole");
    const std::vector<std::string> drawn = {"graph_orig.dot", "graph_new_fwd.dot", "dsp_mod_Class_Control_def.json"};
    std::size_t limit = SIZE_MAX;
    for (const auto& name : drawn) limit = std::min(limit, fresh.at(name).size() - 1), fresh.erase(name);
    for (const auto& [name, bytes] : fresh) ASSERT_LT(bytes.size(), limit) << name;

    // The earlier compile, of another design, with one drawing a link to someone else's file.
    const fs::path out = dir_ / "out";
    ASSERT_EQ(run_with_tmpdir(dir_.string()).exitCode, 0);
    std::ofstream(dir_ / "someone-else.dot") << "digraph G {}\n";
    fs::remove(out / "graph_new_fwd.dot");
    fs::create_symlink(dir_ / "someone-else.dot", out / "graph_new_fwd.dot");

    const run_result r = run_shell(dspc_command(dir_.string(), padded, out, static_cast<long>(limit)));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const auto& name : drawn) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(out / name))) << name;
        EXPECT_NE(r.err.find("\"" + (out / name).string() + "\""), std::string::npos) << name << "\n" << r.err;
    }
    EXPECT_EQ(slurp(dir_ / "someone-else.dot"), "digraph G {}\n");
    for (const auto& [name, bytes] : fresh) EXPECT_TRUE(slurp(out / name) == bytes) << name;
}

// SIGTERM or SIGINT while the compile runs or a result is being copied removes the compile's
// working folder in TMPDIR and the copy's temporary file, and dspc ends as the signal ends a
// program. dspc is held at a chosen open: a listener on the folder must allow every open of a file
// there (as on a file system that fetches its files from elsewhere), and the signal is sent while
// it waits: at the netlist's, which the compile reads, or at the first temporary file's in the
// user's folder.
TEST_F(DspcTest, SignalRemovesTheWorkingFolderAndTheCopysTemporaryFile) {
    const fs::path out = dir_ / "out";
    const fs::path in = dir_ / "in";
    const fs::path tmpdir = dir_ / "tmp";
    const fs::path netlist = in / "two-way-speaker.net";
    fs::create_directories(in);
    fs::copy_file(DSPC_NETLISTS "/two-way-speaker.net", netlist);
    const struct {
        const char* stage;
        fs::path folder;                                   // the folder watched
        std::function<bool(const fs::path&)> holdsAt;      // the open the signal is sent at
    } stages[] = {
        {"compile", in, [&](const fs::path& opened) { return opened == netlist; }},
        {"copy", out,
         [](const fs::path& opened) { return opened.filename().string().find(".part-") != std::string::npos; }},
    };
    for (const auto& stage : stages) {
        for (const int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(stage.stage) + ", signal " + std::to_string(sig));
            fs::remove_all(out);
            fs::create_directories(out);
            fs::remove_all(tmpdir);
            fs::create_directories(tmpdir);
            const int listener = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
            if (listener < 0) GTEST_SKIP() << "no file access listener: " << std::strerror(errno);
            const struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{listener};
            ASSERT_EQ(::fanotify_mark(listener, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                      stage.folder.c_str()),
                      0)
                << std::strerror(errno);
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Both signals at their defaults, as a shell in the foreground starts it.
                ::signal(SIGTERM, SIG_DFL);
                ::signal(SIGINT, SIG_DFL);
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::setenv("TMPDIR", tmpdir.c_str(), 1);
                const int quiet = ::open("/dev/null", O_WRONLY);
                ::dup2(quiet, 1);
                ::dup2(quiet, 2);
                ::execl(DSPC_PATH, DSPC_PATH, netlist.c_str(), out.c_str(), nullptr);
                ::_exit(127);
            }
            ASSERT_GT(pid, 0);
            bool sent = false;
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    FAIL() << "dspc did not end";
                }
                pollfd ready{listener, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                alignas(fanotify_event_metadata) char events[4096];
                ssize_t left = ::read(listener, events, sizeof events);
                for (auto* e = reinterpret_cast<fanotify_event_metadata*>(events); left > 0 && FAN_EVENT_OK(e, left);
                     e = FAN_EVENT_NEXT(e, left)) {
                    std::error_code ec;
                    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(e->fd), ec);
                    if (!sent && e->pid == pid && stage.holdsAt(opened)) {
                        ::kill(pid, sig);
                        sent = true;
                    }
                    const fanotify_response allow{e->fd, FAN_ALLOW};
                    EXPECT_EQ(::write(listener, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
                    ::close(e->fd);
                }
            }
            EXPECT_TRUE(sent);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
            for (const auto& entry : fs::directory_iterator(out))
                EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
            for (const auto& entry : fs::recursive_directory_iterator(tmpdir))
                ADD_FAILURE() << "left in TMPDIR: " << entry.path();
        }
    }
}

// A folder standing at a result's name is left as it is and named, at the user's path: where this
// compile wrote that result, its copy fails on it; where it did not, the line that says so says
// what stands there. Nothing is left in TMPDIR, and no line names a file there.
TEST_F(DspcTest, FolderAtAResultsNameIsNamedAndLeftAsItIs) {
    std::ofstream(dir_ / "loop.net") << "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\n"
                                        "MODULE,GainSISD,g,2,1,A,B,B\n";
    const fs::path out = dir_ / "out";
    const fs::path tmpdir = dir_ / "tmp";
    const struct {
        std::string netlist;
        const char* name;
        std::string line;
    } cases[] = {
        {"two-way-speaker.net", "graph_orig.dot",
         "dspc: cannot copy \"" + (out / "graph_orig.dot").string() + "\": Is a directory\n"},
        {(dir_ / "loop.net").string(), "graph_new_fwd.dot",
         "dspc: not written by this compile: \"" + (out / "graph_new_fwd.dot").string() +
             "\" (a folder stands at that name and is left as it is)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        fs::create_directories(out / c.name);
        std::ofstream(out / c.name / "kept") << "kept";
        fs::remove_all(tmpdir);
        fs::create_directories(tmpdir);
        const run_result r = run_shell(dspc_command(tmpdir.string(), c.netlist, out));
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find(tmpdir.string()), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(slurp(out / c.name / "kept"), "kept") << c.name;
        EXPECT_TRUE(fs::is_empty(tmpdir)) << c.name;
        for (const auto& entry : fs::directory_iterator(out))
            EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
    }
}

// A compile that fails (a netlist with a loop) leaves the drawing that shows the loop; an earlier
// compile's other drawing and control definitions are removed, as they would pass for this one's,
// and its loader and overlay files, the last good result, stay as they were.
TEST_F(DspcTest, FailedCompileKeepsTheLastGoodLoaderAndOverlayFiles) {
    const fs::path out = dir_ / "out";
    ASSERT_EQ(run_with_tmpdir(dir_.string()).exitCode, 0);
    const auto earlier = files_in(out);
    std::ofstream(dir_ / "loop.net") << "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\n"
                                        "MODULE,GainSISD,g,2,1,A,B,B\n";
    const run_result r = run_shell(dspc_command(dir_.string(), (dir_ / "loop.net").string(), out));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("FAILED (result -1)"), std::string::npos) << r.out;
    auto left = files_in(out);
    ASSERT_EQ(left.count("graph_orig.dot"), 1u);
    EXPECT_NE(left["graph_orig.dot"].find("1->1 [label=-1];"), std::string::npos) << left["graph_orig.dot"];
    left.erase("graph_orig.dot");
    for (const char* name : {"graph_new_fwd.dot", "dsp_mod_Class_Control_def.json"}) {
        EXPECT_EQ(left.count(name), 0u) << name;
        EXPECT_NE(r.err.find("dspc: not written by this compile: \"" + (out / name).string() +
                             "\" (the earlier file of that name is removed)\n"),
                  std::string::npos)
            << name << "\n" << r.err;
    }
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : left) {
        kept.push_back(name);
        EXPECT_TRUE(earlier.count(name) && earlier.at(name) == bytes) << name;
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"Overlay_DSP_0.ldr", "Overlay_DSP_5.ldr", "dsp_ovl.fb", "dsp_ovl.json"}));
}

TEST_F(DspcTest, CompilesTheExampleIntoTheFolder) {
    const run_result r = run_with_tmpdir(dir_.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("all modules placed (result 0)"), std::string::npos) << r.out;
    for (const char* f : {"graph_orig.dot", "graph_new_fwd.dot", "dsp_ovl.json", "dsp_ovl.fb",
                          "dsp_mod_Class_Control_def.json", "Overlay_DSP_0.ldr", "Overlay_DSP_5.ldr"})
        EXPECT_TRUE(fs::exists(dir_ / "out" / f)) << f;
}

}  // namespace
