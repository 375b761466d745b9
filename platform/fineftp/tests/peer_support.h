// Test support: a served folder with known files, a running server on loopback, and outside programs
// run with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fineftp/server.h>

namespace ftptest {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up on PATH) under a time limit; a killed process reports 124 or more.
ProcessResult run(const std::vector<std::string>& argv, int timeout_seconds = 60);
// Starts argv in the background with a time limit; returns its process id.
int spawn(const std::vector<std::string>& argv, const std::filesystem::path& out_file, int timeout_seconds = 60);
// Exit status of a spawned process (waits).
int waitExit(int pid);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& data);
// Bytes that differ at every position, so a misplaced resume shows.
std::string patternBytes(std::size_t size, unsigned seed);
// Every entry below dir (links not followed) with its type, size and a hash of its contents or its link
// target, one per line, sorted.
std::string treeSnapshot(const std::filesystem::path& dir);

// Polls until pred holds or the limit passes.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A fresh folder tree:
//   base/root/hello.txt, big.bin (3 MiB), sub/inner.txt, inside-link -> hello.txt,
//   escape -> base/outside (folder), secret-link -> base/outside/secret.txt, etc-link -> /etc
//   base/outside/secret.txt
// and a server on 127.0.0.1 with "kovbelin"/"kovbelin" (read and list only, rights 33) and
// "writer"/"secret" (created with all rights, which must still change nothing), both on root.
// A subclass sets the members below in its constructor and the server's settings in configure().
class FtpFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Configures (before start) and starts the server.
    virtual void configure(fineftp::FtpServer&) {}
    std::string url(const std::string& path = "/", const std::string& user = "kovbelin:kovbelin") const;

    std::size_t threads = 4;
    // Failed log-ins answered after 20 ms instead of the default second, so that tests trying wrong
    // passwords stay short.
    bool quick_login_failures = true;

    std::filesystem::path base;
    std::filesystem::path root;
    std::filesystem::path outside;
    std::filesystem::path work;  // downloads go here
    std::string big;
    std::unique_ptr<fineftp::FtpServer> server;
    std::uint16_t port = 0;
};

}  // namespace ftptest
