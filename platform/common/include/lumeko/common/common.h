// The framework's portability helpers: fopen, strerror and sscanf under names
// that behave the same on every platform.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens a file as fopen does; nullptr and errno on failure.
std::FILE* lumeko_fopen(const char* path, const char* mode);

// Writes the text of errnum into buffer (truncated to size, always terminated
// when size > 0) and returns buffer.
char* lumeko_strerror(char* buffer, std::size_t size, int errnum);

// Reads formatted values from text as sscanf does; returns the number of
// assigned targets, or EOF.
int lumeko_sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
