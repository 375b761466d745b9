// Capture sink shared between the logger set-up and the test hook.
#pragma once

#include <memory>

#include <spdlog/sinks/sink.h>

namespace lumeko::common::log::detail {

// The process-wide capture sink, attached to every logger the library creates.
std::shared_ptr<spdlog::sinks::sink> captureSink();

}  // namespace lumeko::common::log::detail
