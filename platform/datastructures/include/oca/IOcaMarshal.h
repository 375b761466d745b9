// Base of the AES70 data types that travel on the wire (big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oca {

class IOcaMarshal {
public:
    virtual ~IOcaMarshal() = default;
    // Appends the wire form to out.
    virtual void marshal(std::vector<std::uint8_t>& out) const = 0;
    // Reads the wire form from data, advancing data and shrinking size; false (value unchanged)
    // when the bytes are too few or malformed.
    virtual bool unmarshal(const std::uint8_t*& data, std::size_t& size) = 0;
    // Number of bytes marshal appends.
    virtual std::size_t getSize() const = 0;

protected:
    IOcaMarshal() = default;
    IOcaMarshal(const IOcaMarshal&) = default;
    IOcaMarshal& operator=(const IOcaMarshal&) = default;
};

}  // namespace oca
