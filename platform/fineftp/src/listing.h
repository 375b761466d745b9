// Folder listings for LIST (ls -l lines) and NLST (names), and the MDTM time text.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "local_folder.h"

namespace fineftp::detail {

// One "ls -l" line (with CRLF) for an entry; times in UTC, the year shown for entries older than
// about six months or in the future.
std::string listLine(const struct ::stat& st, const std::string& name, bool symlink, std::time_t now);

// The listing of the folder (entries sorted by name) or the single file that an FTP path names in
// the account's folder; nothing when it cannot be opened. Symbolic links leading inside the folder
// are shown as what they point at, others as bare links.
std::optional<std::string> listEntries(const LocalFolder& folder, const std::string& virt, bool names_only);

// "YYYYMMDDHHMMSS" in UTC.
std::string mdtmTime(std::time_t t);

}  // namespace fineftp::detail
