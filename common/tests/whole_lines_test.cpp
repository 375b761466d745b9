// The tests' reading of a file another process is writing: whole lines only, as the writer
// wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lumeko/testing/whole_lines.h"

namespace {

namespace fs = std::filesystem;
using lumeko::testing::wholeLines;

// Each test works in a temp directory named after the process id, which is removed with its
// contents afterwards.
class WholeLines : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("whole-lines-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(WholeLines, EndAtTheLastLineEnd) {
    struct Case {
        const char* name;
        std::string written;
        std::string read;
    };
    // A file with no line end reads as empty. Bytes after the last '\n' are dropped, as the
    // trailing NUL is here, while the NUL, CR and 0xff before it are kept.
    const Case cases[] = {
        {"empty", "", ""},
        {"half a first line", "{\"t_m", ""},
        {"one line", "a\n", "a\n"},
        {"a line and half of one", "a\nb", "a\n"},
        {"empty lines kept", "a\n\n\nb", "a\n\n\n"},
        {"bytes of every value", std::string("\0\r\xff\n\0", 5), std::string("\0\r\xff\n", 4)},
    };
    for (const Case& c : cases) {
        const fs::path path = dir_ / "file";
        // The temporary ofstream is flushed and closed at the end of the statement, before
        // wholeLines opens the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.written;
        EXPECT_EQ(wholeLines(path), c.read) << c.name;
    }
    // A file that cannot be opened reads as empty, not as an error.
    EXPECT_EQ(wholeLines(dir_ / "missing"), "");
}

// A writer that appends each line in two writes half a millisecond apart, cut anywhere: every
// read beside it holds only whole lines, in order, never fewer than the read before; once it has
// ended, all of them.
TEST_F(WholeLines, BesideAWriterThatAppendsInHalves) {
    std::vector<std::string> lines;
    std::string all;
    for (int i = 0; i < 2000; ++i) {
        lines.push_back("{\"t_ms\": " + std::to_string(i) + ", \"args\": \"" + std::string(i * 7 % 61, 'x') + "\"}\n");
        all += lines.back();
    }
    const fs::path path = dir_ / "calls.jsonl";
    // Creates the file empty, because the child opens it without O_CREAT and the first reads must
    // find it.
    std::ofstream(path).close();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const timespec pause{0, 500'000};
        for (std::size_t i = 0; fd >= 0 && i < lines.size(); ++i) {
            const std::size_t cut = 1 + i * 13 % (lines[i].size() - 1);
            // The child leaves through _exit, which skips gtest and the static destructors in the
            // forked copy. Status 2 marks a short write and 1 a failed open.
            if (::write(fd, lines[i].data(), cut) != static_cast<ssize_t>(cut)) ::_exit(2);
            ::nanosleep(&pause, nullptr);
            if (::write(fd, lines[i].data() + cut, lines[i].size() - cut) != static_cast<ssize_t>(lines[i].size() - cut))
                ::_exit(2);
        }
        ::_exit(fd >= 0 ? 0 : 1);
    }
    long reads = 0, wrong = 0, backwards = 0;
    std::size_t most = 0;
    std::string first;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool ended = false; !ended;) {
        // ended is sampled before the read, so the last pass reads after the writer has exited.
        ended = ::waitpid(writer, &status, WNOHANG) == writer;
        if (!ended && std::chrono::steady_clock::now() > deadline) {
            ::kill(writer, SIGKILL);
            ::waitpid(writer, &status, 0);
            // The child is killed and reaped before FAIL returns from the test, so no process is
            // left running.
            FAIL() << "the writer did not end within a minute";
        }
        const std::string text = wholeLines(path);
        ++reads;
        // A read is wrong if it ends mid-line or differs from the start of everything written.
        // first keeps the last 80 bytes of the first such read.
        const bool whole = text.empty() || text.back() == '\n';
        if (!whole || all.compare(0, text.size(), text) != 0) {
            ++wrong;
            if (first.empty()) first = text.substr(text.size() > 80 ? text.size() - 80 : 0);
        }
        // Counts reads shorter than the longest one seen so far, since lines once read must stay.
        if (text.size() < most) ++backwards;
        most = std::max(most, text.size());
    }
    std::printf("%ld reads beside a writer of %zu lines in halves: %ld not whole lines written, %ld went backwards\n",
                reads, lines.size(), wrong, backwards);
    // Stops here if the writer failed or was killed, before the counts are judged.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(wrong, 0) << "the first ends in: " << first;
    EXPECT_EQ(backwards, 0);
    // Once the writer has ended, every line must read back.
    EXPECT_EQ(wholeLines(path), all);
}

}  // namespace
