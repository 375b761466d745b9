// Appends trace lines; the file is opened per line so a killed process loses nothing.
#include "lumeko/framework/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace lumeko::framework {

namespace {
// One lock covers both the file append and the listener call, so both see lines in the same order.
std::mutex traceMutex;
std::function<void(const std::string&)> listener;
// The flag lets trace and tracing check for a listener without the lock. The listener itself is
// checked again under the lock, in case it was removed meanwhile.
std::atomic<bool> hasListener{false};

// The variable is read on every call, and an empty value counts as unset.
const char* tracePath() {
    const char* path = std::getenv("LUMEKO_FW_TRACE");
    return path && *path ? path : nullptr;
}
}  // namespace

bool tracing() { return hasListener || tracePath(); }

void trace(const std::string& line) {
    const char* path = tracePath();
    if (!path && !hasListener) return;
    std::lock_guard lock(traceMutex);
    if (path) {
        // A file that cannot be opened drops the line silently.
        if (FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
    if (listener) listener(line);
}

void setTraceListenerForTesting(std::function<void(const std::string& line)> newListener) {
    std::lock_guard lock(traceMutex);
    listener = std::move(newListener);
    hasListener = static_cast<bool>(listener);
}

}  // namespace lumeko::framework
