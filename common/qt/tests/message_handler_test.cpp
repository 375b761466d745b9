// Qt messages reach the framework logger with the right level, tags and text, and
// critical and fatal ones are flushed before Qt can end the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QDebug>
#include <QLoggingCategory>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "launchercategory.h"
#include "qtmessagetologger.h"

namespace fs = std::filesystem;
namespace logns = lumeko::common::log;

namespace {

// The threshold QtDebugMsg enables debug output on this category. Its name is close to Qt's
// "default" but not equal, so it must appear as its own tag rather than as [CLIENT].
Q_LOGGING_CATEGORY(defaultsCategory, "defaults", QtDebugMsg)

class MessageHandler : public ::testing::Test {
protected:
    // The logger must exist before capture starts and before Qt is pointed at the handler. Level 0
    // lets every spdlog level through, and with console output off the captured lines are the only
    // output.
    void SetUp() override {
        logns::LoggerConfig config;
        config.level = 0;
        config.logToConsole = false;
        logns::initializeLogger(config);
        logns::testing::startCapture();
        qInstallMessageHandler(qtMessageToLogger);
    }
    // Restoring Qt's default handler first means no message reaches the logger while it is being
    // torn down.
    void TearDown() override {
        qInstallMessageHandler(nullptr);
        logns::testing::stopCapture();
        logns::terminateLogger();
    }

