// From a request target to a file inside the document root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace lumeko::services {

// The target without its query string, percent-decoded; nullopt for a bad escape.
std::optional<std::string> decodeTarget(const std::string& target);

// The text with the characters that mean something in HTML written as references.
std::string escapeHtml(const std::string& text);

// The file that `path` names once every link is followed, when that is a regular file
// inside `root`. Anything else (outside the root, a directory, a device, an empty
// root) reports a missing file in `ec`; the system's own errors pass through.
std::filesystem::path confineToRoot(const std::string& root, const std::string& path, std::error_code& ec);

}  // namespace lumeko::services
