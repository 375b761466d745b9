// A regular file written over in place, for a folder that takes no new file beside it. A failure
// after the first byte would cost the old content, so what can be foreseen is checked first: the
// file-size limit against the new length, and the room for the new length, reserved without
// changing the size. The new bytes past the old end go first (where the file system reserves
// nothing they take the room, and cutting the file back undoes them), then those over the old
// bytes, which are kept to put back what a write that still fails had overwritten.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lumeko/wholeio.h"

namespace lumeko {

struct InPlaceWrite {
    int error = 0;        // 0: the file holds the new bytes, else the errno of the failure
    bool intact = true;   // on failure: the file holds what it held before
};

// fd: a regular file open for writing, and for reading when `readable` (a file that may be
// written but not read cannot be put back, so a failure after its first byte leaves it changed).
inline InPlaceWrite writeOverInPlace(int fd, const char* bytes, std::size_t size, bool readable) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {errno, true};
    const off_t oldSize = st.st_size;
    const auto newSize = static_cast<off_t>(size);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(newSize) > limit.rlim_cur)
        return {EFBIG, true};
    // Cutting the file back to its old size also frees what a reservation took past it.
    const auto fail = [&](int error, bool intact) {
        if (::ftruncate(fd, oldSize) != 0) intact = false;
        return InPlaceWrite{error, intact};
    };
    if (newSize > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newSize) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return fail(errno, true);
    const auto overlap = static_cast<std::size_t>(std::min(oldSize, newSize));
    std::string old;
    if (readable) {
        old.resize(overlap);
        if (!readWholeFd(fd, old.data(), overlap, 0)) return fail(errno, true);
    }
    if (newSize > oldSize && !writeWholeFd(fd, bytes + oldSize, size - overlap, oldSize)) return fail(errno, true);
    // Only what was overwritten goes back: the rest may lie where the same failure hits again.
    std::size_t overwritten = 0;
    const auto putBack = [&](int error) {
        return fail(error, overwritten == 0 || (readable && writeWholeFd(fd, old.data(), overwritten, 0)));
    };
    if (!whole_io_detail::whole(bytes, overlap, 0, ENOSPC, [&](const char* at, std::size_t count, off_t where) {
            const ssize_t written = ::pwrite(fd, at, count, where);
            if (written > 0) overwritten += static_cast<std::size_t>(written);
            return written;
        }))
        return putBack(errno);
    if (newSize < oldSize && ::ftruncate(fd, newSize) != 0) return putBack(errno);
    // Past this point the old bytes are gone; a failing sync is still reported.
    if (::fdatasync(fd) != 0) return {errno, false};
    return {};
}

}  // namespace lumeko
