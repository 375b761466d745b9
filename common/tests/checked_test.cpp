/*
 * Tests the lumeko::checked helpers by the texts of the exceptions they throw. at_key and at_index
 * hand back the element for a key or index that exists, and throw for one that does not. stoi
 * returns the parsed value, sets the number of characters it used, and fails with one of two
 * texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "lumeko/checked.h"

namespace {

// Gives the what() text of any std::exception that f throws, or "no exception" when f returns
// normally, so a call that fails to throw shows up as a readable mismatch.
template <class F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(Checked, MapAndVectorTexts) {
    std::map<std::string, int> m{{"a", 1}};
    EXPECT_EQ(lumeko::checked::at_key(m, "a"), 1);
    EXPECT_EQ(what_of([&] { lumeko::checked::at_key(m, "b"); }), "invalid map<K, T> key");
    std::vector<int> v{1, 2};
    // at_index returns a writable reference, so this assignment changes v itself.
    lumeko::checked::at_index(v, 1) = 5;
    EXPECT_EQ(v[1], 5);
    EXPECT_EQ(what_of([&] { lumeko::checked::at_index(v, 2); }), "invalid vector subscript");
    // Index 2 is one past the end of a two-element vector, and it must also throw as
    // std::out_of_range.
    EXPECT_THROW(lumeko::checked::at_index(v, 2), std::out_of_range);
}

TEST(Checked, StoiCases) {
    struct Case { const char* text; int value; std::size_t pos; const char* error; };
    // "  -7x" skips the leading blanks and stops at 'x', so pos is 4. "0x10" is read in base ten
    // and stops after the 0, so pos is 1. "2147483647" still parses.
    const Case cases[] = {
        {"42", 42, 2, nullptr},   {"  -7x", -7, 4, nullptr},     {"0x10", 0, 1, nullptr},
        {"", 0, 0, "invalid stoi argument"},  {"abc", 0, 0, "invalid stoi argument"},
        {"99999999999", 0, 0, "stoi argument out of range"},
        {"-2147483649", 0, 0, "stoi argument out of range"}, {"2147483647", 2147483647, 10, nullptr},
    };
    for (const auto& c : cases) {
        if (c.error) {
            // Failing cases check only the text and never read pos.
            EXPECT_EQ(what_of([&] { lumeko::checked::stoi(c.text); }), c.error) << c.text;
        } else {
            std::size_t pos = 0;
            EXPECT_EQ(lumeko::checked::stoi(c.text, &pos), c.value) << c.text;
            EXPECT_EQ(pos, c.pos) << c.text;
        }
    }
}
