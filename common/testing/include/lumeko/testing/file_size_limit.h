// Test support for writes cut short: the process's file-size limit (RLIMIT_FSIZE, as a shell's
// ulimit -f sets it) lowered for as long as an object lives, with SIGXFSZ ignored, so that a write
// past it fails with EFBIG instead of ending the test.
#pragma once

#include <csignal>

#include <sys/resource.h>

namespace lumeko::testing {

// Only for a stretch where no other thread writes a file of its own; the limit and the signal's
// handling are the whole process's.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &savedAction_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be lowered (a hard limit below it).
    bool set() const { return set_; }

private:
    rlimit saved_{};
    struct sigaction savedAction_ = {};
    bool set_ = false;
};

}  // namespace lumeko::testing
