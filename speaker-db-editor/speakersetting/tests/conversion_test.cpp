// Converting the speaker-setting model into the device setting: renumbering, narrowing and the FIR entry.
#include "lumeko/services/SpeakerSettingConversion.h"

#include "Samples.h"
#include "SettingCompare.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>

using namespace lumeko::services;
using lumeko::common::SpeakerSetting;
using nlohmann::json;

namespace {

// Reading and converting both run here, so an error thrown by either reaches the test.
SpeakerSetting convert(const json& document)
{
    return toDeviceSetting(readSpeakerSettingModel(document));
}

// Starts from full(), so every field other than the edited one keeps a known value.
SpeakerSetting convertEdited(const char* pointer, const json& value)
{
    return convert(samples::edited(samples::full(), pointer, value));
}

// The text of the error converting a model gives, or "" when it converts.
std::string conversionError(const SpeakerSettingModel& model)
{
    // Only toDeviceSetting is inside the try. An error thrown while reading the model is not
    // turned into text; it escapes and fails the test.
    try {
        (void)toDeviceSetting(model);
        // An empty string means the model converted, so tests compare with "" to assert success.
        return {};
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Gives an unbypassed FIR filter whose only set is the 48 kHz one, so the single FIR entry comes
// from the given set.
json firWith48(const json& set)
{
    auto document = samples::minimal();
    document["firFilter"] = {{"bypass", false}, {"coefficientSet_48kHz", set}};
    return document;
}

// Distinct nonzero taps, so both the count and the order of coefficients are checked. For example,
// taps(4) is {1, 0.5, 1/3, 0.25}.
std::vector<double> taps(std::size_t n)
{
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = 1.0 / static_cast<double>(i + 1);
    return t;
}

}  // namespace

// Every field except the name must equal a default-built SpeakerSetting.
TEST(ToDeviceSetting, RequiredKeysOnlyGiveTheDefaultSettingWithTheShortName)
{
    SpeakerSetting expected;
    expected.name = "T12";
    const auto setting = convert(samples::minimal());
    samples::expectSameSetting(setting, expected);
    EXPECT_EQ(setting.trim, 0.0f);
    EXPECT_TRUE(setting.eqs.empty());
    EXPECT_TRUE(setting.firs.empty());
}

TEST(ToDeviceSetting, FullModel)
{
    const auto s = convert(samples::full());
    EXPECT_FALSE(s.delay.bypass);
    EXPECT_EQ(s.delay.value, 0.0015f);
    // The model's SECONDS unit is expected as device unit code 2.
    EXPECT_EQ(s.delay.unit, 2);
    EXPECT_EQ(s.name, "T12");
    EXPECT_TRUE(s.polarityInverted);

    ASSERT_EQ(s.eqs.size(), 2u);
    EXPECT_FALSE(s.eqs[0].bypass);
    EXPECT_EQ(s.eqs[0].type, 0);  // PARAM_EQ
    EXPECT_EQ(s.eqs[0].frequency, 1000.0);
    EXPECT_EQ(s.eqs[0].gain, -3.5);
    EXPECT_EQ(s.eqs[0].q, 1.4);
    EXPECT_EQ(s.eqs[0].slope, 1);  // SLOPE_6DB
    EXPECT_TRUE(s.eqs[1].bypass);
    EXPECT_EQ(s.eqs[1].type, 3);  // HIGHPASS
    EXPECT_EQ(s.eqs[1].frequency, 40.5);
    EXPECT_EQ(s.eqs[1].q, 0.0);  // absent qFactor: 0.0, not the entry's 0.707
    EXPECT_EQ(s.eqs[1].slope, 0);
    EXPECT_EQ(s.eqs[1].bandwidth, 0.0);
    EXPECT_EQ(s.eqs[1].order, 0);

    ASSERT_EQ(s.firs.size(), 1u);
    const auto& fir = s.firs[0];
    EXPECT_FALSE(fir.bypass);
    EXPECT_EQ(fir.coefficients, (std::vector<double>{0.5, 0.25, 0.125, 0.0625}));
    EXPECT_EQ(fir.order, 3);
    EXPECT_EQ(fir.fHP, 80.0f);
    EXPECT_EQ(fir.fLP, 18000.0f);
    EXPECT_EQ(fir.slope, 24.0f);  // slopeHP; slopeLP is not used
    EXPECT_EQ(fir.name, "FIR 48");
    EXPECT_EQ(fir.type, 2);  // LIN_PHAS_BAND_PASS
    EXPECT_EQ(fir.sampleRate, 48000.0f);

    EXPECT_FALSE(s.peakLimiter.bypass);
    EXPECT_EQ(s.peakLimiter.attack, 0.5f);
    EXPECT_EQ(s.peakLimiter.release, 50.0f);
    EXPECT_EQ(s.peakLimiter.threshold, 12.25f);
    ASSERT_EQ(s.peakLimiter.eqs.size(), 1u);
    EXPECT_EQ(s.peakLimiter.eqs[0].type, 1);  // LOW_SHELF
    EXPECT_EQ(s.peakLimiter.eqs[0].frequency, 100.0);
    EXPECT_EQ(s.peakLimiter.eqs[0].gain, 2.0);
    EXPECT_EQ(s.peakLimiter.eqs[0].q, 0.7);
    EXPECT_EQ(s.peakLimiter.eqs[0].slope, 2);  // SLOPE_12DB
    EXPECT_TRUE(s.rmsLimiter.bypass);
    EXPECT_EQ(s.rmsLimiter.attack, 20.0f);
    EXPECT_EQ(s.rmsLimiter.release, 800.0f);
    EXPECT_EQ(s.rmsLimiter.threshold, 6.0f);
    ASSERT_EQ(s.rmsLimiter.eqs.size(), 1u);
    EXPECT_TRUE(s.rmsLimiter.eqs[0].bypass);
    EXPECT_EQ(s.rmsLimiter.eqs[0].type, 2);  // HIGH_SHELF
    EXPECT_EQ(s.rmsLimiter.eqs[0].q, 2.0);
    EXPECT_EQ(s.rmsLimiter.eqs[0].slope, 0);

    const auto& p = s.protection;
    EXPECT_FALSE(p.bypass);
    EXPECT_EQ(p.rvc, 0.15f);
    EXPECT_EQ(p.cvc, 45000.0f);
    EXPECT_EQ(p.rm, 0.2f);
    EXPECT_EQ(p.cm, 40000.0f);
    EXPECT_EQ(p.z, 8.0f);
    EXPECT_EQ(p.brms, 2.5f);
    EXPECT_EQ(p.ctime, 9000);
    EXPECT_EQ(p.atime, 2000);
    EXPECT_EQ(p.rtime, 3);
    // 551.9 becomes 551 and -0.5 becomes 0: the fraction is cut off toward zero, not rounded.
    EXPECT_EQ(p.tmax, 551);
    EXPECT_EQ(p.twall, 0);
    EXPECT_EQ(p.tknee, 120);

    EXPECT_EQ(s.trim, -1.5f);
    EXPECT_EQ(s.hiPass.type, 17);  // XO_SLOPE_24_DB_LINKW_RILEY
    EXPECT_EQ(s.hiPass.frequency, 80.0);
    // full() bypasses the low-pass side, so the given 16000 is replaced by 20000 with code 0.
    EXPECT_EQ(s.loPass.type, 0);  // bypassed
    EXPECT_EQ(s.loPass.frequency, 20000.0);
    // full() has no key for gain or mute, and they keep 0 and false.
    EXPECT_EQ(s.gain, 0.0f);
    EXPECT_FALSE(s.mute);
}

TEST(ToDeviceSetting, Delay)
{
    auto document = samples::minimal();
    document["delay"] = {{"bypass", false}, {"unit", "SECONDS"}, {"value", 0.0015}};
    auto s = convert(document);
    EXPECT_FALSE(s.delay.bypass);
    // The value is narrowed to single precision, so the expectation casts the same double rather
    // than writing a float literal.
    EXPECT_EQ(s.delay.value, static_cast<float>(0.0015));
    EXPECT_EQ(s.delay.unit, 2);

    // Metres: code 7, the value is not scaled.
    document["delay"] = {{"bypass", true}, {"unit", "METERS"}, {"value", 3.25}};
    s = convert(document);
    EXPECT_TRUE(s.delay.bypass);
    EXPECT_EQ(s.delay.value, 3.25f);
    EXPECT_EQ(s.delay.unit, 7);
}

TEST(ToDeviceSetting, Polarity)
{
    // A null polarity gives the same result as NON_INVERTING.
    for (const auto& [given, inverted] : std::vector<std::pair<json, bool>>{
             {json("INVERTING"), true}, {json("NON_INVERTING"), false}, {json(nullptr), false}}) {
        auto document = samples::minimal();
        document["polarity"] = given;
        EXPECT_EQ(convert(document).polarityInverted, inverted) << given.dump();
    }
}

TEST(ToDeviceSetting, EqCodes)
{
    const std::vector<std::pair<const char*, int>> types{{"PARAM_EQ", 0}, {"LOW_SHELF", 1}, {"HIGH_SHELF", 2},
                                                          {"HIGHPASS", 3}, {"LOWPASS", 4},   {"ALLPASS", 5}};
    for (const auto& [text, code] : types)
        EXPECT_EQ(convertEdited("/eqFilters/0/eqType", text).eqs[0].type, code) << text;

    const std::vector<std::pair<json, int>> slopes{
        {json("SLOPE_0DB"), 0}, {json("SLOPE_6DB"), 1}, {json("SLOPE_12DB"), 2}, {json(nullptr), 0}};
    for (const auto& [slope, code] : slopes)
        EXPECT_EQ(convertEdited("/eqFilters/0/slope", slope).eqs[0].slope, code) << slope.dump();

    // Limiter filters accept only these three types. Code 3 is refused for them in
    // ValuesWithoutDeviceCode.
    const std::vector<std::pair<const char*, int>> limiterTypes{{"PARAM_EQ", 0}, {"LOW_SHELF", 1}, {"HIGH_SHELF", 2}};
    for (const auto& [text, code] : limiterTypes) {
        EXPECT_EQ(convertEdited("/peakLimiter/eqFilters/0/eqType", text).peakLimiter.eqs[0].type, code) << text;
        EXPECT_EQ(convertEdited("/rmsLimiter/eqFilters/0/eqType", text).rmsLimiter.eqs[0].type, code) << text;
    }
    for (const auto& [slope, code] : std::vector<std::pair<const char*, int>>{
             {"SLOPE_0DB", 0}, {"SLOPE_6DB", 1}, {"SLOPE_12DB", 2}})
        EXPECT_EQ(convertEdited("/peakLimiter/eqFilters/0/slope", slope).peakLimiter.eqs[0].slope, code);
}

TEST(ToDeviceSetting, EqEntriesKeepArrayOrder)
{
    auto document = samples::minimal();
    document["eqFilters"] = json::array();
    // Five entries with distinct values and alternating bypass. For example, i = 4 gives bypass
    // true, frequency 500, gain 4 and q 4.5. A reordering would show in every field.
    for (int i = 0; i < 5; ++i)
        document["eqFilters"].push_back({{"bypass", i % 2 == 0}, {"eqType", "PARAM_EQ"}, {"frequency", 100 * (i + 1)},
                                         {"gain", i}, {"qFactor", 0.5 + i}});
    const auto s = convert(document);
    ASSERT_EQ(s.eqs.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.eqs[i].frequency, 100.0 * (i + 1));
        EXPECT_EQ(s.eqs[i].gain, i);
        EXPECT_EQ(s.eqs[i].q, 0.5 + i);
        EXPECT_EQ(s.eqs[i].bypass, i % 2 == 0);
    }
}

TEST(ToDeviceSetting, LimiterWithoutEqFiltersKeepsNoEntries)
{
    auto document = samples::minimal();
    // No eqFilters key in the limiter leaves its filter list empty rather than an error.
    document["peakLimiter"] = {{"attack", 1}, {"bypass", false}, {"release", 2}, {"threshold", 3}};
    const auto s = convert(document);
    EXPECT_FALSE(s.peakLimiter.bypass);
    EXPECT_EQ(s.peakLimiter.attack, 1.0f);
    EXPECT_EQ(s.peakLimiter.release, 2.0f);
    EXPECT_EQ(s.peakLimiter.threshold, 3.0f);
    EXPECT_TRUE(s.peakLimiter.eqs.empty());
    // The RMS limiter was not given: its defaults stay.
    EXPECT_TRUE(s.rmsLimiter.bypass);
    // The RMS limiter's untouched defaults are bypass true and threshold 0.
    EXPECT_EQ(s.rmsLimiter.threshold, 0.0f);
}

TEST(ToDeviceSetting, FirFilterWithoutSetIsThePassThroughEntry)
{
    auto document = samples::minimal();
    // A FIR filter with no coefficient set still yields one entry: the pass-through entry, with
    // order 512 and type 255.
    document["firFilter"] = {{"bypass", false}};
    const auto s = convert(document);
    ASSERT_EQ(s.firs.size(), 1u);
    const auto& fir = s.firs[0];
    EXPECT_FALSE(fir.bypass);
    EXPECT_EQ(fir.order, 512);
    EXPECT_EQ(fir.type, 255);
    EXPECT_EQ(fir.name, "FIR-Filter=Thru");
    EXPECT_EQ(fir.slope, 0.0f);
    EXPECT_EQ(fir.fHP, 1600.0f);
    EXPECT_EQ(fir.fLP, 16000.0f);
    EXPECT_EQ(fir.sampleRate, 48000.0f);
    // 513 taps is order 512 plus one, an impulse of 1 followed by zeros.
    ASSERT_EQ(fir.coefficients.size(), 513u);
    EXPECT_EQ(fir.coefficients[0], 1.0);
    for (std::size_t i = 1; i < fir.coefficients.size(); ++i)
        ASSERT_EQ(fir.coefficients[i], 0.0) << i;

    // Only a 96 kHz set: it is not used.
    document["firFilter"] = {{"bypass", true}, {"coefficientSet_96kHz", {{"coefficients", {0.5}}, {"firType", "FIR_USER"}}}};
    const auto only96 = convert(document);
    ASSERT_EQ(only96.firs.size(), 1u);
    EXPECT_TRUE(only96.firs[0].bypass);
    EXPECT_EQ(only96.firs[0].coefficients.size(), 513u);
    EXPECT_EQ(only96.firs[0].type, 255);
}

// The order sent never claims more taps than the entry carries (order + 1 <= taps); without
// "firOrder" it is the entry's 512 unless fewer taps are sent.
struct FirOrderCase {
    const char* name;
    std::size_t taps;
    std::optional<json> firOrder;
    std::int32_t order;
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const FirOrderCase& c, std::ostream* os) { *os << c.name; }

class FirOrder : public testing::TestWithParam<FirOrderCase> {};

TEST_P(FirOrder, MatchesTheTaps)
{
    const auto& c = GetParam();
    json set = {{"coefficients", taps(c.taps)}, {"firType", "FIR_USER"}};
    if (c.firOrder)
        set["firOrder"] = *c.firOrder;
    const auto s = convert(firWith48(set));
    ASSERT_EQ(s.firs.size(), 1u);
    // Taps pass through unchanged whatever order is sent or chosen.
    EXPECT_EQ(s.firs[0].coefficients, taps(c.taps));
    EXPECT_EQ(s.firs[0].order, c.order);
    // The rule every case must keep: order + 1 never exceeds the tap count.
    EXPECT_LE(static_cast<std::size_t>(s.firs[0].order) + 1, s.firs[0].coefficients.size());
}

// gtest builds the test names from these, so case names must stay letters, digits and underscores.
const auto byName = [](const auto& info) { return std::string(info.param.name); };

// Traced cases: 10 taps with order 600 gives 9, the taps minus one. 4294967301 is 2^32 + 5, whose
// low 32 bits give 5. 4294967295 has low 32 bits of -1 as an int32, which is negative and falls
// back to 9. 7.9 becomes 7. A single tap allows only order 0.
INSTANTIATE_TEST_SUITE_P(Cases, FirOrder, testing::Values(
    FirOrderCase{"OrderMatches", 10, json(9), 9},
    FirOrderCase{"OrderAbsentTakesTheTaps", 10, std::nullopt, 9},
    FirOrderCase{"OrderAbsentFullLength", 513, std::nullopt, 512},
    FirOrderCase{"OrderAbsentLongerStays512", 1024, std::nullopt, 512},
    FirOrderCase{"OrderBeyondTheTaps", 10, json(600), 9},
    FirOrderCase{"OrderBeyondTheLongerTaps", 1024, json(2000), 1023},
    FirOrderCase{"OrderOneTooMany", 10, json(10), 9},
    FirOrderCase{"ShorterOrderKept", 10, json(4), 4},
    FirOrderCase{"ZeroOrderKept", 10, json(0), 0},
    FirOrderCase{"NegativeOrder", 10, json(-3), 9},
    FirOrderCase{"Low32BitsUsed", 10, json(4294967301LL), 5},
    FirOrderCase{"Low32BitsNegative", 10, json(4294967295LL), 9},
    FirOrderCase{"SingleTap", 1, json(512), 0},
    FirOrderCase{"FractionCutOff", 10, json(7.9), 7}), byName);

TEST(ToDeviceSetting, EmptyCoefficientSetIsRefused)
{
    const json set = {{"coefficients", json::array()}, {"firType", "FIR_USER"}, {"firOrder", 0}};
    // An empty set is refused by toDeviceSetting with this text, even with firOrder 0, which an
    // empty set could not satisfy.
    EXPECT_EQ(conversionError(readSpeakerSettingModel(firWith48(set))), "Empty FIR coefficient set");
}

TEST(ToDeviceSetting, FirSetFields)
{
    // Fields absent: the new entry's values stay.
    auto s = convert(firWith48({{"coefficients", {1.0, 0.5}}, {"firType", "MIN_PHAS_LOW_PASS"}}));
    EXPECT_EQ(s.firs[0].fHP, 1600.0f);
    EXPECT_EQ(s.firs[0].fLP, 16000.0f);
    EXPECT_EQ(s.firs[0].slope, 0.0f);
    EXPECT_EQ(s.firs[0].name, "FIR-Filter=Thru");
    EXPECT_EQ(s.firs[0].type, 3);

    // Present: narrowed to single precision.
    s = convert(firWith48({{"coefficients", {1.0, 0.5}}, {"firType", "FIR_DEF"}, {"fHP", 123.456789},
                           {"fLP", 9876.54321}, {"slopeHP", 18.3}, {"slopeLP", 99}, {"description", "mine"},
                           {"dataSource", "MEASURED"}}));
    EXPECT_EQ(s.firs[0].fHP, static_cast<float>(123.456789));
    EXPECT_EQ(s.firs[0].fLP, static_cast<float>(9876.54321));
    EXPECT_EQ(s.firs[0].slope, static_cast<float>(18.3));
    EXPECT_EQ(s.firs[0].name, "mine");
    // FIR_DEF gives 255, the same code as the pass-through entry.
    EXPECT_EQ(s.firs[0].type, 255);
}

TEST(ToDeviceSetting, FirTypeCodes)
{
    const std::vector<std::pair<const char*, int>> codes{
        {"LIN_PHAS_LOW_PASS", 0},  {"LIN_PHAS_HIGH_PASS", 1}, {"LIN_PHAS_BAND_PASS", 2}, {"MIN_PHAS_LOW_PASS", 3},
        {"MIN_PHAS_HIGH_PASS", 4}, {"MIN_PHAS_BAND_PASS", 5}, {"FIR_USER", 17},          {"FIR_DEF_KM", 39},
        {"FIR_NEW_DIALOG", 67},    {"FIR_DEF_WT", 123},       {"FIR_DEF", 255}};
    for (const auto& [text, code] : codes)
        EXPECT_EQ(convertEdited("/firFilter/coefficientSet_48kHz/firType", text).firs[0].type, code) << text;

    // CUSTOM has no device code; in the unused 96 kHz set it does no harm.
    EXPECT_EQ(conversionError(readSpeakerSettingModel(
                  samples::edited(samples::full(), "/firFilter/coefficientSet_48kHz/firType", json("CUSTOM")))),
              "Unknown DspEqSlopeType");
    EXPECT_EQ(conversionError(readSpeakerSettingModel(
                  samples::edited(samples::full(), "/firFilter/coefficientSet_96kHz/firType", json("CUSTOM")))),
              "");
}

TEST(ToDeviceSetting, ProtectionCutsFractionsOff)
{
    // Each pair is the value sent and the integer expected. Truncation goes toward zero, so -1.5
    // gives -1. The int32 extremes plus a fraction still fit.
    const std::vector<std::pair<double, int>> cases{{551.9, 551},           {-0.5, 0},
                                                     {-1.5, -1},             {0.0, 0},
                                                     {2147483647.9, 2147483647}, {-2147483648.9, -2147483648}};
    for (const auto& [given, expected] : cases) {
        // Each key is edited on its own, so the others keep their full() values.
        for (const char* key : {"ctime", "atime", "rtime", "tmax", "twall", "tknee"}) {
            const auto s = convertEdited((std::string("/speakerProtection/") + key).c_str(), given);
            const auto& p = s.protection;
            // Lets the edited field be looked up by its key name.
            const std::map<std::string, int> got{{"ctime", p.ctime}, {"atime", p.atime}, {"rtime", p.rtime},
                                                 {"tmax", p.tmax},   {"twall", p.twall}, {"tknee", p.tknee}};
            EXPECT_EQ(got.at(key), expected) << key << " " << given;
        }
    }
}

TEST(ToDeviceSetting, ProtectionOutOfRangeInAModelBuiltInCode)
{
    // The model is changed after reading, so only toDeviceSetting can refuse these values. The
    // out-of-range values, including NaN, infinity and 2147483648 (one past the int32 maximum),
    // get the schema message.
    auto model = readSpeakerSettingModel(samples::full());
    for (double bad : {1e30, -1e30, 2147483648.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
        auto m = model;
        m.speakerProtection->tmax = bad;
        EXPECT_EQ(conversionError(m), "Input JSON does not conform to schema!") << bad;
        // Resets the copy so that only twall is out of range in the second check.
        m = model;
        m.speakerProtection->twall = bad;
        EXPECT_EQ(conversionError(m), "Input JSON does not conform to schema!") << bad;
    }
}

// Fields the device keeps in single precision: a number beyond its range is outside the schema, the
// largest single-precision number itself converts.
TEST(ToDeviceSetting, SinglePrecisionFieldsBeyondTheirRangeAreRefused)
{
    // largest * 2 is computed in double, so it is finite yet beyond single precision.
    const double largest = std::numeric_limits<float>::max();
    for (const char* pointer : {"/trim", "/delay/value", "/peakLimiter/attack", "/rmsLimiter/threshold",
                                "/speakerProtection/rvc", "/speakerProtection/z", "/firFilter/coefficientSet_48kHz/fHP",
                                "/firFilter/coefficientSet_48kHz/slopeHP"}) {
        for (double bad : {1e300, -1e300, largest * 2}) {
            // try/catch rather than EXPECT_THROW, so the message is checked as well. The refusal
            // may come from reading or from converting, since convertEdited does both.
            try {
                (void)convertEdited(pointer, bad);
                ADD_FAILURE() << pointer << " took " << bad;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Input JSON does not conform to schema!") << pointer;
            }
        }
        // The range limit is inclusive: ±largest itself converts.
        EXPECT_NO_THROW((void)convertEdited(pointer, largest)) << pointer;
        EXPECT_NO_THROW((void)convertEdited(pointer, -largest)) << pointer;
    }
}

TEST(ToDeviceSetting, Trim)
{
    auto document = samples::minimal();
    // An integer JSON number is accepted and converted like a float.
    document["trim"] = 3;
    EXPECT_EQ(convert(document).trim, 3.0f);
    document["trim"] = 0.1;
    EXPECT_EQ(convert(document).trim, 0.1f);
    // A null trim gives 0.
    document["trim"] = nullptr;
    EXPECT_EQ(convert(document).trim, 0.0f);
}

TEST(ToDeviceSetting, XoverBypassKeepsTheFrequency)
{
    auto document = samples::minimal();
    document["xoverFilters"] = {{"bypassHiPass", true},     {"bypassLoPass", true},
                                {"frequencyHiPass", 80},    {"frequencyLoPass", 5000},
                                {"slopeHiPass", "XO_SLOPE_24_DB_BESSEL"}, {"slopeLoPass", "XO_SLOPE_06_DB"}};
    // With both sides bypassed, both codes are 0 and the frequencies become 20 and 20000; the sent
    // 80 and 5000 are not kept.
    auto s = convert(document);
    EXPECT_EQ(s.hiPass.type, 0);
    EXPECT_EQ(s.hiPass.frequency, 20.0);
    EXPECT_EQ(s.loPass.type, 0);
    EXPECT_EQ(s.loPass.frequency, 20000.0);

    document["xoverFilters"]["bypassHiPass"] = false;
    document["xoverFilters"]["bypassLoPass"] = false;
    s = convert(document);
    // Unbypassed, the slopes give 15 for XO_SLOPE_24_DB_BESSEL and 1 for XO_SLOPE_06_DB, and the
    // sent frequencies are kept.
    EXPECT_EQ(s.hiPass.type, 15);
    EXPECT_EQ(s.hiPass.frequency, 80.0);
    EXPECT_EQ(s.loPass.type, 1);
    EXPECT_EQ(s.loPass.frequency, 5000.0);

    // An unknown slope text read as the 6 dB slope, code 1.
    document["xoverFilters"]["slopeHiPass"] = "XO_SLOPE_60_DB";
    EXPECT_EQ(convert(document).hiPass.type, 1);
    // "Thru" while not bypassed: code 0 with the given frequency.
    document["xoverFilters"]["slopeLoPass"] = "XO_SLOPE_THRU";
    s = convert(document);
    EXPECT_EQ(s.loPass.type, 0);
    EXPECT_EQ(s.loPass.frequency, 5000.0);
}

TEST(ToDeviceSetting, XoverSlopeCodes)
{
    const std::vector<std::pair<const char*, int>> codes{
        {"XO_SLOPE_THRU", 0},
        {"XO_SLOPE_06_DB", 1},
        {"XO_SLOPE_Q05_12_DB_PEAKING", 2},
        {"XO_SLOPE_Q06_12_DB_PEAKING", 3},
        {"XO_SLOPE_Q07_12_DB_PEAKING", 4},
        {"XO_SLOPE_Q08_12_DB_PEAKING", 5},
        {"XO_SLOPE_Q10_12_DB_PEAKING", 6},
        {"XO_SLOPE_Q12_12_DB_PEAKING", 7},
        {"XO_SLOPE_Q15_12_DB_PEAKING", 8},
        {"XO_SLOPE_Q20_12_DB_PEAKING", 9},
        {"XO_SLOPE_12_DB_BESSEL", 10},
        {"XO_SLOPE_12_DB_BUTTERWORTH", 11},
        {"XO_SLOPE_12_DB_LINKW_RILEY", 12},
        {"XO_SLOPE_18_DB_BESSEL", 13},
        {"XO_SLOPE_18_DB_BUTTERWORTH", 14},
        {"XO_SLOPE_24_DB_BESSEL", 15},
        {"XO_SLOPE_24_DB_BUTTERWORTH", 16},
        {"XO_SLOPE_24_DB_LINKW_RILEY", 17},
        {"XO_SLOPE_30_DB_BESSEL", 18},
        {"XO_SLOPE_30_DB_BUTTERWORTH", 19},
        {"XO_SLOPE_36_DB_BESSEL", 20},
        {"XO_SLOPE_36_DB_BUTTERWORTH", 21},
        {"XO_SLOPE_42_DB_BESSEL", 22},
        {"XO_SLOPE_42_DB_BUTTERWORTH", 23},
        {"XO_SLOPE_48_DB_BESSEL", 24},
        {"XO_SLOPE_48_DB_BUTTERWORTH", 25},
        {"XO_SLOPE_48_DB_LINKW_RILEY", 26},
        {"XO_SLOPE_36_DB_LINKW_RILEY", 27}};
    // Guards the table: codes 0 to 27 are listed, and 28 is refused in ValuesWithoutDeviceCode.
    ASSERT_EQ(codes.size(), 28u);
    for (const auto& [text, code] : codes) {
        auto document = samples::full();
        // full() bypasses the low-pass side, which would otherwise force code 0 for every text.
        document["xoverFilters"]["bypassLoPass"] = false;
        document["xoverFilters"]["slopeHiPass"] = text;
        document["xoverFilters"]["slopeLoPass"] = text;
        const auto s = convert(document);
        EXPECT_EQ(s.hiPass.type, code) << text;
        EXPECT_EQ(s.loPass.type, code) << text;
    }
}

// Values with no device code in a model built in code: each has its own error text.
TEST(ToDeviceSetting, ValuesWithoutDeviceCode)
{
    // A model read from full(). The cases then cast integers into enum values the reader never
    // produces.
    const auto model = readSpeakerSettingModel(samples::full());
    struct Case {
        const char* text;
        // Captureless lambdas convert to this plain function pointer.
        void (*spoil)(SpeakerSettingModel&);
    };
    const Case cases[] = {
        {"Unknown Delay", [](SpeakerSettingModel& m) { m.delay->unit = static_cast<DelayUnit>(2); }},
        {"Unknown EqType", [](SpeakerSettingModel& m) { (*m.eqFilters)[1].eqType = static_cast<EqType>(6); }},
        {"Unknown SlopeType", [](SpeakerSettingModel& m) { (*m.eqFilters)[0].slope = static_cast<EqSlope>(-1); }},
        {"Unknown SlopeType",
         [](SpeakerSettingModel& m) { m.rmsLimiter->eqFilters->front().slope = static_cast<EqSlope>(3); }},
        {"Unknown DspScEqType",
         [](SpeakerSettingModel& m) { m.peakLimiter->eqFilters->front().eqType = static_cast<LimiterEqType>(3); }},
        {"Unknown DspEqSlopeType",
         [](SpeakerSettingModel& m) { m.firFilter->coefficientSet_48kHz->firType = static_cast<FirType>(12); }},
        {"Unknown lumeko::common::XOVERTYPE",
         [](SpeakerSettingModel& m) { m.xoverFilters->slopeHiPass = static_cast<XoverSlope>(28); }},
    };
    // The unspoiled model converts, so each error below comes from the single spoiled field.
    EXPECT_EQ(conversionError(model), "");
    for (const auto& c : cases) {
        // A fresh copy per case keeps each spoiled value from leaking into the next.
        auto m = model;
        c.spoil(m);
        EXPECT_EQ(conversionError(m), c.text);
    }
    // A bypassed crossover side does not look at its slope.
    auto m = model;
    // full() bypasses the low-pass side, so slope 99 is never read.
    m.xoverFilters->slopeLoPass = static_cast<XoverSlope>(99);
    EXPECT_EQ(conversionError(m), "");
}

TEST(ToDeviceSetting, IsAPureFunction)
{
    const auto model = readSpeakerSettingModel(samples::full());
    const auto copy = model;
    // A model and its copy must give identical settings.
    samples::expectSameSetting(toDeviceSetting(model), toDeviceSetting(copy));
    // The model's coefficients must equal those of the untouched copy after conversion.
    EXPECT_EQ(model.firFilter->coefficientSet_48kHz->coefficients, copy.firFilter->coefficientSet_48kHz->coefficients);
}
