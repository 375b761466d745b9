// Error reporting of the compile pipeline: lines go to the compiler's logger
// (id 3); a fatal error logs its line and then throws the compiler's exception.
#pragma once

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lumeko/common/log/Logger.h"

namespace lumeko::devices::tavrinocompiler {

inline constexpr const char* FATAL_ERROR_TEXT = "FATAL DSP Compiler ERROR, exiting!!!";

template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::DspCompiler))
        logger->error(format, std::forward<Args>(args)...);
}

template <class... Args>
void log_critical(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::DspCompiler))
        logger->critical(format, std::forward<Args>(args)...);
}

// Logs the line at error level and throws "FATAL DSP Compiler ERROR, exiting!!!".
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
    log_error(format, std::forward<Args>(args)...);
    throw std::runtime_error(FATAL_ERROR_TEXT);
}

}  // namespace lumeko::devices::tavrinocompiler
