// Decoding the request target and opening the file it names inside the document root.
#include "RequestTarget.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

Descriptor openInsideRoot(const std::string& root, const std::string& target, std::error_code& ec) {
    const auto missing = [&ec] {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return Descriptor();
    };
    const auto systemError = [&ec](int error) {
        ec = std::error_code(error, std::system_category());
        return Descriptor();
    };
    if (root.empty()) return missing();  // no root, nothing to serve
    const std::filesystem::path base = std::filesystem::canonical(root, ec);
    if (ec) return {};
    const Descriptor folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return systemError(errno);
    // Found without opening it: opening a device can have effects, a FIFO can block and a
    // socket cannot be opened at all. Only a regular file is opened, through the descriptor
    // already found, so it is the very file that was looked at.
    int error = 0;
    const Descriptor found = openBeneath(folder.get(), pathComponents(base.string()), target, O_PATH, error);
    if (!found.valid()) return error == EXDEV ? missing() : systemError(error);
    struct ::stat looked {};
    if (::fstat(found.get(), &looked) != 0) return systemError(errno);
    // A directory has no body to send; anything else that is not a regular file is not served.
    if (!S_ISREG(looked.st_mode)) return missing();
    const std::string reopen = "/proc/self/fd/" + std::to_string(found.get());
    Descriptor file(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        if (errno != ENOENT) return systemError(errno);
        // No /proc: open by name again, not waiting on whatever may have taken the name since.
        file = openBeneath(folder.get(), pathComponents(base.string()), target, O_RDONLY | O_NONBLOCK, error);
        if (!file.valid()) return error == EXDEV ? missing() : systemError(error);
    }
    struct ::stat status {};
    if (::fstat(file.get(), &status) != 0) return systemError(errno);
    if (!S_ISREG(status.st_mode) || status.st_dev != looked.st_dev || status.st_ino != looked.st_ino)
        return missing();
    return file;
}

}  // namespace lumeko::services
