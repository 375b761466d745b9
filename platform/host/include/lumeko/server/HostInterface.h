// The framework's host interface: file-system, zip and checksum helpers as
// static functions, and the directory record handed to entity contexts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumeko::server {

// A directory and a flag that tells whether its holder may write into it.
class FileContainer {
public:
    FileContainer() = default;
    FileContainer(std::string directory, bool writable) : directory_(std::move(directory)), writable_(writable) {}

    const std::string& directory() const { return directory_; }
    bool writable() const { return writable_; }

private:
    std::string directory_;
    bool writable_ = false;
};

class HostInterface {
public:
    // Sets the process locale to the environment's, falling back to "C".
    static void initLocale();
    // Creates a new, empty directory under the system's temporary folder; its path, without a trailing separator.
    static std::string createTemporaryDirectory();
    // Creates the directory and any missing parent; throws std::filesystem::filesystem_error on failure.
    static void mkdir_p(const std::string& path);
    static bool isDirectory(const std::string& path);
    static bool exists(const std::string& path);
    // Deletes a file, or a directory with everything below it; a missing path is no error.
    static void remove(const std::string& path);
    // The entries of a directory, sorted by name: full paths when fullPath, else bare names.
    static std::vector<std::string> ls(const std::string& directory, bool fullPath);
    // Packs the contents of directory into zipFile (replacing it), entries sorted by path and all
    // stamped with julianDay, so the same contents give the same bytes. Subdirectories only when
    // recursive. Throws std::runtime_error on failure.
    static void zip(const std::string& directory, const std::string& zipFile, bool recursive, double julianDay);
    // Unpacks zipFile into directory (created when missing); refuses entries that would leave it.
    static void unzip(const std::string& zipFile, const std::string& directory);
    // The MD5 digest of a file as 32 lower-case hex digits; throws std::runtime_error when unreadable.
    static std::string checkSumFile(const std::string& path);
    // Replace the file's contents; throw std::runtime_error with the system's reason on failure.
    // The file is written whole beside and renamed over the old one, so a failure (a full disk,
    // the file-size limit, a folder that takes no new file) leaves the old file as it was, or no
    // file. Through a symbolic link the file it names is replaced and the link kept; a name that
    // shares its file with another (a hard link) gets a new file of its own, the other name keeps
    // the old contents. The new file has the old one's permissions (set-id bits aside) and, where
    // this process may give them, its owner and group; where the group cannot be given, no other
    // group gets the old group's permissions. A device or a FIFO is written to in place (at its
    // reader's pace); what cannot be opened for writing is left alone.
    static void writeAll(const std::string& path, const std::string& text);
    static void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes);
    // The whole file; throw std::runtime_error when it cannot be read.
    static std::vector<std::uint8_t> readAll(const std::string& path);
    static std::string readAllAsString(const std::string& path);
};

}  // namespace lumeko::server
