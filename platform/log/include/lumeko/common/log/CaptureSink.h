// Test hook of the logging stand-in: collects the lines every logger writes.
#pragma once

#include <string>
#include <vector>

namespace lumeko::common::log::testing {

struct CapturedLine {
    int level;            // spdlog level
    std::string logger;   // logger name
    std::string message;  // the formatted message text, without pattern decoration
};

// Starts capturing (and clears what was captured) on every logger, including
// loggers created by a later initializeLogger.
void startCapture();
void stopCapture();
std::vector<CapturedLine> capturedLines();
// True when a captured message contains the text.
bool captured(const std::string& text);
void clearCaptured();
// How often a logger was flushed while capturing (explicitly or by its flush level).
int flushCount();

}  // namespace lumeko::common::log::testing
