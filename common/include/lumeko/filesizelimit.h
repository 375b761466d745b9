// A write past the process's file-size limit (RLIMIT_FSIZE, a shell's ulimit -f) fails with
// EFBIG and is reported as any failed write is, instead of ending the program with SIGXFSZ.
// The signal is caught by a handler that does nothing rather than ignored: a program started
// from this one runs with the signal's default action again, as running another program resets
// a caught signal but keeps an ignored one.
#pragma once

#include <csignal>

namespace lumeko {

namespace file_size_limit_detail {
inline void onFileSizeSignal(int) {}
}  // namespace file_size_limit_detail

// From now to the end of the process (and in a copy made by fork that runs no other program).
// Before any thread starts, or at least before any writes a file.
inline void writesPastFileSizeLimitFail() {
    struct sigaction action = {};
    action.sa_handler = file_size_limit_detail::onFileSizeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace lumeko
