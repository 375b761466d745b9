// Opening below a folder. Where the kernel has openat2, one call confined to the folder that refuses
// every link; where it has not, or where a link lies on the way, one component at a time with
// O_NOFOLLOW from descriptors already held, reading each link and going on only while it stays
// inside. Nothing is looked up twice by name, so a component swapped for a link between two steps is
// seen as the link it has become.
#include "OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>

namespace lumeko::services {

namespace {
constexpr int maxLinks = 40;  // as many as the kernel follows in one path

std::atomic<bool> useOpenat2{true};

int openat2Beneath(int folder, const char* path, int flags) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<__u64>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
#else
    (void)folder, (void)path, (void)flags;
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
    if (n < 0) return false;
    if (n == 0 || static_cast<std::size_t>(n) >= buf.size()) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    buf.resize(static_cast<std::size_t>(n));
    target = std::move(buf);
    return true;
}

Descriptor walk(int folder, const std::vector<std::string>& folderParts, const std::vector<std::string>& path,
                int flags, int& error) {
    std::deque<std::string> todo(path.begin(), path.end());
    std::vector<Descriptor> entered;  // folders below the root, innermost last
    int links = 0;
    const auto fail = [&error](int e) {
        error = e;
        return Descriptor();
    };
    for (;;) {
        const int here = entered.empty() ? folder : entered.back().get();
        if (todo.empty()) {
            Descriptor fd(::openat(here, ".", flags));
            if (!fd.valid()) error = errno;
            return fd;
        }
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (entered.empty()) return fail(EXDEV);
            entered.pop_back();
            continue;
        }
        Descriptor entry(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct ::stat st {};
        if (!entry.valid() || ::fstat(entry.get(), &st) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > maxLinks) return fail(ELOOP);
            if (!readLink(entry.get(), target)) return fail(errno);
            std::vector<std::string> parts = pathComponents(target);
            if (target.front() == '/') {
                // An absolute link counts only when it names the folder or something in it.
                if (parts.size() < folderParts.size() ||
                    !std::equal(folderParts.begin(), folderParts.end(), parts.begin()))
                    return fail(EXDEV);
                parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(folderParts.size()));
                entered.clear();
            }
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!todo.empty()) {
            if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
            entered.push_back(std::move(entry));
            continue;
        }
        if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        if (flags & O_PATH) return entry;
        Descriptor fd(::openat(here, name.c_str(), flags | O_NOFOLLOW));
        if (fd.valid()) return fd;
        if (errno != ELOOP && errno != ENOTDIR) return fail(errno);
        // It became a link after the look: look again.
        if (++links > maxLinks) return fail(ELOOP);
        todo.push_front(name);
    }
}
}  // namespace

std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos && path.compare(pos, end - pos, ".") != 0) parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

void setUseOpenat2(bool use) { useOpenat2 = use; }

Descriptor openBeneath(int folder, const std::vector<std::string>& folderParts, const std::string& path, int flags,
                       int& error) {
    // openat2 refuses with O_PATH any flag that open ignores with it.
    flags |= O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
    const std::vector<std::string> parts = pathComponents(path);
    if (useOpenat2) {
        std::string relative;
        for (const auto& part : parts) relative += (relative.empty() ? "" : "/") + part;
        Descriptor fd(openat2Beneath(folder, relative.empty() ? "." : relative.c_str(), flags));
        if (fd.valid()) return fd;
        error = errno;
        if (!walkInstead(error)) return fd;
    }
    return walk(folder, folderParts, parts, flags, error);
}

}  // namespace lumeko::services
