// Logging started from a configuration record: file, rotation, pattern, level, failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"

namespace fs = std::filesystem;
namespace logns = lumeko::common::log;

namespace {

// Each test gets its own temporary folder and starts and ends with logging stopped, so loggers and
// files never leak between tests.
class LoggerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "lumeko-log-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of templ is
        // passed.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // Another test may have left logging running; the capture sink is process-wide and
        // survives this.
        logns::terminateLogger();
    }
    void TearDown() override {
        logns::testing::stopCapture();
        logns::terminateLogger();
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing when removal fails.
        fs::remove_all(dir_, ec);
    }

    // "%v" makes each file line exactly the message plus a newline, level 0 lets every message
    // through and the console stays quiet.
    logns::LoggerConfig fileConfig(const std::string& name) const {
        logns::LoggerConfig config;
        config.logFilePath = (dir_ / name).string();
        config.pattern = "%v";
        config.level = 0;
        config.logToConsole = false;
        return config;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(LoggerConfigTest, RotatesThroughTheGivenNumberOfFilesOfTheGivenSize) {
    auto config = fileConfig("app.log");
    // Each line is 27 bytes with its newline, so a file takes 7 lines (189 bytes) before the next
    // would pass 200; 60 lines need 9 files, far more than the 3 kept.
    config.maxFileSize = 200;
    config.maxFiles = 2;
    logns::initializeLogger(config);
    auto logger = logns::getLogger(logns::LoggerID::Application);
    for (int i = 0; i < 60; ++i) logger->info("line {:04} ................", i);
    logns::terminateLogger();

    for (const char* name : {"app.log", "app.1.log", "app.2.log"}) {
        ASSERT_TRUE(fs::exists(dir_ / name)) << name;
        EXPECT_LE(fs::file_size(dir_ / name), 200u) << name;
        EXPECT_GT(fs::file_size(dir_ / name), 0u) << name;
    }
    // maxFiles = 2 keeps only two rotated copies beside the current file.
    EXPECT_FALSE(fs::exists(dir_ / "app.3.log"));
    const auto current = read(dir_ / "app.log");
    EXPECT_NE(current.find("line 0059"), std::string::npos);
    // The oldest lines were rotated out of existence.
    for (const char* name : {"app.log", "app.1.log", "app.2.log"})
        EXPECT_EQ(read(dir_ / name).find("line 0000"), std::string::npos) << name;
    // The older file holds the lines just before the current one.
    EXPECT_NE(read(dir_ / "app.1.log").find("line 00"), std::string::npos);
}

TEST_F(LoggerConfigTest, CreatesTheLogFolder) {
    // Neither folder exists yet, so initializeLogger must create them.
    auto config = fileConfig("log/zt7/app.log");
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Application)->info("in a new folder");
    logns::terminateLogger();
    EXPECT_EQ(read(dir_ / "log/zt7/app.log"), "in a new folder\n");
}

TEST_F(LoggerConfigTest, AppliesPatternAndLevel) {
    auto config = fileConfig("pattern.log");
    // %l prints the full level name ("warning") and %n the logger name; two ids writing to one
    // file show the shared file sink.
    config.pattern = "<%l> %n: %v";
    config.level = 3;  // warn
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Websocket)->info("not written");
    logns::getLogger(logns::LoggerID::Websocket)->warn("hello {}", 7);
    logns::getLogger(logns::LoggerID::DspCompiler)->critical("gone");
    logns::terminateLogger();
    EXPECT_EQ(read(dir_ / "pattern.log"), "<warning> websocket: hello 7\n<critical> dspcompiler: gone\n");
}

TEST_F(LoggerConfigTest, OutOfRangeLevelFallsBackToInfo) {
    auto config = fileConfig("level.log");
    // 42 is outside 0 to 6, so the level falls back to info and debug is dropped.
    config.level = 42;
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Application)->debug("debug");
    logns::getLogger(logns::LoggerID::Application)->info("info");
    logns::terminateLogger();
    EXPECT_EQ(read(dir_ / "level.log"), "info\n");
}

