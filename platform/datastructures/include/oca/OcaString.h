// AES70 string: a 16-bit count of Unicode characters followed by their UTF-8 bytes.
#pragma once

#include <string>

#include "oca/IOcaMarshal.h"

namespace oca {

class OcaString : public IOcaMarshal {
public:
    OcaString() = default;
    OcaString(std::string utf8);  // throws std::invalid_argument for invalid UTF-8 or more than 65535 characters

    const std::string& value() const { return value_; }
    // Number of Unicode characters (what the wire form counts).
    std::size_t length() const;

    void marshal(std::vector<std::uint8_t>& out) const override;
    bool unmarshal(const std::uint8_t*& data, std::size_t& size) override;
    std::size_t getSize() const override;

    friend bool operator==(const OcaString& a, const OcaString& b) { return a.value_ == b.value_; }

private:
    std::string value_;
};

}  // namespace oca
