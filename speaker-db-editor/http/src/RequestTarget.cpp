// Decoding the request target and confining the file it names to the document root.
#include "RequestTarget.h"

#include <algorithm>

namespace lumeko::services {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> decodeTarget(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        const int high = hexValue(path[i + 1]), low = hexValue(path[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string escapeHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::filesystem::path confineToRoot(const std::string& root, const std::string& path, std::error_code& ec) {
    namespace fs = std::filesystem;
    const auto missing = [&ec] {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return fs::path();
    };
    if (root.empty()) return missing();  // no root, nothing to serve
    const fs::path base = fs::canonical(root, ec);
    if (ec) return {};
    const fs::path file = fs::canonical(path, ec);
    if (ec) return {};
    const auto [inBase, inFile] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (inBase != base.end() || inFile == file.end()) return missing();
    // Only regular files: a directory has no body to send, a FIFO or device would never end.
    if (!fs::is_regular_file(file, ec)) return ec ? fs::path() : missing();
    return file;
}

}  // namespace lumeko::services
