// Host interface stand-in: files and folders on std::filesystem, zip files on
// libzip, checksums on OpenSSL's EVP digests.
#include "lumeko/server/HostInterface.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <lumeko/wholeio.h>

namespace fs = std::filesystem;

namespace lumeko::server {
namespace {

// MS-DOS date and time of a Julian day, taken in UTC so that the stamp does not
// depend on the machine's time zone (Julian day 2440587.5 is the Unix epoch).
struct DosStamp {
    zip_uint16_t time;
    zip_uint16_t date;
};

DosStamp julianDayToDos(double julianDay) {
    const auto seconds = static_cast<std::time_t>((julianDay - 2440587.5) * 86400.0);
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 207) {
        throw std::runtime_error("zip: time stamp outside the zip format's range");
    }
    return {static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
            static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

std::string zipErrorText(zip_t* archive) {
    return archive ? zip_strerror(archive) : "unknown error";
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const {
        if (archive) zip_discard(archive);
    }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// A zip file without entries: libzip writes none, so the end record is written by hand.
constexpr unsigned char emptyZip[22] = {0x50, 0x4B, 0x05, 0x06};

// The file a write to `path` lands in: a symbolic link, or a chain of them, is followed to the
// file it names (which may not exist yet), so that this file is replaced and the links kept. A
// chain longer than the system follows (a loop of links too) is refused as an open of the path
// is: empty, errno ELOOP, and no link in it is touched.
std::string linkedFile(std::string path) {
    constexpr int mostLinks = 40;
    for (int hops = 0;; ++hops) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return path;  // not a link
        if (hops == mostLinks) {
            errno = ELOOP;
            return std::string();
        }
        target.resize(static_cast<std::size_t>(length));
        const fs::path link(path);
        path = target.front() == '/' || !link.has_parent_path() ? target : (link.parent_path() / target).string();
    }
}

// Entry name inside the archive must stay below the target directory.
bool isSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return false;
    }
    return true;
}

// The directory as a path without a trailing separator, so entries relate to it cleanly.
fs::path directoryPath(const std::string& directory) {
    fs::path root = fs::path(directory).lexically_normal();
    if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
    return root;
}

}  // namespace

void HostInterface::initLocale() {
    if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C");
    // Numbers written to files keep the '.' decimal point whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
}

std::string HostInterface::createTemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "lumeko-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot create temporary directory", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

void HostInterface::mkdir_p(const std::string& path) {
    fs::create_directories(path);
    if (!fs::is_directory(path)) {
        throw fs::filesystem_error("not a directory", fs::path(path),
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

bool HostInterface::isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool HostInterface::exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void HostInterface::remove(const std::string& path) {
    fs::remove_all(path);
}

std::vector<std::string> HostInterface::ls(const std::string& directory, bool fullPath) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(directory)) {
        entries.push_back(fullPath ? entry.path().string() : entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

void HostInterface::zip(const std::string& directory, const std::string& zipFile, bool recursive,
                        double julianDay) {
    if (!fs::is_directory(directory)) throw std::runtime_error("zip: not a directory: " + directory);
    const fs::path root = directoryPath(directory);
    const fs::path target = fs::weakly_canonical(zipFile);

    // Sorted relative names give the same archive for the same contents.
    std::vector<std::pair<std::string, bool>> names;  // (name, is directory)
    auto collect = [&](const fs::directory_entry& entry) {
        if (fs::weakly_canonical(entry.path()) == target) return;
        const bool isDir = entry.is_directory();
        std::string name = entry.path().lexically_relative(root).generic_string();
        if (isDir) name += '/';
        names.emplace_back(name, isDir);
    };
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) collect(entry);
    } else {
        for (const auto& entry : fs::directory_iterator(root)) {
            if (!entry.is_directory()) collect(entry);
        }
    }
    std::sort(names.begin(), names.end());

    fs::remove(zipFile);
    if (names.empty()) {
        writeAll(zipFile, std::vector<std::uint8_t>(std::begin(emptyZip), std::end(emptyZip)));
        return;
    }

    int error = 0;
    ArchivePtr archive(zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error("zip: cannot create " + zipFile + ": " + text);
    }
    const DosStamp stamp = julianDayToDos(julianDay);
    for (const auto& [name, isDir] : names) {
        zip_int64_t index = -1;
        if (isDir) {
            index = zip_dir_add(archive.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            const std::vector<std::uint8_t> data = readAll((root / name).string());
            void* copy = std::malloc(data.empty() ? 1 : data.size());
            if (!copy) throw std::bad_alloc();
            if (!data.empty()) std::memcpy(copy, data.data(), data.size());
            zip_source_t* source = zip_source_buffer(archive.get(), copy, data.size(), 1);
            if (!source) {
                std::free(copy);
                throw std::runtime_error("zip: " + zipErrorText(archive.get()));
            }
            index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0 || zip_file_set_dostime(archive.get(), static_cast<zip_uint64_t>(index), stamp.time, stamp.date, 0) < 0) {
            throw std::runtime_error("zip: cannot add " + name + ": " + zipErrorText(archive.get()));
        }
    }
    if (zip_close(archive.get()) < 0) {
        throw std::runtime_error("zip: cannot write " + zipFile + ": " + zipErrorText(archive.get()));
    }
    archive.release();
}

void HostInterface::unzip(const std::string& zipFile, const std::string& directory) {
    int error = 0;
    ArchivePtr archive(zip_open(zipFile.c_str(), ZIP_RDONLY, &error));
    if (!archive) throw std::runtime_error("unzip: cannot open " + zipFile);
    mkdir_p(directory);
    const fs::path root = directoryPath(directory);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(archive.get(), index, 0, &st) < 0 || !(st.valid & ZIP_STAT_NAME)) {
            throw std::runtime_error("unzip: damaged entry in " + zipFile);
        }
        const std::string name = st.name;
        if (!isSafeEntryName(name)) throw std::runtime_error("unzip: refused entry name " + name);
        if (name.back() == '/') {
            fs::create_directories(root / name);
            continue;
        }
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive.get(), index, 0),
                                                               zip_fclose);
        if (!file) throw std::runtime_error("unzip: cannot read " + name + ": " + zipErrorText(archive.get()));
        // Chunk by chunk into the file: memory stays flat whatever the entry's size.
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("unzip: cannot write " + path.string());
        std::vector<char> chunk(64 * 1024);
        zip_int64_t got = 0;
        while ((got = zip_fread(file.get(), chunk.data(), chunk.size())) > 0) {
            if (!out.write(chunk.data(), static_cast<std::streamsize>(got)))
                throw std::runtime_error("unzip: cannot write " + path.string());
        }
        if (got < 0) throw std::runtime_error("unzip: cannot read " + name);
        if (!out.flush()) throw std::runtime_error("unzip: cannot write " + path.string());
    }
}

