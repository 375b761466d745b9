// Folder listings for LIST (ls -l lines) and NLST (names), and the MDTM time text.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace fineftp::detail {

// One "ls -l" line (with CRLF) for an entry; times in UTC, the year shown for entries older than
// about six months or in the future.
std::string listLine(const struct ::stat& st, const std::string& name, bool symlink, std::time_t now);

// The listing of a folder (entries sorted by name) or of a single file. Symbolic links leading
// inside root are shown as what they point at, others as bare links.
std::string listEntries(const std::filesystem::path& root, const std::filesystem::path& path, bool names_only);

// "YYYYMMDDHHMMSS" in UTC.
std::string mdtmTime(std::time_t t);

}  // namespace fineftp::detail
