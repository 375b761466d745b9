// The database file: a zip container with one entry. It is built in memory, written to a new file
// beside the target and renamed over it, so a failed save leaves any earlier file as it was.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <zip.h>

#include <lumeko/wholeio.h>

#include "lumeko/common/log/Logger.h"
#include "lumeko/common/speakerdb/Utils.h"

namespace lumeko::common::speakerdb {
namespace {

void warn(const std::string& text)
{
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Application))
        logger->warn("{}", text);
    else
        std::cerr << "warning: " << text << '\n';
}

// The zip container's bytes, or empty with the reason in `error`.
std::optional<std::vector<std::uint8_t>> buildZip(const std::string& entryName, const std::vector<std::uint8_t>& bytes,
                                                  std::string& error)
{
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!buffer) {
        error = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return std::nullopt;
    }
    zip_source_keep(buffer);  // stays ours after the archive closes, to read the result from
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
    if (!archive) {
        error = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        zip_source_free(buffer);  // the archive did not take its reference
        return std::nullopt;
    }
    zip_error_fini(&ze);
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index = data ? zip_file_add(archive, entryName.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
        error = zip_strerror(archive);
        if (data)
            zip_source_free(data);
        zip_discard(archive);
        return std::nullopt;
    }
    // Encrypted bytes do not compress.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (zip_close(archive) != 0) {
        error = zip_strerror(archive);
        zip_discard(archive);
        return std::nullopt;
    }

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(buffer) != 0) {
        error = "cannot read the zip container back";
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(st.size);
    const zip_int64_t n = zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
        error = "cannot read the zip container back";
        return std::nullopt;
    }
    return out;
}

// A path as the log shows it: whole up to a few hundred bytes, else its start and its length.
std::string shownPath(const std::string& path)
{
    constexpr std::size_t kShown = 300;
    if (path.size() <= kShown)
        return path;
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a UTF-8 sequence
    return path.substr(0, cut) + "... (" + std::to_string(path.size()) + " bytes)";
}

// The file a save writes: what the path's chain of links ends at (the path itself when it is no
// link; a missing last target is created), so that a link stays a link, as the editor's saveFile
// writes through links. Nothing when the chain loops or cannot be read, or is longer than the
// system follows (40 links, as Linux does), where opening the path would fail as well.
std::optional<std::string> endOfLinks(const std::string& path)
{
    constexpr int kMaxLinks = 40;
    std::filesystem::path at(path);
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at.string();
        if (links == kMaxLinks)
            return std::nullopt;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

// A FIFO, a device or a socket is never replaced by a regular file.
bool regularOrMissing(const std::string& path)
{
    struct stat st {};
    // Not there (or not reachable): the save's own steps report what is wrong.
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

std::string randomSuffix()
{
    std::uint8_t b[6];
    RAND_bytes(b, sizeof b);
    std::string s;
    for (std::uint8_t x : b)
        s += "0123456789abcdef"[x >> 4], s += "0123456789abcdef"[x & 15];
    return s;
}

}  // namespace

bool Utils::saveSdb(const std::string& path, const std::string& entryName, const std::vector<std::uint8_t>& bytes)
{
    if (path.empty() || entryName.empty()) {
        warn("speaker database not saved: empty file or entry name");
        return false;
    }
    const auto resolved = endOfLinks(path);
    if (!resolved) {
        warn("speaker database \"" + shownPath(path) + "\" not saved: its links lead nowhere");
        return false;
    }
    const std::string& file = *resolved;
    if (!regularOrMissing(file)) {
        warn("speaker database \"" + shownPath(path) + "\" not saved: not a regular file");
        return false;
    }
    std::string error;
    const auto container = buildZip(entryName, bytes, error);
    if (!container) {
        warn("speaker database \"" + shownPath(path) + "\" not saved: " + error);
        return false;
    }

    const std::filesystem::path target(file);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A replaced file keeps its permissions, but set-user/group-ID bits are not carried over to
    // new content; it keeps its owner and group where this process may give them. The new file
    // is made with the owner's bits alone, so that no other group sees it on the way.
    struct stat old {};
    const bool replacing = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = (folder / ("." + target.filename().string() + "." + randomSuffix() + ".tmp")).string();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? old.st_mode & 0700 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        warn("speaker database \"" + shownPath(path) + "\" not saved: " + std::strerror(errno));
        return false;
    }
    if (replacing)
        (void)lumeko::takeOwnerAndPermissionsOf(fd, old);

    bool ok = lumeko::writeWholeFd(fd, container->data(), container->size()) && ::fsync(fd) == 0;
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // Checked again: the path may have become a node while the file was written.
    if (ok && !regularOrMissing(file)) {
        ::unlink(temp.c_str());
        warn("speaker database \"" + shownPath(path) + "\" not saved: not a regular file");
        return false;
    }
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        warn("speaker database \"" + shownPath(path) + "\" not saved: " + std::strerror(e));
        return false;
    }
    // Make the rename itself durable (best effort).
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> Utils::loadSdb(const std::string& path, const std::string& entryName)
{
    int err = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!archive)
        return std::nullopt;
    std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, &zip_discard);
    const zip_int64_t index = zip_name_locate(archive, entryName.c_str(), 0);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || st.size > (zip_uint64_t{1} << 31))
        return std::nullopt;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        return std::nullopt;
    std::vector<std::uint8_t> out(st.size);
    const zip_int64_t n = zip_fread(file, out.data(), out.size());
    const bool ok = zip_fclose(file) == 0 && n >= 0 && static_cast<zip_uint64_t>(n) == st.size;
    if (!ok)
        return std::nullopt;
    return out;
}

}  // namespace lumeko::common::speakerdb
