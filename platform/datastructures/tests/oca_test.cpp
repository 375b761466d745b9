// Wire forms of the AES70 list and string, and refusal of malformed bytes.
#include "oca/OcaList.h"
#include "oca/OcaString.h"

#include <gtest/gtest.h>

using oca::OcaList;
using oca::OcaString;
using Bytes = std::vector<std::uint8_t>;

// Round trip of a byte list: checks the wire form, that getSize matches it, and that unmarshal
// consumes every byte.
TEST(OcaList, ByteListWireFormRoundTrips)
{
    const OcaList<std::uint8_t> list{1, 2, 0xFF};
    Bytes out;
    list.marshal(out);
    EXPECT_EQ(out, (Bytes{0x00, 0x03, 0x01, 0x02, 0xFF}));
    EXPECT_EQ(list.getSize(), out.size());

    OcaList<std::uint8_t> back;
    const std::uint8_t* p = out.data();
    std::size_t n = out.size();
    ASSERT_TRUE(back.unmarshal(p, n));
    EXPECT_EQ(back, list);
    // After a full read the cursor sits at the end and no bytes are left.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p, out.data() + out.size());
}

TEST(OcaList, WiderItemsAreBigEndian)
{
    const OcaList<std::uint16_t> list{0x1234};
    Bytes out;
    list.marshal(out);
    EXPECT_EQ(out, (Bytes{0x00, 0x01, 0x12, 0x34}));
}

TEST(OcaList, EmptyList)
{
    const OcaList<std::uint8_t> list;
    Bytes out;
    list.marshal(out);
    EXPECT_EQ(out, (Bytes{0x00, 0x00}));
}

TEST(OcaList, TruncatedBytesAreRefusedAndLeaveTheListAlone)
{
    // Three truncations: no count, half a count, and a count of two followed by only one item.
    for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x02, 0x07}}) {
        OcaList<std::uint8_t> list{9};
        const std::uint8_t* p = bad.data();
        std::size_t n = bad.size();
        EXPECT_FALSE(list.unmarshal(p, n));
        // A refused read must leave the old contents, the cursor and the size exactly as they
        // were.
        EXPECT_EQ(list, (OcaList<std::uint8_t>{9}));
        EXPECT_EQ(n, bad.size());
        EXPECT_EQ(p, bad.data());
    }
}

TEST(OcaList, TooManyItemsIsAnError)
{
    // 70000 items exceed the 65535 that the 16-bit count can express.
    EXPECT_THROW(OcaList<std::uint8_t>(std::vector<std::uint8_t>(70000)), std::length_error);
}

TEST(OcaList, ListOfStrings)
{
    // Each string carries its own character count, so the second string's five bytes are counted
    // as 3 characters.
    const OcaList<OcaString> list{OcaString("a"), OcaString("\xC3\xA9t\xC3\xA9")};
    Bytes out;
    list.marshal(out);
    EXPECT_EQ(out, (Bytes{0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x03, 0xC3, 0xA9, 't', 0xC3, 0xA9}));
    OcaList<OcaString> back;
    const std::uint8_t* p = out.data();
    std::size_t n = out.size();
    ASSERT_TRUE(back.unmarshal(p, n));
    EXPECT_EQ(back, list);
}

TEST(OcaString, CountsCharactersNotBytes)
{
    // The first three bytes form one character, so the count is 2, while getSize, which counts
    // bytes, gives 2 + 4 = 6.
    const OcaString s("\xE2\x82\xAC" "1");  // euro sign and a digit
    EXPECT_EQ(s.length(), 2u);
    EXPECT_EQ(s.getSize(), 6u);
    Bytes out;
    s.marshal(out);
    EXPECT_EQ(out, (Bytes{0x00, 0x02, 0xE2, 0x82, 0xAC, '1'}));
}

TEST(OcaString, MalformedTextIsRefused)
{
    // A lead byte without its continuation, an overlong form and a surrogate are all refused at
    // construction.
    EXPECT_THROW(OcaString("\xC3"), std::invalid_argument);
    EXPECT_THROW(OcaString("\xC0\xAF"), std::invalid_argument);  // overlong "/"
    EXPECT_THROW(OcaString("\xED\xA0\x80"), std::invalid_argument);  // surrogate
    // Wire refusals: too few characters for the count, a character cut short, and a byte that
    // starts no character. Each one must leave the old value in place.
    for (const Bytes& bad : {Bytes{0x00, 0x02, 'a'}, Bytes{0x00, 0x01, 0xE2, 0x82}, Bytes{0x00, 0x01, 0xFF}}) {
        OcaString s("keep");
        const std::uint8_t* p = bad.data();
        std::size_t n = bad.size();
        EXPECT_FALSE(s.unmarshal(p, n));
        EXPECT_EQ(s.value(), "keep");
    }
}
