// Log statements of the WebSocket library: logger id 1, the framework's default
// format for n arguments, and the arguments file, ":", line, " ", text, values...
#pragma once

#include <cstring>
#include <memory>

#include <lumeko/common/log/Logger.h>
#include <spdlog/spdlog.h>

namespace lumeko::devices::detail {

inline const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

inline std::shared_ptr<spdlog::logger> wsLogger() { return common::log::getLogger(common::log::LoggerID::Websocket); }

template <class... Values>
void wsLogWith(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, const char* file,
               int line, const char* text, const Values&... values) {
    if (!logger || !logger->should_log(level)) return;  // nothing to format
    const char* format = common::log::get_default_format(5 + sizeof...(Values));
    logger->log(level, fmt::runtime(format), baseName(file), ":", line, " ", text, values...);
}

template <class... Values>
void wsLog(spdlog::level::level_enum level, const char* file, int line, const char* text, const Values&... values) {
    wsLogWith(wsLogger(), level, file, line, text, values...);
}

}  // namespace lumeko::devices::detail

#define WS_LOG_DEBUG(...) ::lumeko::devices::detail::wsLog(spdlog::level::debug, __FILE__, __LINE__, __VA_ARGS__)
#define WS_LOG_INFO(...) ::lumeko::devices::detail::wsLog(spdlog::level::info, __FILE__, __LINE__, __VA_ARGS__)
#define WS_LOG_ERROR(...) ::lumeko::devices::detail::wsLog(spdlog::level::err, __FILE__, __LINE__, __VA_ARGS__)
// Statements that follow one another with nothing between them that could change the
// logger (the message path, per message) share one logger fetched with wsLogger().
#define WS_LOG_DEBUG_WITH(logger, ...) \
    ::lumeko::devices::detail::wsLogWith(logger, spdlog::level::debug, __FILE__, __LINE__, __VA_ARGS__)
