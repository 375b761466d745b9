// AES70 strings count Unicode characters, not bytes, so the length is worked out from the UTF-8 form.
#include "oca/OcaString.h"

#include <optional>
#include <stdexcept>

namespace oca {
namespace {

// Number of characters of a UTF-8 text; empty when the text is not well-formed UTF-8.
std::optional<std::size_t> countCharacters(const std::uint8_t* p, std::size_t n)
{
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + len > n)
            return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += len;
        ++count;
    }
    return count;
}

// Byte length of the first `chars` characters; empty when the bytes run out or are malformed.
std::optional<std::size_t> byteLength(const std::uint8_t* p, std::size_t n, std::size_t chars)
{
    std::size_t i = 0;
    for (std::size_t c = 0; c < chars; ++c) {
        if (i >= n)
            return std::nullopt;
        const std::uint8_t b = p[i];
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n)
            return std::nullopt;
        i += len;
    }
    if (!countCharacters(p, i))
        return std::nullopt;
    return i;
}

}  // namespace

OcaString::OcaString(std::string utf8) : value_(std::move(utf8))
{
    const auto chars = countCharacters(reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size());
    if (!chars)
        throw std::invalid_argument("OcaString: text is not valid UTF-8");
    if (*chars > 0xFFFF)
        throw std::invalid_argument("OcaString: more than 65535 characters");
}

std::size_t OcaString::length() const
{
    return *countCharacters(reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size());
}

void OcaString::marshal(std::vector<std::uint8_t>& out) const
{
    const std::size_t chars = length();
    out.push_back(static_cast<std::uint8_t>(chars >> 8));
    out.push_back(static_cast<std::uint8_t>(chars));
    out.insert(out.end(), value_.begin(), value_.end());
}

bool OcaString::unmarshal(const std::uint8_t*& data, std::size_t& size)
{
    if (size < 2)
        return false;
    const std::size_t chars = (std::size_t{data[0]} << 8) | data[1];
    const auto bytes = byteLength(data + 2, size - 2, chars);
    if (!bytes)
        return false;
    value_.assign(reinterpret_cast<const char*>(data + 2), *bytes);
    data += 2 + *bytes;
    size -= 2 + *bytes;
    return true;
}

std::size_t OcaString::getSize() const
{
    return 2 + value_.size();
}

}  // namespace oca
