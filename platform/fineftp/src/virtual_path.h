// FTP paths: joining an argument to the current folder, and mapping the result into the account's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fineftp::detail {

// The absolute, normalised FTP path ("/" is the account's root) that arg names when the current
// folder is cwd. ".." never climbs above the root.
std::string joinVirtual(const std::string& cwd, const std::string& arg);

// Whether path lies in root or below it (both canonical).
bool isInside(const std::filesystem::path& root, const std::filesystem::path& path);

enum class Follow { Yes, No };

struct LocalPath {
    std::filesystem::path root;  // the account's folder, canonical
    std::filesystem::path path;  // canonical parent; the entry itself resolved when followed
    bool exists = false;
};

// The local file for an FTP path, or nothing when the root or the parent folder is missing or when a
// symbolic link leads out of the root. Follow::No leaves a final symbolic link unresolved (for
// deleting or renaming the link itself); Follow::Yes refuses a dangling final link.
std::optional<LocalPath> resolveLocal(const std::string& root, const std::string& virt, Follow follow);

}  // namespace fineftp::detail
