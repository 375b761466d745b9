// SIGINT and SIGTERM against a real process: one during start-up ends it through its normal
// shut-down with status 0, a second one during a stuck shut-down ends it at once.
#include <chrono>
#include <csignal>
#include <ostream>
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
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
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

TEST(TerminationSignals, SecondSignalDuringShutDownEndsAtOnce) {
    for (const int second : {SIGINT, SIGTERM}) {
        Child child(QStringLiteral("slow-shutdown"));
        ASSERT_TRUE(child.reached("running")) << child.output();
        child.signal(SIGTERM);
        ASSERT_TRUE(child.reached("shutting down")) << child.output();
        QElapsedTimer timer;
        timer.start();
        child.signal(second);
        // The stuck shut-down would take a minute.
        EXPECT_EQ(child.finish(20000), TerminationSignals::secondSignalStatus(second)) << child.output();
        EXPECT_LT(timer.elapsed(), 20000);
        EXPECT_EQ(child.output().find("done"), std::string::npos) << child.output();
    }
}

}  // namespace
