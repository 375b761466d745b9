// Hostile peers: downloads cut short or aborted, passwords guessed, connections that never log in, and a folder
// swapped for a link to the outside while it is being served.
#include "peer_support.h"

#include <cstdio>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <lumeko/testing/swap_race.h>

namespace fs = std::filesystem;

namespace ftptest {
namespace {

ProcessResult python(const std::vector<std::string>& args, int timeout_seconds = 60) {
    std::vector<std::string> argv{"/usr/bin/python3", FTP_PEER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout_seconds);
}

class CutTransferTest : public FtpFixture {};

// A client that resets its data connection, or gives up reading, must fail only its own transfer:
// the process lives (a write to the closed connection would otherwise end it with SIGPIPE) and the
// control connection goes on.
TEST_F(CutTransferTest, ResetOrAbandonedDataConnectionFailsTheTransferOnly) {
    // Far more than the socket buffers hold, so the server is still sending when the client quits.
    writeFile(root / "huge.bin", "");
    fs::resize_file(root / "huge.bin", 256ull << 20);
    const auto r = python({"cut-transfers", std::to_string(port), root.string(), "huge.bin", "5"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == 0; }));
}

// A client that aborts a download with ABOR (as Python's ftplib does, urgent data included) gets 426 and
// 226 at once and goes on using the same control connection; STAT is answered during the transfer.
// The stall time-out stays at its 60 s default, far beyond the peer's own 20 s per reply.
TEST_F(CutTransferTest, AbortDuringADownloadAndGoOn) {
    writeFile(root / "huge.bin", "");
    fs::resize_file(root / "huge.bin", 256ull << 20);
    const auto r = python({"abort", std::to_string(port), root.string(), "huge.bin", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == 0; }));
}

// Failed log-ins with the default pause, on a server with a single thread: a pause that held a thread
// would keep the good client waiting as well.
class FailedLoginTest : public FtpFixture {
protected:
    FailedLoginTest() {
        threads = 1;
        quick_login_failures = false;
    }
};

TEST_F(FailedLoginTest, EachFailureIsAnsweredLateAndTheThirdCloses) {
    const auto r = python({"failed-logins", std::to_string(port), root.string(), "1.0"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == 0; }));
}

class LoginTimeoutTest : public FtpFixture {
protected:
    void configure(fineftp::FtpServer& s) override {
        s.setMaxConnections(8);
        s.setLoginTimeout(std::chrono::milliseconds(500));
    }
};

// Connections that never log in take every place; the log-in time-out frees them.
TEST_F(LoginTimeoutTest, SilentConnectionsAreClosedAndAGoodClientIsServed) {
    const auto r = python({"login-timeout", std::to_string(port), root.string(), "8", "0.5"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == 0; }));
}

std::map<std::string, long> counts(const std::string& line) {
    std::map<std::string, long> out;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = std::stol(item.substr(eq + 1));
    }
    return out;
}

class SwapRaceTest : public FtpFixture {
protected:
    static constexpr const char* kInside = "inside image";
    static constexpr const char* kOutside = "OUTSIDE: a file the account must never see";

    void SetUp() override {
        FtpFixture::SetUp();
        fs::create_directories(root / "swap");
        writeFile(root / "swap" / "image.bin", kInside);
        writeFile(root / "swap" / "inside-only", "");
        const fs::path target = outside / "swap-target";
        fs::create_directories(target);
        writeFile(target / "image.bin", kOutside);
        writeFile(target / "outside-only", "");
        const struct ::timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001
        ASSERT_EQ(::utimensat(AT_FDCWD, (target / "image.bin").c_str(), old, 0), 0);
        fs::create_directory_symlink(target, root / "swap-link");
    }
};

// Someone who can write in the served folder swaps a folder for a link to the outside in a loop:
// whatever moment a RETR, SIZE, MDTM or NLST meets, it never shows the outside.
TEST_F(SwapRaceTest, NothingFromOutsideWhileAFolderIsSwappedForALink) {
    ProcessResult r;
    long swaps = 0;
    {
        lumeko::testing::Swapper swapper(root / "swap", root / "swap-link");
        ASSERT_TRUE(swapper.waitUntilSwapping());
        r = python({"race", std::to_string(port), root.string(), "2", kInside, kOutside});
        swaps = swapper.swaps();
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::printf("%ld swaps: %s", swaps, r.out.c_str());
    auto seen = counts(r.out);
    for (const std::string kind : {"retr", "size", "mdtm", "list"}) {
        EXPECT_EQ(seen[kind + "-outside"], 0) << kind << ": " << r.out;
        EXPECT_EQ(seen[kind + "-other"], 0) << kind << ": " << r.out;
        EXPECT_GT(seen[kind + "-inside"], 0) << kind << ": " << r.out;
    }
    EXPECT_GT(seen["refused"], 0) << "the swaps were seen: " << r.out;
    EXPECT_GT(swaps, 1000);
}

}  // namespace
}  // namespace ftptest
