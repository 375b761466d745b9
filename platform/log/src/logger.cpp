// Logging stand-in: one spdlog logger per id, sharing console, file and capture sinks.
#include "lumeko/common/log/Logger.h"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "capture_sink.h"

namespace lumeko::common::log {
namespace {

// Index equals the LoggerID value (0 to 3); these names appear in the %n pattern field and in
// CapturedLine::logger.
constexpr std::array<const char*, 4> kNames{"application", "websocket", "server", "dspcompiler"};

// Guards the loggers() array; it is the only state shared between initializeLogger,
// terminateLogger and getLogger.
std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}

// All entries stay null until initializeLogger runs and again after terminateLogger.
std::array<std::shared_ptr<spdlog::logger>, kNames.size()>& loggers() {
    static std::array<std::shared_ptr<spdlog::logger>, kNames.size()> l;
    return l;
}

spdlog::level::level_enum levelOf(int level) {
    // spdlog levels run from trace (0) to off (6); anything else, e.g. 42, becomes info (2).
    if (level < spdlog::level::trace || level > spdlog::level::off) return spdlog::level::info;
    return static_cast<spdlog::level::level_enum>(level);
}

// Opens the rotating file; on failure returns the reason instead of throwing, so a
// bad path never stops the program that only wanted to log.
spdlog::sink_ptr openFile(const LoggerConfig& config, std::string& failure) {
    try {
        // The last argument rotates on open, so with truncate the old file becomes the ".1" copy
        // instead of being erased; a bad path or a zero size throws here.
        return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(config.logFilePath, config.maxFileSize,
                                                                      config.maxFiles, config.truncate);
    } catch (const std::exception& e) {
        failure = e.what();
        return nullptr;
    }
}

}  // namespace

void initializeLogger() { initializeLogger(LoggerConfig{}); }

void initializeLogger(const LoggerConfig& config) {
    std::vector<spdlog::sink_ptr> sinks;
    std::optional<std::string> fileFailure;
    // logToFile with an empty path adds no file sink and reports no failure.
    if (config.logToFile && !config.logFilePath.empty()) {
        std::string failure;
        if (auto file = openFile(config, failure))
            sinks.push_back(std::move(file));
        else
            fileFailure = failure;
    }
    // The console is added when the file failed even if logToConsole is false, so the warning and
    // later lines still appear somewhere.
    if (config.logToConsole || fileFailure) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Always attached last, so testing::startCapture works whatever the configuration.
    sinks.push_back(detail::captureSink());

    // All loggers are built outside the lock and share the same sink objects, so every id writes
    // into the one file.
    std::array<std::shared_ptr<spdlog::logger>, kNames.size()> fresh;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        auto logger = std::make_shared<spdlog::logger>(kNames[i], sinks.begin(), sinks.end());
        if (!config.pattern.empty()) logger->set_pattern(config.pattern);
        logger->set_level(levelOf(config.level));
        // Warnings and above are flushed at once; each such flush is counted by the capture sink.
        logger->flush_on(spdlog::level::warn);
        fresh[i] = std::move(logger);
    }
    {
        std::lock_guard lock(stateMutex());
        // Published before the warning below, so it goes out through the new Application logger
        // and its fallback console and capture sinks.
        loggers() = fresh;
    }
    if (fileFailure)
        fresh[0]->warn("cannot open log file \"{}\" ({}); logging to the console instead", config.logFilePath,
                       *fileFailure);
}

void terminateLogger() {
    std::array<std::shared_ptr<spdlog::logger>, kNames.size()> old;
    {
        std::lock_guard lock(stateMutex());
        // Swapping with an empty array makes getLogger return null at once; flushing happens
        // outside the lock.
        old.swap(loggers());
    }
    // Callers may still hold a logger: it stays valid but writes nothing more.
    for (auto& logger : old) {
        if (!logger) continue;
        logger->flush();
        // Level off makes held loggers drop every message before any sink sees it.
        logger->set_level(spdlog::level::off);
    }
}

std::shared_ptr<spdlog::logger> getLogger(LoggerID id) {
    const auto index = static_cast<std::size_t>(id);
    std::lock_guard lock(stateMutex());
    // Ids outside 0 to 3, including negative values cast to a huge size_t, yield null.
    return index < loggers().size() ? loggers()[index] : nullptr;
}

const char* get_default_format(unsigned n) {
    // Texts are kept for the life of the process: callers hold the pointer.
    static std::mutex m;
    static std::deque<std::string> formats;
    std::lock_guard lock(m);
    // Fills the cache up to n; entry i holds i copies of "{}", e.g. n = 3 gives "{}{}{}".
    while (formats.size() <= n) {
        std::string f;
        for (std::size_t i = 0; i < formats.size(); ++i) f += "{}";
        formats.push_back(std::move(f));
    }
    // std::deque::push_back never moves existing elements, so pointers handed out earlier stay
    // valid.
    return formats[n].c_str();
}

}  // namespace lumeko::common::log
