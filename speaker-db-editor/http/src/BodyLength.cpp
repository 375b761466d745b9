// Looking at the raw header fields of a head whose Content-Length the parser refused.
#include "BodyLength.h"

#include <cctype>
#include <cstddef>

namespace lumeko::services {

namespace {
bool sameName(std::string_view name, std::string_view known) {
    if (name.size() != known.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != known[i]) return false;
    return true;
}

std::string_view trimmed(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value;
}
}  // namespace

bool announcesLengthBeyondReach(std::string_view head) {
    const auto end = head.find("\r\n\r\n");
    if (end != std::string_view::npos) head = head.substr(0, end + 2);
    std::size_t lengths = 0;
    std::string_view length;
    bool lastWasLength = false;
    while (!head.empty()) {
        auto eol = head.find("\r\n");
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == head.size() ? eol : eol + 2);
        // The request line has no colon right after a name; a folded line goes with the
        // field before it and makes its value something other than digits.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (lastWasLength) return false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        if (sameName(name, "transfer-encoding")) return false;
        lastWasLength = sameName(name, "content-length");
        if (lastWasLength) {
            ++lengths;
            length = trimmed(line.substr(colon + 1));
        }
    }
    if (lengths != 1 || length.empty()) return false;
    bool nonZero = false;
    for (const char c : length) {
        if (c < '0' || c > '9') return false;
        nonZero = nonZero || c != '0';
    }
    return nonZero;
}

}  // namespace lumeko::services
