// AES70 list: a 16-bit item count followed by the items' wire forms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "oca/IOcaMarshal.h"

namespace oca {

// T is an unsigned integer type (wire form: big-endian) or an IOcaMarshal type.
template <typename T>
class OcaList : public IOcaMarshal {
public:
    // The count travels as a 16-bit field, so 65535 is the most items a list can hold. The
    // constructors and push_back enforce this through checkSize, and unmarshal cannot exceed it
    // because it reads the count as 16 bits.
    static constexpr std::size_t maxItems = 0xFFFF;

    OcaList() = default;
    // Both constructors throw std::length_error when given more than maxItems items.
    OcaList(std::initializer_list<T> items) : items_(items) { checkSize(items_.size()); }
    explicit OcaList(std::vector<T> items) : items_(std::move(items)) { checkSize(items_.size()); }

    const std::vector<T>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void push_back(const T& item)
    {
        // The size is checked before the push, so a refused item leaves the list as it was.
        checkSize(items_.size() + 1);
        items_.push_back(item);
    }
    void clear() { items_.clear(); }
    const T& operator[](std::size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    // Writes the count as two big-endian bytes, then each item in order; for {1, 2, 0xFF} of
    // uint8_t that is 00 03 01 02 FF.
    void marshal(std::vector<std::uint8_t>& out) const override
    {
        // The cast cannot lose bits because items_ never holds more than maxItems.
        putUnsigned(out, static_cast<std::uint16_t>(items_.size()));
        for (const T& item : items_) {
            // if constexpr compiles only the matching branch, so an integer T never needs marshal
            // and an IOcaMarshal T never reaches putUnsigned's static_assert.
            if constexpr (std::is_base_of_v<IOcaMarshal, T>)
                item.marshal(out);
            else
                putUnsigned(out, item);
        }
    }

    bool unmarshal(const std::uint8_t*& data, std::size_t& size) override
    {
        // Reading goes through copies of the cursor and into a scratch vector. data, size and
        // items_ change only after every item has been read, so a failure midway leaves all three
        // untouched.
        const std::uint8_t* p = data;
        std::size_t left = size;
        std::uint16_t count = 0;
        if (!getUnsigned(p, left, count))
            return false;
        std::vector<T> read;
        read.reserve(count);
        for (std::uint16_t i = 0; i < count; ++i) {
            // T must be default-constructible; an IOcaMarshal item fills itself through its own
            // unmarshal.
            T item{};
            bool ok;
            if constexpr (std::is_base_of_v<IOcaMarshal, T>)
                ok = item.unmarshal(p, left);
            else
                ok = getUnsigned(p, left, item);
            if (!ok)
                return false;
            read.push_back(std::move(item));
        }
        items_ = std::move(read);
        data = p;
        size = left;
        return true;
    }

    std::size_t getSize() const override
    {
        // Two bytes for the count plus each item's size; OcaList<uint16_t>{0x1234} gives 2 + 2 =
        // 4.
        std::size_t n = 2;
        for (const T& item : items_) {
            if constexpr (std::is_base_of_v<IOcaMarshal, T>)
                n += item.getSize();
            else
                n += sizeof(T);
        }
        return n;
    }

    // Compares only the items, element by element, with T's own ==.
    friend bool operator==(const OcaList& a, const OcaList& b) { return a.items_ == b.items_; }

private:
    static void checkSize(std::size_t n)
    {
        if (n > maxItems)
            throw std::length_error("OcaList: more than 65535 items");
    }
    template <typename U>
    static void putUnsigned(std::vector<std::uint8_t>& out, U v)
    {
        static_assert(std::is_unsigned_v<U>, "OcaList items are unsigned integers or IOcaMarshal types");
        // Emits the most significant byte first: for uint16_t 0x1234 the shifts are 8 then 0,
        // giving 0x12 then 0x34.
        for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    template <typename U>
    static bool getUnsigned(const std::uint8_t*& p, std::size_t& left, U& v)
    {
        // With too few bytes it returns false before p and left move.
        if (left < sizeof(U))
            return false;
        // A 64-bit accumulator holds any unsigned type up to eight bytes; the cast then keeps the
        // low sizeof(U) bytes.
        std::uint64_t r = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i)
            r = (r << 8) | p[i];
        v = static_cast<U>(r);
        p += sizeof(U);
        left -= sizeof(U);
        return true;
    }

    std::vector<T> items_;
};

}  // namespace oca
