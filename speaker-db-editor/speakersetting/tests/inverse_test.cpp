// Rebuilding the model from a device setting: the inverse tables and the delay scaling.
#include "lumeko/services/SpeakerSettingConversion.h"

#include "Samples.h"
#include "SettingCompare.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace lumeko::services;
using lumeko::common::SpeakerSetting;

TEST(FromDeviceSetting, RoundTripGivesTheSameDeviceSetting)
{
    // What the model can express survives converting back and forth.
    auto document = samples::full();
    // Four combinations of delay unit and low-pass bypass, each sent through the round trip.
    for (const char* unit : {"SECONDS", "METERS"}) {
        for (const bool bypassLo : {false, true}) {
            document["delay"]["unit"] = unit;
            document["xoverFilters"]["bypassLoPass"] = bypassLo;
            const auto setting = toDeviceSetting(readSpeakerSettingModel(document));
            // Settings are compared rather than models, because going from setting to model loses
            // information, as the next test shows.
            samples::expectSameSetting(toDeviceSetting(fromDeviceSetting(setting)), setting);
        }
    }
}

TEST(FromDeviceSetting, WhatTheModelCannotExpress)
{
    // A crossover side that filters "thru" reads back as bypassed, so its frequency is not sent
    // again; a delay in milliseconds comes back in seconds.
    SpeakerSetting setting;
    // A thru slope with frequency 90 becomes a bypassed side that keeps 90 in the model, yet
    // converts back to 20. A delay of unit 1 and value 2 becomes 0.002 seconds, which returns as
    // unit 2 with value 0.002.
    setting.hiPass = {lumeko::common::XO_SLOPE_THRU, 90.0};
    setting.delay = {false, 2.0f, 1};
    const auto model = fromDeviceSetting(setting);
    EXPECT_TRUE(model.xoverFilters->bypassHiPass);
    EXPECT_EQ(model.xoverFilters->frequencyHiPass, 90.0);
    const auto again = toDeviceSetting(model);
    EXPECT_EQ(again.hiPass.frequency, 20.0);
    EXPECT_EQ(again.delay.unit, 2);
    EXPECT_EQ(again.delay.value, 0.002f);
}

TEST(FromDeviceSetting, DefaultSetting)
{
    // A default setting gives shortName "linear", an empty id and no firFilter, because it has no
    // FIR entries.
    const auto m = fromDeviceSetting(SpeakerSetting{});
    EXPECT_EQ(m.shortName, "linear");
    EXPECT_EQ(m.polarity, Polarity::NON_INVERTING);
    ASSERT_TRUE(m.delay);
    EXPECT_TRUE(m.delay->bypass);
    EXPECT_EQ(m.delay->unit, DelayUnit::SECONDS);
    EXPECT_EQ(m.delay->value, 0.0);
    EXPECT_FALSE(m.firFilter);
    ASSERT_TRUE(m.xoverFilters);
    EXPECT_TRUE(m.xoverFilters->bypassHiPass);
    EXPECT_EQ(m.xoverFilters->slopeHiPass, XoverSlope::XO_SLOPE_THRU);
    EXPECT_EQ(m.xoverFilters->frequencyLoPass, 20000.0);
    EXPECT_EQ(m.trim, 0.0);
    EXPECT_EQ(m.peakLimiter->threshold, 40.0);
    EXPECT_EQ(m.speakerProtection->tmax, 552.0);
    EXPECT_TRUE(m.id.empty());
}

TEST(FromDeviceSetting, DelayIsScaledIntoSecondsOrMetres)
{
    struct Case {
        std::int32_t unit;
        float value;
        DelayUnit modelUnit;
        double expected;
    };
    // Worked examples: unit 0 with 1500 gives 1500 / 1000000 = 0.0015 seconds. Unit 3 with 96
    // gives 96 / 48000 = 0.002 seconds. Unit 4 with 10 gives 10 × 0.3048 = 3.048 metres. Units 0
    // to 3 map to SECONDS and 4 to 7 to METERS.
    const Case cases[] = {
        {0, 1500.0f, DelayUnit::SECONDS, 1500.0 / 1000000.0},
        {1, 1.5f, DelayUnit::SECONDS, 1.5 / 1000.0},
        {2, 0.25f, DelayUnit::SECONDS, 0.25},
        {3, 96.0f, DelayUnit::SECONDS, 96.0 / 48000.0},
        {4, 10.0f, DelayUnit::METERS, 10.0 * 0.3048},
        {5, 12.0f, DelayUnit::METERS, 12.0 * 0.0254},
        {6, 150.0f, DelayUnit::METERS, 150.0 * 0.01},
        {7, 2.5f, DelayUnit::METERS, 2.5},
    };
    for (const auto& c : cases) {
        SpeakerSetting setting;
        setting.delay = {false, c.value, c.unit};
        const auto m = fromDeviceSetting(setting);
        EXPECT_FALSE(m.delay->bypass);
        EXPECT_EQ(m.delay->unit, c.modelUnit) << c.unit;
        // The float value times a factor need not match exactly, so the check allows a few units
        // of last-place difference.
        EXPECT_DOUBLE_EQ(m.delay->value, c.expected) << c.unit;
    }
    // Units outside 0 to 7 are refused with "Not supported unit".
    for (std::int32_t bad : {-1, 8, 1000}) {
        SpeakerSetting setting;
        setting.delay.unit = bad;
        try {
            (void)fromDeviceSetting(setting);
            ADD_FAILURE() << "unit " << bad << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not supported unit");
        }
    }
}

TEST(FromDeviceSetting, CodesWithoutModelValue)
{
    struct Case {
        const char* text;
        void (*spoil)(SpeakerSetting&);
    };
    // Each lambda uses the comma operator to push a default entry and then set a code with no
    // model value. FIR type 18, one past FIR_USER's 17, is refused on this path.
    const Case cases[] = {
        {"Unknown EqType", [](SpeakerSetting& s) { s.eqs.push_back({}), s.eqs.back().type = 6; }},
        {"Unknown SlopeType", [](SpeakerSetting& s) { s.eqs.push_back({}), s.eqs.back().slope = 3; }},
        {"Unknown DspScEqType", [](SpeakerSetting& s) { s.peakLimiter.eqs.push_back({}), s.peakLimiter.eqs.back().type = 3; }},
        {"Unknown DspEqSlopeType", [](SpeakerSetting& s) { s.firs.push_back({}), s.firs.back().type = 18; }},
        {"Unknown lumeko::common::XOVERTYPE", [](SpeakerSetting& s) { s.loPass.type = 28; }},
    };
    for (const auto& c : cases) {
        SpeakerSetting s;
        // Each case spoils a fresh default setting, so only one bad code is present.
        c.spoil(s);
        try {
            (void)fromDeviceSetting(s);
            ADD_FAILURE() << c.text << " not raised";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}
