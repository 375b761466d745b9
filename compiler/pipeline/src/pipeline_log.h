// Error reporting of the compile pipeline: lines go to the compiler's logger
// (id 3); a fatal error logs its line and then throws the compiler's exception.
#pragma once

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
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

// A loader file whose write or close failed (a full disk, the file-size limit): removed, and
// fatal, so that a file cut short is never taken for a result. `why` is errno.
[[noreturn]] inline void fatal_write(const char* function, const std::string& path, int why) {
    std::remove(path.c_str());
    fatal("{0}() Can't write file: {1}, error: {2}", function, path, std::strerror(why));
}

// A graph drawing or the control-definition file whose write or close failed: removed, so that
// no file cut short is left, and logged with the reason; the compile goes on with its result
// unchanged, as when the file cannot be opened at all. `kind` is "dot" or "JSON", `why` errno.
inline void drop_cut_file(const char* function, const char* kind, const std::string& path, int why) {
    std::remove(path.c_str());
    log_error("{0}() Can't write {1} file: {2}, error: {3}", function, kind, path, std::strerror(why));
}

}  // namespace lumeko::devices::tavrinocompiler
