// Reading the scripted audio network: order of reports, defaults, and entries that are left out.
#include "SimScript.h"

#include <gtest/gtest.h>

using namespace lumeko::devices::ulmex::sim;

// Before sorting, the events are B at 50, B gone at 80, A at 10 and C at 0; sorting by time gives
// C, A, B, then B gone. Keys the parser does not read, and a null until_ms, raise no warning.
TEST(SimScript, EventsInTimeOrderWithDefaults)
{
    std::vector<std::string> warnings;
    const Script s = parseScript(R"({"devices": [
        {"fullservicename": "B", "modelname": "WZQ20", "deviceName": "b", "at_ms": 50, "until_ms": 80, "extra": 1},
        {"fullservicename": "A", "at_ms": 10},
        {"fullservicename": "C", "modelname": "RWA5:4", "until_ms": null}
    ], "comment": "unknown keys are ignored"})",
                                 warnings);
    EXPECT_TRUE(warnings.empty());
    ASSERT_EQ(s.devices.size(), 3u);
    EXPECT_EQ(s.devices[1].modelname, "");
    EXPECT_EQ(s.devices[1].deviceName, "");
    EXPECT_EQ(s.devices[2].atMs, 0u);
    EXPECT_FALSE(s.devices[2].untilMs);
    ASSERT_EQ(s.events.size(), 4u);
    const std::vector<std::pair<std::string, bool>> expected{{"C", true}, {"A", true}, {"B", true}, {"B", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.devices[s.events[i].device].fullservicename, expected[i].first) << i;
        EXPECT_EQ(s.events[i].appeared, expected[i].second) << i;
    }
}

// Events at 20 come out as Y appearing, then X and Y leaving in file order, since the sort keeps
// file order among removals.
TEST(SimScript, AppearanceBeforeRemovalAtTheSameTime)
{
    std::vector<std::string> warnings;
    const Script s = parseScript(R"({"devices": [
        {"fullservicename": "X", "at_ms": 5, "until_ms": 20},
        {"fullservicename": "Y", "at_ms": 20, "until_ms": 20}]})",
                                 warnings);
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_TRUE(s.events[1].appeared);   // Y appears at 20 ...
    EXPECT_FALSE(s.events[2].appeared);  // ... before X and Y go
    EXPECT_FALSE(s.events[3].appeared);
    EXPECT_EQ(s.devices[s.events[3].device].fullservicename, "Y");
}

TEST(SimScript, UnusableEntriesAreLeftOutWithAWarning)
{
    struct Case {
        const char* entry;
        std::size_t devices;
    };
    // Each entry triggers exactly one warning. Only the last is kept, and as its until_ms is
    // refused it has a single appearance event, so the event count equals the device count in
    // every case.
    const Case cases[] = {
        {R"(7)", 0},
        {R"({"modelname": "WZQ10"})", 0},
        {R"({"fullservicename": ""})", 0},
        {R"({"fullservicename": 3})", 0},
        {R"({"fullservicename": "A", "modelname": 4})", 0},
        {R"({"fullservicename": "A", "at_ms": -1})", 0},
        {R"({"fullservicename": "A", "at_ms": "soon"})", 0},
        {R"({"fullservicename": "A", "at_ms": 30, "until_ms": 10})", 1},  // stays, no removal
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        // Each entry is wrapped in a devices array of its own, so the warning count belongs to
        // that entry alone.
        const Script s = parseScript(std::string(R"({"devices": [)") + c.entry + "]}", warnings);
        EXPECT_EQ(s.devices.size(), c.devices) << c.entry;
        EXPECT_EQ(warnings.size(), 1u) << c.entry;
        EXPECT_EQ(s.events.size(), c.devices) << c.entry;
    }
}

TEST(SimScript, TextThatIsNoScriptThrows)
{
    std::vector<std::string> warnings;
    // Empty text and "{" fail to parse, "[]" is not an object, and the other two lack a "devices"
    // array.
    for (const char* bad : {"", "{", "[]", R"({"devices": 3})", R"({"device": []})"})
        EXPECT_THROW(parseScript(bad, warnings), std::runtime_error) << bad;
}
