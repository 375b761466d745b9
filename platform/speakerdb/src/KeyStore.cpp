// The database key never lives in the source: it is read from a key file. Without a configured
// file, a random key is made once and kept, readable by the owner only, in the user's
// configuration folder; concurrent first uses agree on one key (link() publishes it atomically).
#include "KeyStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lumeko/common/speakerdb/Utils.h"

namespace lumeko::common::speakerdb::detail {
namespace {

constexpr const char* keyFileSetting = "LUMEKO_SPEAKERDB_KEY_FILE";

std::string errnoText(int e)
{
    return std::strerror(e);
}

// Whole file, or an error naming it.
std::vector<std::uint8_t> readFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("speaker database key file \"" + path + "\" cannot be read: " + errnoText(errno));
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error("speaker database key file \"" + path + "\" cannot be read: " + errnoText(e));
        }
        if (n == 0)
            break;
        data.insert(data.end(), buffer, buffer + n);
        if (data.size() > 4096)
            break;  // far too long for a key; refused below
    }
    ::close(fd);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return data;
}

int hexValue(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 raw bytes, or 64 hex digits with optional surrounding white space.
Key parseKey(std::vector<std::uint8_t> data, const std::string& path)
{
    Key key{};
    if (data.size() == key.size()) {
        std::copy(data.begin(), data.end(), key.begin());
        OPENSSL_cleanse(data.data(), data.size());
        return key;
    }
    std::size_t begin = 0, end = data.size();
    while (begin < end && std::isspace(data[begin]))
        ++begin;
    while (end > begin && std::isspace(data[end - 1]))
        --end;
    bool ok = end - begin == 2 * key.size();
    for (std::size_t i = 0; ok && i < key.size(); ++i) {
        const int hi = hexValue(data[begin + 2 * i]);
        const int lo = hexValue(data[begin + 2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    OPENSSL_cleanse(data.data(), data.size());
    if (!ok) {
        wipe(key);
        throw std::runtime_error("speaker database key file \"" + path + "\" must hold 32 bytes or 64 hex digits");
    }
    return key;
}

// Makes the folder (and missing parents) readable by the owner only.
void makePrivateFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return;
    makePrivateFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the folder \"" + folder.string() + "\" for the speaker database key: " +
                                 errnoText(errno));
}

// Writes a fresh random key to path unless another process got there first; returns the key in the file.
Key createKey(const std::string& path)
{
    const std::filesystem::path target(path);
    makePrivateFolder(target.parent_path());

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("cannot make a speaker database key: no random numbers");

    std::uint8_t suffix[8];
    RAND_bytes(suffix, sizeof suffix);
    std::string temp = path + ".";
    for (std::uint8_t b : suffix)
        temp += "0123456789abcdef"[b >> 4], temp += "0123456789abcdef"[b & 15];
    temp += ".tmp";

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        wipe(key);
        throw std::runtime_error("cannot write the speaker database key \"" + temp + "\": " + errnoText(errno));
    }
    bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        wipe(key);
        throw std::runtime_error("cannot write the speaker database key \"" + temp + "\": " + errnoText(writeErrno));
    }
    // link() fails when the key exists already: then the other process's key holds.
    const bool published = ::link(temp.c_str(), path.c_str()) == 0;
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (published)
        return key;
    wipe(key);
    if (linkErrno != EEXIST)
        throw std::runtime_error("cannot store the speaker database key \"" + path + "\": " + errnoText(linkErrno));
    return parseKey(readFile(path), path);
}

}  // namespace

void wipe(Key& key)
{
    OPENSSL_cleanse(key.data(), key.size());
}

std::string keyFilePath()
{
    if (const char* configured = std::getenv(keyFileSetting); configured && *configured)
        return configured;
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::filesystem::path(home) / ".config";
    else
        throw std::runtime_error(std::string("no place for the speaker database key: set ") + keyFileSetting +
                                 " or HOME");
    return (base / "lumeko" / "speakerdb.key").string();
}

Key loadKey()
{
    const char* configured = std::getenv(keyFileSetting);
    const std::string path = keyFilePath();
    if (configured && *configured)
        return parseKey(readFile(path), path);  // a configured key file must exist
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw std::runtime_error("speaker database key file \"" + path + "\" cannot be read: " + errnoText(errno));
        return createKey(path);
    }
    return parseKey(readFile(path), path);
}

}  // namespace lumeko::common::speakerdb::detail