    // Fails the test unless exactly one line was captured. With no lines it returns level -1 and
    // empty texts, so the caller's comparisons fail instead of reading front() of an empty vector.
    static logns::testing::CapturedLine only() {
        const auto lines = logns::testing::capturedLines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? logns::testing::CapturedLine{-1, "", ""} : lines.front();
    }
};

struct Case {
    const char* what;
    void (*write)();
    int level;  // spdlog level
    const char* text;
};

// A message with no category, or with Qt's "default" category, is tagged [CLIENT]; any other
// category name becomes the tag. Streamed parts are joined by spaces and QStrings are quoted, as
// QDebug writes them. Qt's critical maps to spdlog's err (4).
const Case kCases[] = {
    {"debug without category", [] { qDebug("x"); }, 1, "[CLIENT] [debug] x"},
    {"info on launcher", [] { qCInfo(launcher, "Start..."); }, 2, "[launcher] [info] Start..."},
    {"warning", [] { qWarning("careful"); }, 3, "[CLIENT] [warning] careful"},
    {"critical", [] { qCritical("bad"); }, 4, "[CLIENT] [critical] bad"},
    {"category named defaults", [] { qCDebug(defaultsCategory, "d"); }, 1, "[defaults] [debug] d"},
    {"debug stream", [] { qCInfo(launcher) << "Started WebSocket Server on port:" << 9000; }, 2,
     "[launcher] [info] Started WebSocket Server on port: 9000"},
    {"debug stream quotes texts",
     [] { qWarning() << "Failed to parse text message as JSON object:" << QStringLiteral("{x") << "Error is:"; }, 3,
     "[CLIENT] [warning] Failed to parse text message as JSON object: \"{x\" Error is:"},
    {"text outside ASCII", [] { qWarning() << qPrintable(QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC")); }, 3,
     "[CLIENT] [warning] Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
};

TEST_F(MessageHandler, MapsTypesToLevelsAndTags) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Clearing before each case keeps a line from the previous case from being counted.
        logns::testing::clearCaptured();
        c.write();
        const auto line = only();
        EXPECT_EQ(line.level, c.level);
        EXPECT_EQ(line.message, c.text);
        EXPECT_EQ(line.logger, "application");
    }
}

// Contexts are built by hand: a null category gives [undefined], an unknown type value such as 7
// falls to fatal (5, spdlog's critical), and only the exact lowercase "default" maps to [CLIENT].
TEST_F(MessageHandler, CategoryAndTypeEdgesCalledDirectly) {
    struct Direct {
        QtMsgType type;
        const char* category;
        int level;
        const char* text;
    };
    const Direct cases[] = {
        {QtDebugMsg, nullptr, 1, "[undefined] [debug] m"},
        {QtFatalMsg, "default", 5, "[CLIENT] [fatal] m"},
        {QtFatalMsg, "launcher", 5, "[launcher] [fatal] m"},
        {static_cast<QtMsgType>(7), "x", 5, "[x] [fatal] m"},  // not a type Qt knows
        {QtInfoMsg, "Default", 2, "[Default] [info] m"},
    };
    for (const auto& c : cases) {
        logns::testing::clearCaptured();
        QMessageLogContext context("file.cpp", 12, "function", c.category);
        qtMessageToLogger(c.type, context, QStringLiteral("m"));
        const auto line = only();
        EXPECT_EQ(line.level, c.level) << c.text;
        EXPECT_EQ(line.message, c.text);
    }
}

// The handler does not filter by itself. With the application logger at warn, spdlog drops the
// debug and info messages, so only the warning is captured.
TEST_F(MessageHandler, LoggerLevelDecides) {
    logns::getLogger(logns::LoggerID::Application)->set_level(spdlog::level::warn);
    qDebug("hidden");
    qInfo("hidden too");
    qWarning("shown");
    const auto line = only();
    EXPECT_EQ(line.message, "[CLIENT] [warning] shown");
}

// Once the logger is terminated, messages of every type are dropped. Fatal is passed to the
// handler directly because qFatal would end the test process.
TEST_F(MessageHandler, WithoutLoggerMessagesDisappear) {
    logns::terminateLogger();
    qDebug("gone");
    qCritical("gone too");
    QMessageLogContext context;
    qtMessageToLogger(QtFatalMsg, context, QStringLiteral("gone as well"));
    EXPECT_TRUE(logns::testing::capturedLines().empty());
}

TEST_F(MessageHandler, FlushesAfterCriticalAndFatalOnly) {
    // Switch the library's own flushing off, so only the handler flushes.
    logns::getLogger(logns::LoggerID::Application)->flush_on(spdlog::level::off);
    logns::testing::clearCaptured();
    qDebug("d");
    qInfo("i");
    qWarning("w");
    // Debug, info and warning leave the count at zero; each critical or fatal message adds exactly
    // one flush.
    EXPECT_EQ(logns::testing::flushCount(), 0);
    qCritical("c");
    EXPECT_EQ(logns::testing::flushCount(), 1);
    QMessageLogContext context;
    qtMessageToLogger(QtFatalMsg, context, QStringLiteral("f"));
    EXPECT_EQ(logns::testing::flushCount(), 2);
}

class FatalMessage : public ::testing::Test {
protected:
    void SetUp() override {
        // The child must see this folder: fork, do not re-run the test.
        GTEST_FLAG_SET(death_test_style, "fast");
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
        // passed; a null result means no folder was made.
        std::string templ = (fs::temp_directory_path() / "lumeko-fatal-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// Runs in the death-test child. spdlog's own flushing is off, so the fatal line can reach the file
// only if the handler flushes before Qt aborts. The pattern puts the source location before the
// bar and the message after it.
[[noreturn]] void logAndDie(const std::string& path) {
    logns::LoggerConfig config;
    config.logFilePath = path;
    config.pattern = "%@|%v";
    config.level = 0;
    config.logToConsole = false;
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Application)->flush_on(spdlog::level::off);
    qInstallMessageHandler(qtMessageToLogger);
    qCInfo(launcher, "Start...");
    // The "launcher" category is set on the logger explicitly, so Qt hands the message to the
    // handler with that category and then ends the process.
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO, "launcher").fatal("%s", "Failed to open WebSocket server on port: 80");
    std::abort();  // not reached: Qt ends the process
}

TEST_F(FatalMessage, IsOnDiskWhenQtEndsTheProcess) {
    const std::string path = (dir_ / "fatal.log").string();
    // The empty pattern accepts any standard error output. The file is read only after the child
    // has ended.
    EXPECT_DEATH(logAndDie(path), "");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // No source location is passed on ("%@" stays empty).
    EXPECT_EQ(text.str(),
              "|[launcher] [info] Start...\n"
              "|[launcher] [fatal] Failed to open WebSocket server on port: 80\n");
}

}  // namespace
