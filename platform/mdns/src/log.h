// Where the browser writes its log lines: the application logger, when logging runs.
#pragma once

#include <utility>

#include <spdlog/spdlog.h>

#include "lumeko/common/log/Logger.h"

namespace lumeko::devices::mdns::detail {

template <typename... Args>
void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = common::log::getLogger(common::log::LoggerID::Application))
        logger->log(level, format, std::forward<Args>(args)...);
}

}  // namespace lumeko::devices::mdns::detail
