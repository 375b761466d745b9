// Reads and writes of a whole range on a file descriptor: a short count goes on with the rest
// and an interrupted call is made again, so that a partial write (a full disk, the file-size
// limit) shows as a failure with the system's reason instead of a file cut short unnoticed.
// And a file replaced whole: written under a temporary name beside it and renamed over it, with
// the old file's owner, group and permissions.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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

// A new file beside `path`, named after it with ".part-" and six characters added, made with
// `mode` less the umask as any new file: its descriptor, and its name in `temporary`. -1 with
// errno where none can be made (a missing folder, one that takes no new file).
inline int createBeside(const std::string& path, mode_t mode, std::string& temporary) {
    static constexpr char letters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static std::atomic<unsigned long long> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long n = (static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull) ^
                               (static_cast<unsigned long long>(::getpid()) << 32) ^ serial++;
        temporary = path + ".part-";
        for (int i = 0; i < 6; ++i, n /= 62) temporary += letters[n % 62];
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The permissions of a file written in place of `old` that has come to be `made`'s owner and
// group: the old ones, set-id bits aside, where the owner and the group are the old file's. Where
// either could not be given, no one but the new owner (the writer) may do more with the file than
// with the old one: a group other than the old one gets only what the old file gave its group and
// all others alike (and so does every other user, of the old group or not), and the old owner, no
// longer the owner, no more than the owner's bits.
inline mode_t permissionsKept(const struct stat& old, const struct stat& made) {
    const mode_t owner = (old.st_mode >> 6) & 07;
    mode_t group = (old.st_mode >> 3) & 07, others = old.st_mode & 07;
    if (made.st_gid != old.st_gid) group = others = group & others;
    if (made.st_uid != old.st_uid) {
        group &= owner;
        others &= owner;
    }
    return owner << 6 | group << 3 | others;
}

// Gives the new file open as fd, about to replace `old`, the old file's owner and group where
// they differ from those it was made with (this process's, or a set-group-id folder's) and this
// process may give them, then permissionsKept. A file made with its owner's bits alone (as
// createBeside with `old.st_mode & 0700`) is never open to another group on the way; one made
// with more is first cut down to those. A user may give a file only a group of their own and no
// other owner: then the old group at least, so that the users sharing the file keep it. 0, or
// the errno of a failing fstat or fchmod.
inline int takeOwnerAndPermissionsOf(int fd, const struct stat& old) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return errno;
    if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
        if ((made.st_mode & 077) != 0 && ::fchmod(fd, made.st_mode & 0700) != 0) return errno;
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && made.st_uid != old.st_uid && made.st_gid != old.st_gid)
            (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        if (::fstat(fd, &made) != 0) return errno;
    }
    return ::fchmod(fd, permissionsKept(old, made)) == 0 ? 0 : errno;
}

// Ends a write begun with createBeside. With no failure so far (`why` 0) the file is synced,
// closed and renamed over `path`, and the folder is synced so that the rename outlasts a power
// cut; otherwise, or when one of the file's steps fails, it is closed and removed, and `path` is
// left as it was. The errno of the first failure, 0 on success. Once renamed the new file stands,
// so a folder that cannot be synced (one that may be written but not read, a file system that
// syncs no folders, an I/O error) is no failure: the system writes the rename in its own time,
// and a power cut before then leaves the old file.
inline int replaceWithBeside(int fd, const std::string& temporary, const std::string& path, int why) {
    if (why == 0 && ::fsync(fd) != 0) why = errno;
    if (::close(fd) != 0 && why == 0) why = errno;
    if (why == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) why = errno;
    if (why != 0) {
        ::unlink(temporary.c_str());
        return why;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        (void)::fsync(folderFd);
        ::close(folderFd);
    }
    return 0;
}

}  // namespace lumeko
