// An account's folder, held open by a descriptor, and the entries below it opened through that
// descriptor so that no path component can be swapped for a link between a check and the open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "file_handle.h"

namespace fineftp::detail {

class LocalFolder {
public:
    // The folder named by root (UTF-8), links in root itself resolved; nothing when it is missing or
    // not a folder.
    static std::optional<LocalFolder> open(const std::string& root);

    // Opens the entry an absolute, normalised FTP path names ("/" is the folder itself) with flags
    // (O_CLOEXEC added, and O_NOCTTY unless O_PATH). Symbolic links are followed only while they stay
    // inside the folder. On failure the handle is invalid and error holds the reason: EXDEV for a path
    // that leads out of the folder, ELOOP for too many links, else what the system reported.
    FileHandle openEntry(const std::string& virt, int flags, int& error) const;

    int descriptor() const { return fd_.get(); }

private:
    FileHandle walk(std::vector<std::string> todo, int flags, int& error) const;

    FileHandle fd_;
    std::vector<std::string> parts_;  // the folder's canonical path, one component each
};

// Splits a path at "/" into its components, leaving out empty ones and ".".
std::vector<std::string> pathComponents(const std::string& path);

// Test hook: false makes every open take the component-by-component way that kernels without
// openat2 use.
void setUseOpenat2(bool use);

}  // namespace fineftp::detail
