// The server with curl: listings, downloads, resumed downloads, active mode, and what every account
// (read-only or created with all rights) and the folder confinement refuse (with curl's exit codes).
#include "peer_support.h"

namespace fs = std::filesystem;

namespace ftptest {
namespace {

class CurlTest : public FtpFixture {
protected:
    ProcessResult curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-sS", "--max-time", "30"});
        return run(args);
    }
};

TEST_F(CurlTest, ListsTheRootWithLsLines) {
    const auto r = curl({url("/")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hello.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" " + std::to_string(big.size()) + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nd"), std::string::npos) << "a folder line starts with d: " << r.out;
    // A link inside the root is shown as its target, links leading out only as bare links.
    EXPECT_NE(r.out.find("-rw-r--r--   1 ftp      ftp                14 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret"), r.out.find("secret-link")) << r.out;
    EXPECT_EQ(r.out.find("->"), std::string::npos) << r.out;
}

TEST_F(CurlTest, NameListOfASubfolder) {
    const auto r = curl({"-l", url("/sub/")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "inner.txt\n");  // curl turns CRLF into LF in ASCII mode
}

TEST_F(CurlTest, DownloadsPassiveAndActive) {
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--disable-epsv"}, {"-P", "-"},
                                                  {"-P", "127.0.0.1", "--disable-eprt"}}) {
        const fs::path out = work / "big.bin";
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-o", out.string(), url("/big.bin")});
        const auto r = curl(args);
        ASSERT_EQ(r.exit_code, 0) << r.err << " mode " << (mode.empty() ? "EPSV" : mode[0]);
        EXPECT_TRUE(readFile(out) == big) << "mode " << (mode.empty() ? "EPSV" : mode[0]);
        fs::remove(out);
    }
}

TEST_F(CurlTest, ResumesAPartialDownload) {
    const fs::path out = work / "big.bin";
    writeFile(out, big.substr(0, 1000003));
    const auto r = curl({"-C", "-", "-o", out.string(), url("/big.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(readFile(out) == big);
}

TEST_F(CurlTest, FollowsALinkThatStaysInside) {
    const auto r = curl({url("/inside-link")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Hello, panel!\n");
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "{url}" and "{base}" are replaced
    int exit_code;
};

TEST_F(CurlTest, RefusesWhatTheAccountOrTheFolderDoNotAllow) {
    const std::vector<Refusal> cases = {
        {"upload", {"-T", "{base}/outside/secret.txt", "{url}/new.txt"}, 25},
        {"upload into folder", {"-T", "{base}/outside/secret.txt", "{url}/sub/"}, 25},
        {"upload over a file", {"-T", "{base}/outside/secret.txt", "{url}/hello.txt"}, 25},
        {"upload without CWD", {"--ftp-method", "nocwd", "-T", "{base}/outside/secret.txt", "{url}/sub/new.txt"}, 25},
        {"upload through a link out", {"--ftp-method", "nocwd", "-T", "{base}/outside/secret.txt",
                                       "{url}/escape/new.txt"}, 25},
        {"upload in active mode", {"-P", "-", "-T", "{base}/outside/secret.txt", "{url}/new.txt"}, 25},
        {"append", {"-a", "-T", "{base}/outside/secret.txt", "{url}/hello.txt"}, 25},
        {"append to a new file", {"-a", "-T", "{base}/outside/secret.txt", "{url}/new.txt"}, 25},
        {"delete", {"-Q", "DELE hello.txt", "{url}/"}, 21},
        {"delete in a folder", {"-Q", "DELE sub/inner.txt", "{url}/"}, 21},
        {"delete a link", {"-Q", "DELE inside-link", "{url}/"}, 21},
        {"delete through a link out", {"-Q", "DELE escape/secret.txt", "{url}/"}, 21},
        {"rename", {"-Q", "RNFR hello.txt", "-Q", "RNTO moved.txt", "{url}/"}, 21},
        {"rename a folder", {"-Q", "RNFR sub", "-Q", "RNTO moved", "{url}/"}, 21},
        {"rename target alone", {"-Q", "RNTO moved.txt", "{url}/"}, 21},
        {"make folder", {"-Q", "MKD newdir", "{url}/"}, 21},
        {"make folder (X form)", {"-Q", "XMKD newdir", "{url}/"}, 21},
        {"remove folder", {"-Q", "RMD sub", "{url}/"}, 21},
        {"remove folder (X form)", {"-Q", "XRMD sub", "{url}/"}, 21},
        {"dot-dot in the path", {"--path-as-is", "{url}/../outside/secret.txt"}, 9},
        {"dot-dot in a folder", {"--path-as-is", "{url}/sub/../../outside/secret.txt"}, 9},
        {"dot-dot in RETR", {"--path-as-is", "--ftp-method", "nocwd", "{url}/../outside/secret.txt"}, 78},
        {"dot-dot in RETR from a folder",
         {"--path-as-is", "--ftp-method", "nocwd", "{url}/sub/../../outside/secret.txt"}, 78},
        {"absolute path", {"{url}/%2Fetc/passwd"}, 9},
        {"absolute path in RETR", {"--ftp-method", "nocwd", "{url}/%2Fetc/passwd"}, 78},
        {"absolute file", {"{url}/%2F..%2F..%2Fetc%2Fpasswd"}, 9},
        {"folder link out", {"{url}/escape/secret.txt"}, 9},
        {"file link out", {"{url}/secret-link"}, 78},
        {"folder link out in RETR", {"--ftp-method", "nocwd", "{url}/escape/secret.txt"}, 78},
        {"system folder link", {"{url}/etc-link/passwd"}, 9},
        {"missing file", {"{url}/nothing.bin"}, 78},
        {"wrong password", {"ftp://{user}:wrong@127.0.0.1:{port}/hello.txt"}, 67},
        {"unknown user", {"ftp://nobody:kovbelin@127.0.0.1:{port}/hello.txt"}, 67},
        {"anonymous not set up", {"ftp://127.0.0.1:{port}/hello.txt"}, 67},
    };
    const std::string before = treeSnapshot(base);
    // The writer account was created with every right; it is refused all the same.
    for (const std::string user : {"kovbelin", "writer"}) {
        const std::string login = user + (user == "writer" ? ":secret" : ":kovbelin");
        for (const auto& c : cases) {
            std::vector<std::string> args;
            for (std::string a : c.args) {
                for (const auto& [key, value] :
                     {std::pair<std::string, std::string>{"{url}", url("", login)}, {"{base}", base.string()},
                      {"{port}", std::to_string(port)}, {"{user}", user}}) {
                    const auto at = a.find(key);
                    if (at != std::string::npos)
                        a.replace(at, key.size(), value);
                }
                args.push_back(a);
            }
            const auto r = curl(args);
            EXPECT_EQ(r.exit_code, c.exit_code) << user << ", " << c.name << ": " << r.err;
            EXPECT_EQ(r.out.find("top secret"), std::string::npos) << user << ", " << c.name;
            EXPECT_EQ(r.out.find("root:"), std::string::npos) << user << ", " << c.name;
        }
    }
    // Nothing changed in the served folder, nothing appeared outside it.
    EXPECT_EQ(treeSnapshot(base), before);
    EXPECT_EQ(readFile(root / "hello.txt"), "Hello, panel!\n");
    EXPECT_EQ(readFile(outside / "secret.txt"), "top secret\n");
    EXPECT_FALSE(fs::exists(root / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_F(CurlTest, AccountWithAllRightsStillReads) {
    const auto r = curl({url("/sub/inner.txt", "writer:secret")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "inner\n");
}

}  // namespace
}  // namespace ftptest
