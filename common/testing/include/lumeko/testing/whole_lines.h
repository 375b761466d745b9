// Tests' and benchmarks' reading of a file another process may be writing at that moment: a
// peer's record of requests, a long /proc table. Read once to its end, and only up to its last
// line end: what follows is a line still being written, which a later read takes whole.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace lumeko::testing {

// The file's bytes up to and including its last line end; empty where it cannot be opened.
inline std::string wholeLines(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace lumeko::testing
