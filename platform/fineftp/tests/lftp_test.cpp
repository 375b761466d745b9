// The server with lftp: mirror of a folder tree and single downloads, in passive and active mode, a
// download aborted, and uploads and changes refused for every account.
#include "peer_support.h"

namespace fs = std::filesystem;

namespace ftptest {
namespace {

class LftpTest : public FtpFixture {
protected:
    ProcessResult lftp(const std::string& commands, const std::string& login = "kovbelin,kovbelin") {
        const std::string script = "set net:max-retries 1; set net:timeout 10; set xfer:clobber on; open -u " +
                                   login + " ftp://127.0.0.1:" + std::to_string(port) + "; " + commands;
        return run({"lftp", "-c", script});
    }
};

TEST_F(LftpTest, MirrorsTheTree) {
    const fs::path copy = work / "copy";
    const auto r = lftp("mirror / " + copy.string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(copy / "big.bin") == big);
    EXPECT_EQ(readFile(copy / "hello.txt"), "Hello, panel!\n");
    EXPECT_EQ(readFile(copy / "sub" / "inner.txt"), "inner\n");
    EXPECT_EQ(readFile(copy / "inside-link"), "Hello, panel!\n");
    // Nothing from outside the served folder came along.
    EXPECT_FALSE(fs::exists(copy / "escape" / "secret.txt"));
    EXPECT_FALSE(fs::exists(copy / "secret-link") && readFile(copy / "secret-link") == "top secret\n");
    EXPECT_FALSE(fs::exists(copy / "etc-link" / "passwd"));
}

TEST_F(LftpTest, GetsFilesPassiveAndActive) {
    for (const char* passive : {"on", "off"}) {
        const fs::path out = work / (std::string("big-") + passive);
        const auto r = lftp(std::string("set ftp:passive-mode ") + passive + "; get /big.bin -o " + out.string() +
                            "; cd sub; get inner.txt -o " + (work / "inner.txt").string());
        ASSERT_EQ(r.exit_code, 0) << passive << r.out << r.err;
        EXPECT_TRUE(readFile(out) == big) << passive;
        EXPECT_EQ(readFile(work / "inner.txt"), "inner\n");
    }
}

TEST_F(LftpTest, ResumesWithContinue) {
    const fs::path out = work / "big.bin";
    writeFile(out, big.substr(0, 2000000));
    const auto r = lftp("get -c /big.bin -o " + out.string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(out) == big);
}

TEST_F(LftpTest, RefusedUploadFails) {
    writeFile(work / "up.txt", "x");
    const auto r = lftp("put " + (work / "up.txt").string() + " -o /up.txt");
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(root / "up.txt"));
}

TEST_F(LftpTest, EveryChangeFailsForEveryAccount) {
    writeFile(work / "up.txt", "x");
    const std::string before = treeSnapshot(base);
    // One command per run: lftp's exit status is that of the last command.
    const std::vector<std::string> commands = {
        "put " + (work / "up.txt").string() + " -o /up.txt",
        "put " + (work / "up.txt").string() + " -o /hello.txt",
        "rm /hello.txt",
        "rm -r /sub",
        "mkdir /newdir",
        "rmdir /sub",
        "mv /hello.txt /moved.txt",
    };
    for (const char* login : {"kovbelin,kovbelin", "writer,secret"})
        for (const auto& command : commands) {
            const auto r = lftp(command, login);
            EXPECT_NE(r.exit_code, 0) << login << ": " << command << r.out << r.err;
        }
    EXPECT_EQ(treeSnapshot(base), before);
}

// lftp aborts a download it has been told to stop with ABOR (after the Telnet Synch) and then uses the
// same control connection for the next command: the server must answer at once, without a reconnect.
TEST_F(LftpTest, KilledDownloadIsAbortedAndTheConnectionGoesOn) {
    writeFile(root / "huge.bin", "");
    fs::resize_file(root / "huge.bin", 256ull << 20);
    const fs::path part = work / "huge.part";
    const auto r = lftp("debug 5; set net:limit-rate 4M; get /huge.bin -o " + part.string() +
                        " &; sleep 2; kill all; get /hello.txt -o " + (work / "hello.txt").string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(readFile(work / "hello.txt"), "Hello, panel!\n");
    std::error_code ec;
    EXPECT_LT(fs::file_size(part, ec), 256ull << 20);
    const std::size_t abor = r.err.find("---> ABOR");
    ASSERT_NE(abor, std::string::npos) << r.err;
    const std::size_t aborted = r.err.find("<--- 426 ", abor);
    EXPECT_NE(aborted, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<--- 226 ", aborted), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Connecting to", abor), std::string::npos) << "reconnected:\n" << r.err;
}

}  // namespace
}  // namespace ftptest
