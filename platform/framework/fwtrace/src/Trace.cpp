// Appends trace lines; the file is opened per line so a killed process loses nothing.
#include "lumeko/framework/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace lumeko::framework {

void trace(const std::string& line) {
    const char* path = std::getenv("LUMEKO_FW_TRACE");
    if (!path || !*path) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

}  // namespace lumeko::framework
