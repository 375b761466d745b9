// Builds the text of LIST and NLST replies from the file system.
#include "listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include "virtual_path.h"

namespace fineftp::detail {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char typeChar(mode_t mode, bool symlink) {
    if (symlink)
        return 'l';
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISCHR(mode))
        return 'c';
    if (S_ISBLK(mode))
        return 'b';
    if (S_ISFIFO(mode))
        return 'p';
    if (S_ISSOCK(mode))
        return 's';
    return '-';
}

// Ten characters: the type letter, then the nine permission bits in owner, group and other order.
// A folder with mode 0755 gives "drwxr-xr-x".
std::string modeText(mode_t mode, bool symlink) {
    std::string s(10, '-');
    s[0] = typeChar(mode, symlink);
    const mode_t bits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & bits[i])
            s[1 + i] = letters[i];
    return s;
}

// Stat information shown for the entry name of the open folder dir (FTP path virt): links that
// stay inside the account's folder are followed, others shown as links.
bool entryStat(const LocalFolder& folder, int dir, const std::string& name, const std::string& virt,
               struct ::stat& st, bool& symlink) {
    // AT_SYMLINK_NOFOLLOW stats the link itself, so a link is recognised before anything is
    // followed.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    symlink = S_ISLNK(st.st_mode);
    if (!symlink)
        return true;
    int error = 0;
    // openEntry follows links only while they stay inside the account's folder. When that open
    // fails (the link leads outside, dangles or loops), the entry is still listed, as a link with
    // the link's own stat.
    const FileHandle target = folder.openEntry(virt, O_PATH, error);
    struct ::stat target_st {};
    if (target.valid() && ::fstat(target.get(), &target_st) == 0) {
        st = target_st;
        symlink = false;
    }
    return true;
}

}  // namespace

std::string listLine(const struct ::stat& st, const std::string& name, bool symlink, std::time_t now) {
    std::tm tm{};
    const std::time_t mtime = st.st_mtime;
    ::gmtime_r(&mtime, &tm);
    char when[32];
    // This is 182 days in seconds. Entries older than that, or dated after now, show the year
    // instead of the time of day.
    constexpr std::time_t kHalfYear = 182 * 24 * 3600;
    // Clamped so the index into kMonths stays in range.
    const int month = std::clamp(tm.tm_mon, 0, 11);
    if (mtime > now || now - mtime > kHalfYear)
        std::snprintf(when, sizeof when, "%s %2d  %d", kMonths[month], tm.tm_mday, tm.tm_year + 1900);
    else
        std::snprintf(when, sizeof when, "%s %2d %02d:%02d", kMonths[month], tm.tm_mday, tm.tm_hour, tm.tm_min);
    char head[128];
    // Owner and group always read ftp, and links get size 0. The name is appended afterwards, so
    // the fixed buffer never cuts off a long name.
    std::snprintf(head, sizeof head, "%s %3lu ftp      ftp      %12lld %s ", modeText(st.st_mode, symlink).c_str(),
                  static_cast<unsigned long>(st.st_nlink), static_cast<long long>(symlink ? 0 : st.st_size), when);
    return head + name + "\r\n";
}

std::optional<std::string> listEntries(const LocalFolder& folder, const std::string& virt, bool names_only) {
    const std::time_t now = std::time(nullptr);
    int error = 0;
    FileHandle dir = folder.openEntry(virt, O_RDONLY | O_DIRECTORY | O_NONBLOCK, error);
    if (!dir.valid()) {
        // Any failure other than ENOTDIR (missing, outside the folder, no access) gives no
        // listing.
        if (error != ENOTDIR)
            return std::nullopt;
        // Not a folder: the line of that one entry, under the name asked for.
        const FileHandle entry = folder.openEntry(virt, O_PATH, error);
        struct ::stat st {};
        if (!entry.valid() || ::fstat(entry.get(), &st) != 0)
            return std::nullopt;
        // rfind gives npos when there is no '/', and npos + 1 wraps to 0, which takes the whole
        // string; "/pub/a.txt" gives "a.txt".
        const std::string name = virt.substr(virt.rfind('/') + 1);
        return names_only ? name + "\r\n" : listLine(st, name, false, now);
    }
    // On success the stream owns the descriptor and closedir closes it, so dir gives it up only
    // then; on failure dir still closes it.
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dir.get()), &::closedir);
    if (!stream)
        return std::nullopt;
    dir.release();
    std::vector<std::string> names;
    // readdir returns entries in no set order, hence the sort below.
    while (const struct ::dirent* entry = ::readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) {
        if (names_only) {
            out += name + "\r\n";
            continue;
        }
        struct ::stat st {};
        bool symlink = false;
        // Names are stat'ed through the stream's own descriptor. An entry removed after readdir
        // fails entryStat and is skipped.
        if (entryStat(folder, ::dirfd(stream.get()), name, joinVirtual(virt, name), st, symlink))
            out += listLine(st, name, symlink, now);
    }
    return out;
}

std::string mdtmTime(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; every field is zero-padded
    // to a fixed width.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace fineftp::detail
