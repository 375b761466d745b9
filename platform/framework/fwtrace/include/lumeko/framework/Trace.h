// Test hook of the framework stand-ins: when LUMEKO_FW_TRACE names a file, every traced
// call appends one line to it, so tests can check the order of start-up and shut-down.
#pragma once

#include <string>

namespace lumeko::framework {

void trace(const std::string& line);

}  // namespace lumeko::framework
