// Logging stand-in: one spdlog logger per id, sharing console, file and capture sinks.
#include "lumeko/common/log/Logger.h"

#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "capture_sink.h"

namespace lumeko::common::log {
namespace {

constexpr std::array<const char*, 4> kNames{"application", "websocket", "server", "dspcompiler"};

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}

std::array<std::shared_ptr<spdlog::logger>, kNames.size()>& loggers() {
    static std::array<std::shared_ptr<spdlog::logger>, kNames.size()> l;
    return l;
}

}  // namespace

void initializeLogger() { initializeLogger(LoggerConfig{}); }

void initializeLogger(const LoggerConfig& config) {
    std::vector<spdlog::sink_ptr> sinks;
    if (config.logToConsole) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (config.logToFile && !config.logFilePath.empty()) {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            config.logFilePath, config.maxFileSize, config.maxFiles, config.truncate));
    }
    sinks.push_back(detail::captureSink());

    std::lock_guard lock(stateMutex());
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        auto logger = std::make_shared<spdlog::logger>(kNames[i], sinks.begin(), sinks.end());
        if (!config.pattern.empty()) logger->set_pattern(config.pattern);
        logger->set_level(static_cast<spdlog::level::level_enum>(config.level));
        logger->flush_on(spdlog::level::warn);
        loggers()[i] = std::move(logger);
    }
}

void terminateLogger() {
    std::lock_guard lock(stateMutex());
    for (auto& logger : loggers()) {
        if (logger) logger->flush();
        logger.reset();
    }
}

std::shared_ptr<spdlog::logger> getLogger(LoggerID id) {
    const auto index = static_cast<std::size_t>(id);
    std::lock_guard lock(stateMutex());
    return index < loggers().size() ? loggers()[index] : nullptr;
}

const char* get_default_format(unsigned n) {
    // Texts are kept for the life of the process: callers hold the pointer.
    static std::mutex m;
    static std::deque<std::string> formats;
    std::lock_guard lock(m);
    while (formats.size() <= n) {
        std::string f;
        for (std::size_t i = 0; i < formats.size(); ++i) f += "{}";
        formats.push_back(std::move(f));
    }
    return formats[n].c_str();
}

}  // namespace lumeko::common::log
