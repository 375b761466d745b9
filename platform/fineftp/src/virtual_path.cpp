// FTP paths cleaned up lexically: "." and empty segments dropped, ".." stopping at the root. What
// they name on disk is opened through the account's folder (local_folder.cpp).
#include "virtual_path.h"

#include <vector>

namespace fineftp::detail {

namespace {

void appendSegments(std::vector<std::string>& parts, const std::string& text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string seg = text.substr(pos, end - pos);
        if (seg == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(std::move(seg));
        }
        pos = end + 1;
    }
}

}  // namespace

std::string joinVirtual(const std::string& cwd, const std::string& arg) {
    std::vector<std::string> parts;
    if (arg.empty() || arg.front() != '/')
        appendSegments(parts, cwd);
    appendSegments(parts, arg);
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace fineftp::detail
