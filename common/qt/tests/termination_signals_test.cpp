// SIGINT and SIGTERM against a real process: one during start-up ends it through its normal
// shut-down with status 0, a second one during a stuck shut-down or exit ends it at once, and
// neither is blocked or ignored in the process's children nor caught in a copy made by fork.
// A write past the file-size limit fails in the process and ends a child as it would anyway.
#include <chrono>
#include <csignal>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include "terminationsignals.h"

namespace {

constexpr int kLimitMs = 30000;

class Child {
public:
    explicit Child(const QString& mode) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TERMINATION_CHILD), {mode});
    }
    ~Child() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kLimitMs);
        }
    }
    // Waits until the child has written the stage line.
    bool reached(const std::string& stage) {
        QElapsedTimer timer;
        timer.start();
        while (output_.find(stage + "\n") == std::string::npos) {
            if (timer.elapsed() > kLimitMs || process_.state() == QProcess::NotRunning) {
                output_ += process_.readAllStandardOutput().toStdString();
                return output_.find(stage + "\n") != std::string::npos;
            }
            process_.waitForReadyRead(100);
            output_ += process_.readAllStandardOutput().toStdString();
        }
        return true;
    }
    // An ended child has no id (0), and kill(0, ...) would signal this test's whole process group.
    void signal(int number) {
        if (const auto pid = static_cast<pid_t>(process_.processId()); pid > 0) ::kill(pid, number);
    }
    // Exit status, or -1 when it was killed or did not end within the limit.
    int finish(int limitMs = kLimitMs) {
        if (!process_.waitForFinished(limitMs)) return -1;
        output_ += process_.readAllStandardOutput().toStdString();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    const std::string& output() const { return output_; }

private:
    QProcess process_;
    std::string output_;
};

struct StartCase {
    const char* mode;
    int signal;
    const char* stage;  // sent as soon as the child reports it
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.mode << ' ' << c.signal << ' ' << c.stage; }

class SignalDuringStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(SignalDuringStartTest, EndsThroughTheNormalShutDown) {
    Child child(QString::fromLatin1(GetParam().mode));
    ASSERT_TRUE(child.reached(GetParam().stage)) << child.output();
    child.signal(GetParam().signal);
    EXPECT_EQ(child.finish(), 0) << child.output();
    EXPECT_NE(child.output().find("shutting down\ndone\n"), std::string::npos) << child.output();
}

const StartCase kStartCases[] = {
    // Before the application and the handling exist.
    {"slow-start", SIGTERM, "held"},
    {"slow-start", SIGINT, "held"},
    // Handled while start-up still processes events, before the loop runs.
    {"busy-start", SIGTERM, "handling"},
    {"", SIGTERM, "running"},
};

INSTANTIATE_TEST_SUITE_P(Table, SignalDuringStartTest, ::testing::ValuesIn(kStartCases), [](const auto& info) {
    const StartCase& c = info.param;
    return std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") + "_at_" + c.stage + "_" +
           (*c.mode ? std::string(c.mode[0] == 's' ? "slow" : "busy") : std::string("plain"));
});

struct LateCase {
    const char* mode;
    const char* stage;  // the second signal comes once the child reports it
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.mode << ' ' << c.stage; }

class SecondSignalTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(SecondSignalTest, EndsAtOnce) {
    for (const int second : {SIGINT, SIGTERM}) {
        Child child(QString::fromLatin1(GetParam().mode));
        ASSERT_TRUE(child.reached("running")) << child.output();
        child.signal(SIGTERM);
        ASSERT_TRUE(child.reached(GetParam().stage)) << child.output();
        QElapsedTimer timer;
        timer.start();
        child.signal(second);
        // The stuck shut-down would take a minute.
        EXPECT_EQ(child.finish(20000), TerminationSignals::secondSignalStatus(second)) << child.output();
        EXPECT_LT(timer.elapsed(), 20000);
    }
}

const LateCase kLateCases[] = {
    // Stuck in the program's own shut-down, with the handling still in place.
    {"slow-shutdown", "shutting down"},
    // Stuck after main, in an exit handler: the handling is gone, the signals stay caught.
    {"late-exit", "exiting"},
};

INSTANTIATE_TEST_SUITE_P(Table, SecondSignalTest, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.stage[0] == 's' ? "shutting" : "exiting"); });

// Children started from a thread of the program's own (not the main thread), each of the ways a
// program or library starts one, see SIGINT, SIGTERM and SIGXFSZ neither blocked nor ignored.
TEST(TerminationSignals, ChildrenStartWithTheSignalsOpen) {
    Child child(QStringLiteral("children"));
    ASSERT_TRUE(child.reached("children checked")) << child.output();
    const unsigned long long mask = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGXFSZ - 1));
    for (const std::string way : {"fork", "spawn", "qprocess"}) {
        for (const std::string field : {"SigBlk", "SigIgn"}) {
            std::smatch match;
            const std::regex line("child " + way + " " + field + ":\\s*([0-9a-f]+)\n");
            ASSERT_TRUE(std::regex_search(child.output(), match, line)) << way << ' ' << field << '\n' << child.output();
            EXPECT_EQ(std::stoull(match[1].str(), nullptr, 16) & mask, 0U) << way << ' ' << field << '\n' << child.output();
        }
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.finish(), 0) << child.output();
}

// Past the file-size limit the program's own write fails with EFBIG after the bytes that fit,
// and it runs on; a program it starts has the signal's default action and ends by it.
TEST(TerminationSignals, WritePastFileSizeLimitFails) {
    Child child(QStringLiteral("write-past-limit"));
    ASSERT_TRUE(child.reached("running")) << child.output();
    EXPECT_NE(child.output().find("own write: 4096 bytes, then File too large\n"), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("child's write: ended by signal " + std::to_string(SIGXFSZ) + "\n"),
              std::string::npos)
        << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.finish(), 0) << child.output();
}

// A copy of the program made by fork (without running another program) ends on a signal sent to
// it, as any process does, and the program itself goes on running.
TEST(TerminationSignals, ForkedCopyEndsOnItsOwnSignal) {
    Child child(QStringLiteral("fork-copy"));
    ASSERT_TRUE(child.reached("running")) << child.output();
    std::smatch match;
    const std::string output = child.output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex("copy ([0-9]+)\n"))) << output;
    ::kill(static_cast<pid_t>(std::stol(match[1].str())), SIGTERM);
    EXPECT_TRUE(child.reached("copy ended by signal " + std::to_string(SIGTERM))) << child.output();
    EXPECT_EQ(child.output().find("shutting down"), std::string::npos) << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.finish(), 0) << child.output();
}

}  // namespace
