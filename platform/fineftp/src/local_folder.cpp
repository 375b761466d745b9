// Opening beneath the account's folder. Where the kernel has openat2, one call confined to the
// folder that refuses every link; where it has not, or where a link lies on the way, one component
// at a time with O_NOFOLLOW from descriptors already held, reading each link and going on only while
// it stays inside. Nothing is looked up twice by name, so a component swapped for a link between
// two steps is seen as the link it has become.
#include "local_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace fineftp::detail {

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one path

std::atomic<bool> use_openat2{true};

int openat2Beneath(int dir, const char* path, int flags) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<__u64>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
    (void)dir, (void)path, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// Failures of openat2 after which the walk decides: no such call (or a filter refusing it), a link
// on the way (which may well stay inside), or a rename racing with the lookup.
bool walkInstead(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG || error == ELOOP ||
           error == EXDEV || error == EAGAIN;
}

// The target of the link opened (O_PATH) as fd.
bool readLink(int fd, std::string& target) {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0)
        return false;
    if (n == 0 || static_cast<std::size_t>(n) >= buf.size()) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    buf.resize(static_cast<std::size_t>(n));
    target = std::move(buf);
    return true;
}

}  // namespace

std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (end > pos && path.compare(pos, end - pos, ".") != 0)
            parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

void setUseOpenat2(bool use) { use_openat2 = use; }

std::optional<LocalFolder> LocalFolder::open(const std::string& root) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(root), ec);
    if (ec)
        return std::nullopt;
    LocalFolder folder;
    folder.fd_ = FileHandle(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.fd_.valid())
        return std::nullopt;
    folder.parts_ = pathComponents(canonical.string());
    return folder;
}

FileHandle LocalFolder::openEntry(const std::string& virt, int flags, int& error) const {
    // openat2 refuses with O_PATH any flag that open ignores with it.
    flags |= O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
    std::vector<std::string> parts = pathComponents(virt);
    if (use_openat2) {
        std::string relative;
        for (const auto& part : parts)
            relative += (relative.empty() ? "" : "/") + part;
        FileHandle fd(openat2Beneath(fd_.get(), relative.empty() ? "." : relative.c_str(), flags));
        if (fd.valid())
            return fd;
        error = errno;
        if (!walkInstead(error))
            return fd;
    }
    return walk(std::move(parts), flags, error);
}

FileHandle LocalFolder::walk(std::vector<std::string> path, int flags, int& error) const {
    std::deque<std::string> todo(path.begin(), path.end());
    std::vector<FileHandle> folders;  // entered below the root, innermost last
    int links = 0;
    const auto fail = [&error](int e) {
        error = e;
        return FileHandle();
    };
    for (;;) {
        const int here = folders.empty() ? fd_.get() : folders.back().get();
        if (todo.empty()) {
            FileHandle fd(::openat(here, ".", flags));
            if (!fd.valid())
                error = errno;
            return fd;
        }
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (folders.empty())
                return fail(EXDEV);
            folders.pop_back();
            continue;
        }
        FileHandle entry(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct ::stat st {};
        if (!entry.valid() || ::fstat(entry.get(), &st) != 0)
            return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > kMaxLinks)
                return fail(ELOOP);
            if (!readLink(entry.get(), target))
                return fail(errno);
            std::vector<std::string> parts = pathComponents(target);
            if (target.front() == '/') {
                // An absolute link counts only when it names the folder or something in it.
                if (parts.size() < parts_.size() || !std::equal(parts_.begin(), parts_.end(), parts.begin()))
                    return fail(EXDEV);
                parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(parts_.size()));
                folders.clear();
            }
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!todo.empty()) {
            if (!S_ISDIR(st.st_mode))
                return fail(ENOTDIR);
            folders.push_back(std::move(entry));
            continue;
        }
        if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode))
            return fail(ENOTDIR);
        if (flags & O_PATH)
            return entry;
        FileHandle fd(::openat(here, name.c_str(), flags | O_NOFOLLOW));
        if (fd.valid())
            return fd;
        if (errno != ELOOP && errno != ENOTDIR)
            return fail(errno);
        // It became a link after the look: look again.
        if (++links > kMaxLinks)
            return fail(ELOOP);
        todo.push_front(name);
    }
}

}  // namespace fineftp::detail
