// Reads and writes of a whole range on a file descriptor: a short count goes on with the rest
// and an interrupted call is made again, so that a partial write (a full disk, the file-size
// limit) shows as a failure with the system's reason instead of a file cut short unnoticed.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace lumeko {

namespace whole_io_detail {
// Calls op(data, size, offset) until the range is done; offset -1 goes by the file's position.
template <class Byte, class Op>
bool whole(Byte* data, std::size_t size, off_t offset, int errorAtEnd, Op op) {
    while (size > 0) {
        const ssize_t count = op(data, size, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = errorAtEnd;
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
        if (offset >= 0) offset += count;
    }
    return true;
}
}  // namespace whole_io_detail

// All of the bytes written, at offset, or at the file's position when offset is -1. False with
// errno set (ENOSPC where the system took nothing and said nothing).
inline bool writeWholeFd(int fd, const void* data, std::size_t size, off_t offset = -1) {
    return whole_io_detail::whole(static_cast<const char*>(data), size, offset, ENOSPC,
                                  [fd](const char* at, std::size_t count, off_t where) {
                                      return where < 0 ? ::write(fd, at, count) : ::pwrite(fd, at, count, where);
                                  });
}

// All of the bytes read from offset. False with errno set (EIO where the file ends first: it is
// shorter than its caller was told, someone else cut it).
inline bool readWholeFd(int fd, void* data, std::size_t size, off_t offset) {
    return whole_io_detail::whole(static_cast<char*>(data), size, offset, EIO,
                                  [fd](char* at, std::size_t count, off_t where) {
                                      return ::pread(fd, at, count, where);
                                  });
}

}  // namespace lumeko
