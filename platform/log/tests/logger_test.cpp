/*
 * Checks that loggers exist by id only between initializeLogger and terminateLogger, that capture
 * records only messages passing the configured level with their arguments substituted, and that
 * get_default_format yields n placeholders. Each test starts and stops logging itself.
 */
#include <gtest/gtest.h>

#include <fmt/args.h>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"

namespace logns = lumeko::common::log;

TEST(Logger, NullBeforeInitialisationAndAfterTermination) {
    // Another test may have left logging running.
    logns::terminateLogger();
    EXPECT_EQ(logns::getLogger(logns::LoggerID::DspCompiler), nullptr);
    logns::initializeLogger();
    for (auto id : {logns::LoggerID::Application, logns::LoggerID::Websocket, logns::LoggerID::DspCompiler})
        EXPECT_NE(logns::getLogger(id), nullptr);
    logns::terminateLogger();
    EXPECT_EQ(logns::getLogger(logns::LoggerID::Websocket), nullptr);
}

TEST(Logger, CaptureSeesMessagesAboveTheLevel) {
    logns::LoggerConfig config;
    config.logToConsole = false;
    // With debug (1) as the level, trace (0) is filtered, leaving one line; error is level 4.
    config.level = 1;  // debug
    logns::initializeLogger(config);
    logns::testing::startCapture();
    logns::getLogger(logns::LoggerID::DspCompiler)->error("{0}(): bad {1}", "f", 7);
    logns::getLogger(logns::LoggerID::Websocket)->trace("hidden");
    logns::testing::stopCapture();
    auto lines = logns::testing::capturedLines();
    ASSERT_EQ(lines.size(), 1u);
    // Positional arguments are substituted, and no pattern decoration is added.
    EXPECT_EQ(lines[0].message, "f(): bad 7");
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].logger, "dspcompiler");
    logns::terminateLogger();
}

TEST(Logger, DefaultFormatTakesExactlyNArgumentsInOrder) {
    // For n = 5 the format is five "{}" and the arguments 0 to 4 print as "01234".
    for (unsigned n = 5; n <= 8; ++n) {
        fmt::dynamic_format_arg_store<fmt::format_context> args;
        std::string expected;
        for (unsigned i = 0; i < n; ++i) {
            args.push_back(i);
            expected += std::to_string(i);
        }
        EXPECT_EQ(fmt::vformat(logns::get_default_format(n), args), expected);
        // Braces inside arguments are printed as they stand.
        EXPECT_EQ(fmt::format(fmt::runtime(logns::get_default_format(2)), "a{}", "b"), "a{}b");
    }
    EXPECT_STREQ(logns::get_default_format(0), "");
}
