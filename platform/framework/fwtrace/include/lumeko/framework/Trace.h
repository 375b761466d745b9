// Test hook of the framework stand-ins: when LUMEKO_FW_TRACE names a file, every traced
// call appends one line to it, so tests can check the order of start-up and shut-down.
#pragma once

#include <functional>
#include <string>

namespace lumeko::framework {

void trace(const std::string& line);
// True when lines go anywhere; callers skip building costly lines otherwise.
bool tracing();
// In-process tests: every traced line also reaches the listener (on the tracing thread,
// under the trace lock, so it sees the lines in order). An empty function removes it.
void setTraceListenerForTesting(std::function<void(const std::string& line)> listener);

}  // namespace lumeko::framework
