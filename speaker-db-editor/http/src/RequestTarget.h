// From a request target to a file inside the document root.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "OpenBeneath.h"

namespace lumeko::services {

// The target without its query string, percent-decoded; nullopt for a bad escape.
std::optional<std::string> decodeTarget(const std::string& target);

// The text with the characters that mean something in HTML written as references.
std::string escapeHtml(const std::string& text);

// The regular file that `target` (decoded) names inside `root`, links followed while
// they stay inside, opened for reading so that nothing can be swapped between the
// checks and the open. Anything else (outside the root, a directory, a device, a FIFO,
// a socket, an empty root) is never opened and reports a missing file in `ec`; the
// system's own errors pass through.
Descriptor openInsideRoot(const std::string& root, const std::string& target, std::error_code& ec);

}  // namespace lumeko::services
