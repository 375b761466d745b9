// Portability helpers on the C library.
#include "lumeko/common/common.h"

#include <cstdarg>
#include <cstring>

std::FILE* lumeko_fopen(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

char* lumeko_strerror(char* buffer, std::size_t size, int errnum) {
    if (buffer == nullptr || size == 0) return buffer;
    // strerror's own buffer is not thread-safe; copy from the reentrant form.
    char local[256];
    const char* text = strerror_r(errnum, local, sizeof local);
    std::strncpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
    return buffer;
}

int lumeko_sscanf(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = std::vsscanf(text, format, args);
    va_end(args);
    return result;
}
