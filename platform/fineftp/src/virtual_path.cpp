// Confines every FTP path to the account's folder: lexical clean-up first, then canonical paths
// (which resolve symbolic links) checked against the canonical root.
#include "virtual_path.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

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

bool isInside(const fs::path& root, const fs::path& path) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

std::optional<LocalPath> resolveLocal(const std::string& root, const std::string& virt, Follow follow) {
    std::error_code ec;
    LocalPath out;
    out.root = fs::canonical(fs::path(root), ec);
    if (ec || !fs::is_directory(out.root, ec))
        return std::nullopt;
    if (virt == "/") {
        out.path = out.root;
        out.exists = true;
        return out;
    }
    const fs::path full = out.root / fs::path(virt.substr(1));
    const fs::path parent = fs::canonical(full.parent_path(), ec);
    if (ec || !isInside(out.root, parent))
        return std::nullopt;
    out.path = parent / full.filename();
    const fs::file_status st = fs::symlink_status(out.path, ec);
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
        out.exists = false;
        return out;
    }
    out.exists = true;
    if (follow == Follow::No || st.type() != fs::file_type::symlink)
        return out;
    const fs::path target = fs::canonical(out.path, ec);
    if (ec || !isInside(out.root, target))
        return std::nullopt;
    out.path = target;
    return out;
}

}  // namespace fineftp::detail
