// Tests' and benchmarks' look at another process's processor time, from /proc: what a server
// spent over a stretch, in its own code and in the system's on its behalf.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lumeko::testing {

// The processor seconds (user and system) the process has had so far; 0 once it is gone.
inline double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto name = stat.rfind(')');
    if (name == std::string::npos) return 0;
    // Fields after the name in parentheses: state, then ten more before utime and stime.
    std::istringstream fields(stat.substr(name + 1));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace lumeko::testing