std::string HostInterface::checkSumFile(const std::string& path) {
    const std::vector<std::uint8_t> data = readAll(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("checkSumFile: digest failed for " + path);
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

void HostInterface::writeAll(const std::string& path, const std::string& text) {
    const auto failed = [&path](int why) {
        return std::runtime_error("writeAll: cannot write " + path + ": " + std::strerror(why));
    };
    const std::string file = linkedFile(path);
    if (file.empty()) throw failed(errno);
    struct stat old {};
    const bool exists = ::stat(file.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) throw failed(errno);
    if (exists && !S_ISREG(old.st_mode)) {
        // A device or a FIFO is written to, never replaced; a folder fails to open. The open waits
        // for nothing (a FIFO no one reads fails with ENXIO), the writes then go at the reader's pace.
        // A terminal written to never becomes the controlling one of a process that has none.
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) throw failed(errno);
        const int flags = ::fcntl(fd, F_GETFL);
        int why = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
        if (why == 0 && !lumeko::writeWholeFd(fd, text.data(), text.size())) why = errno;
        if (::close(fd) != 0 && why == 0) why = errno;
        if (why != 0) throw failed(why);
        return;
    }
    // A file that cannot be opened for writing (someone else's) is not replaced either: the
    // open writes nothing and only its error is reported.
    if (exists) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw failed(errno);
        ::close(fd);
    }
    // Written beside and renamed over the file once whole, so that a failed write (a full disk,
    // the file-size limit) leaves the old file as it was under every name it has, and leaves
    // nothing where there was none. The new file keeps the old one's permissions, set-id bits
    // aside, and its owner and group where this process may give them. It is made with its
    // owner's bits alone (its group is this process's or a set-group-id folder's, not yet the old
    // file's) and given its group bits only once its group is the old one's.
    std::string temporary;
    const int fd = lumeko::createBeside(file, exists ? old.st_mode & 0700 : 0666, temporary);
    if (fd < 0) throw failed(errno);
    int why = exists ? lumeko::takeOwnerAndPermissionsOf(fd, old) : 0;
    if (why == 0 && !lumeko::writeWholeFd(fd, text.data(), text.size())) why = errno;
    why = lumeko::replaceWithBeside(fd, temporary, file, why);
    if (why != 0) throw failed(why);
}

void HostInterface::writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    writeAll(path, std::string(bytes.begin(), bytes.end()));
}

std::string HostInterface::readAllAsString(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("readAll: cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> HostInterface::readAll(const std::string& path) {
    const std::string text = readAllAsString(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace lumeko::server
