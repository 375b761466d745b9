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

struct LoggerConfig {
    std::string logFilePath;        // empty: no file
    std::string pattern;            // spdlog pattern; empty: the library's default
    int level = 2;                  // spdlog level (0 trace ... 6 off)
    bool truncate = false;          // start a fresh file instead of appending
    bool logToConsole = true;       // write to standard error
    bool logToFile = true;          // write to logFilePath when it is set
    std::size_t flushSize = 0x100000;       // not used by this stand-in
    std::size_t maxFileSize = 5 * 1024 * 1024;
    std::size_t maxFiles = 16;
    int flushIntervalSeconds = 10;
};

// Starts logging with the library's defaults (console, level info).
void initializeLogger();
// Starts (or restarts) logging with the given configuration.
void initializeLogger(const LoggerConfig& config);
// Stops logging; getLogger returns null afterwards.
void terminateLogger();
// The logger for the id, or null when logging is not running.
std::shared_ptr<spdlog::logger> getLogger(LoggerID id);
// A format text taking exactly n arguments, printed in order without separators.
const char* get_default_format(unsigned n);

}  // namespace lumeko::common::log
