// FTP paths: joining an argument to the current folder.
#pragma once

#include <string>

namespace fineftp::detail {

// The absolute, normalised FTP path ("/" is the account's root) that arg names when the current
// folder is cwd. ".." never climbs above the root.
std::string joinVirtual(const std::string& cwd, const std::string& arg);

}  // namespace fineftp::detail
