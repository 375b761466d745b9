// The portability helpers behave as fopen, strerror and sscanf.
#include "lumeko/common/common.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// /proc/self/status exists for every process on Linux, so the first open must succeed. errno is
// cleared so the ENOENT check can only come from the failing call.
TEST(CommonHelpers, FopenOpensAndFailsLikeFopen) {
    std::FILE* f = lumeko_fopen("/proc/self/status", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    errno = 0;
    EXPECT_EQ(lumeko_fopen("/nonexistent/dir/file", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(CommonHelpers, StrerrorGivesTheLibraryTextAndTruncates) {
    char buf[128];
    EXPECT_EQ(lumeko_strerror(buf, sizeof buf, ENOENT), buf);
    EXPECT_STREQ(buf, std::strerror(ENOENT));
    // Five bytes hold four characters plus the terminator, so the text is cut to its first four
    // characters.
    char small[5];
    lumeko_strerror(small, sizeof small, ENOENT);
    EXPECT_EQ(std::string(small), std::string(std::strerror(ENOENT)).substr(0, 4));
}

TEST(CommonHelpers, SscanfReadsTargets) {
    int a = 0;
    unsigned b = 0;
    char word[16] = {};
    // %15s leaves room for the terminator in the 16-byte buffer, and 3 means all three targets
    // were assigned.
    EXPECT_EQ(lumeko_sscanf("12 0x1f abc", "%d %x %15s", &a, &b, word), 3);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 0x1fu);
    EXPECT_STREQ(word, "abc");
    // "x" fails the first conversion, so 0. Empty input ends before any conversion, so EOF.
    EXPECT_EQ(lumeko_sscanf("x", "%d", &a), 0);
    EXPECT_EQ(lumeko_sscanf("", "%d", &a), EOF);
}
