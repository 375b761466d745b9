// The framework's logging library: shared spdlog loggers handed out by id.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace lumeko::common::log {

// Logger ids; the system uses 0 (Qt messages), 1 (WebSocket) and 3 (DSP compiler).
enum class LoggerID : int {
    Application = 0,
    Websocket = 1,
    Server = 2,
    DspCompiler = 3,
};

// Fields in the framework's order: path, pattern, level, three flags, two sizes, a count, a number.
struct LoggerConfig {
    std::string logFilePath;        // empty: no file
    std::string pattern;            // spdlog pattern; empty: the library's default
    int level = 2;                  // spdlog level (0 trace ... 6 off); out of range: info
    bool truncate = false;          // start a fresh file; the previous one is rotated away, not lost
    bool logToFile = true;          // write to logFilePath when it is set
    bool logToConsole = true;       // write to standard error
    std::size_t flushSize = 0x100000;          // not used by this stand-in
    std::size_t maxFileSize = 5 * 1024 * 1024; // a file is rotated before it grows past this size
    std::size_t maxFiles = 16;                 // rotated files kept beside the current one
    int flushIntervalSeconds = 10;             // not used by this stand-in
};

// Starts logging with the library's defaults (console, level info).
void initializeLogger();
// Starts (or restarts) logging with the given configuration. Never throws: a log file
// that cannot be opened leaves logging on the console with one warning.
void initializeLogger(const LoggerConfig& config);
// Stops logging; getLogger returns null afterwards, and loggers fetched before
// drop what they are given.
void terminateLogger();
// The logger for the id, or null when logging is not running.
std::shared_ptr<spdlog::logger> getLogger(LoggerID id);
// A format text taking exactly n arguments, printed in order without separators.
const char* get_default_format(unsigned n);

}  // namespace lumeko::common::log