TEST_F(LoggerConfigTest, AppendsOrStartsAFreshFileKeepingTheOldOne) {
    auto config = fileConfig("run.log");
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Application)->info("first run");
    logns::terminateLogger();

    // Without truncate the second start appends to the existing file.
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Application)->info("second run");
    logns::terminateLogger();
    EXPECT_EQ(read(dir_ / "run.log"), "first run\nsecond run\n");

    // With truncate the previous content is rotated to run.1.log, not lost.
    config.truncate = true;
    logns::initializeLogger(config);
    logns::getLogger(logns::LoggerID::Application)->info("third run");
    logns::terminateLogger();
    EXPECT_EQ(read(dir_ / "run.log"), "third run\n");
    EXPECT_EQ(read(dir_ / "run.1.log"), "first run\nsecond run\n");
}

TEST_F(LoggerConfigTest, EmptyPathMeansNoFile) {
    logns::LoggerConfig config;
    config.logFilePath = "";
    config.logToFile = true;
    config.logToConsole = false;
    const auto before = fs::current_path();
    // Working in the empty folder means a file opened under an empty or relative name would land
    // there and fail the is_empty check.
    fs::current_path(dir_);
    logns::initializeLogger(config);
    // Capture is switched on after initialization, showing it reaches loggers that already exist.
    logns::testing::startCapture();
    logns::getLogger(logns::LoggerID::Application)->warn("still captured");
    logns::testing::stopCapture();
    logns::terminateLogger();
    fs::current_path(before);
    EXPECT_TRUE(logns::testing::captured("still captured"));
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerConfigTest, UnopenableFileFallsBackToTheConsoleWithOneWarning) {
    // A regular file used as a folder makes the first path below impossible to create.
    std::ofstream(dir_ / "plain-file") << "x";
    struct Case {
        const char* what;
        std::string path;
        std::size_t maxFileSize;
    };
    const Case cases[] = {
        {"folder is a file", (dir_ / "plain-file" / "app.log").string(), 1024},
        {"path is a folder", dir_.string(), 1024},
        {"zero file size", (dir_ / "zero.log").string(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logns::LoggerConfig config;
        config.logFilePath = c.path;
        config.maxFileSize = c.maxFileSize;
        config.logToConsole = false;
        config.pattern = "%v";
        // Started before initialization because the warning is written during initializeLogger;
        // starting also clears the previous case's lines.
        logns::testing::startCapture();
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(logns::initializeLogger(config));
        auto logger = logns::getLogger(logns::LoggerID::Application);
        ASSERT_NE(logger, nullptr);
        logger->info("after the fallback");
        // Terminating flushes the console sink before its output is collected.
        logns::terminateLogger();
        const auto err = ::testing::internal::GetCapturedStderr();
        logns::testing::stopCapture();

        int warnings = 0;
        for (const auto& line : logns::testing::capturedLines())
            if (line.message.find("cannot open log file") != std::string::npos) {
                ++warnings;
                // 3 is spdlog's warn level.
                EXPECT_EQ(line.level, 3);
                EXPECT_NE(line.message.find(c.path), std::string::npos);
            }
        EXPECT_EQ(warnings, 1);
        // logToConsole is false, so this text can only come from the fallback console sink.
        EXPECT_NE(err.find("cannot open log file"), std::string::npos);
        EXPECT_NE(err.find("after the fallback"), std::string::npos);
    }
    // The zero size is rejected before any file is created.
    EXPECT_FALSE(fs::exists(dir_ / "zero.log"));
}

TEST_F(LoggerConfigTest, LoggingAfterTerminateIsANoOp) {
    auto config = fileConfig("late.log");
    logns::initializeLogger(config);
    // Held across termination to check that a logger fetched earlier stays usable but silent.
    auto held = logns::getLogger(logns::LoggerID::Websocket);
    held->info("before");
    logns::terminateLogger();
    EXPECT_EQ(logns::getLogger(logns::LoggerID::Websocket), nullptr);

    logns::testing::startCapture();
    held->error("after {}", 1);
    held->critical("after {}", 2);
    held->flush();
    logns::testing::stopCapture();
    // The held logger's level is off, so nothing reaches the capture sink even though capturing is
    // on.
    EXPECT_TRUE(logns::testing::capturedLines().empty());
    // Drops the last reference to the shared sinks before the file is read.
    held.reset();
    EXPECT_EQ(read(dir_ / "late.log"), "before\n");
    // Terminating twice is harmless as well.
    logns::terminateLogger();
}

}  // namespace
