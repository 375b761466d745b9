// The call log's line form.
#include "CallLog.h"

#include <gtest/gtest.h>

using lumeko::devices::detail::CallLog;
using nlohmann::json;

TEST(CallLogFormat, BlankAfterCommaAndColon)
{
    // Nested arrays get a blank after each comma. Commas and colons inside a string stay
    // unchanged, since strings go through dump.
    EXPECT_EQ(CallLog::format(json::array({0, json::array({false, true})})), "[0, [false, true]]");
    EXPECT_EQ(CallLog::format(json::array()), "[]");
    EXPECT_EQ(CallLog::format(json{{"a", 1}, {"b", "x, y: z"}}), R"({"a": 1, "b": "x, y: z"})");
    EXPECT_EQ(CallLog::format(json("quote \" and \\")), R"("quote \" and \\")");
}

TEST(CallLogFormat, InvalidUtf8IsReplacedNotThrown)
{
    // 0xFF is not valid UTF-8. dump's replace handler substitutes it instead of throwing.
    EXPECT_NO_THROW(CallLog::format(json(std::string("bad \xFF byte"))));
}
