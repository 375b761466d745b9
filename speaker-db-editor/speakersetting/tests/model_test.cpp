// Reading the speaker-setting model: every field, every schema error, and the order errors are met in.
#include "lumeko/services/SpeakerSettingModel.h"

#include "Samples.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

using namespace lumeko::services;
using nlohmann::json;

namespace {

// The exact text every Schema outcome must carry; Edit compares the whole message, not a fragment,
// so a change to the reader's schema message must be made here too.
const std::string kSchema = "Input JSON does not conform to schema!";

// Compile-time checks that the model stays a plain value type: it can be built empty, copied and
// assigned.
static_assert(std::is_default_constructible_v<SpeakerSettingModel>);
static_assert(std::is_copy_constructible_v<SpeakerSettingModel> && std::is_copy_assignable_v<SpeakerSettingModel>);
// Move construction must not throw. Standard containers rely on this to move, rather than copy,
// their elements when they grow.
static_assert(std::is_nothrow_move_constructible_v<SpeakerSettingModel>);

// The four ways a read can end. tryRead sorts each exception into one of these, so a test can
// state the kind of failure without matching exception types itself.
enum class Outcome { Reads, Schema, MissingKey, TypeError };

// What reading a document gave: the outcome and the error text.
struct Result {
    // Which kind of ending the read had; Reads also stands in after an unexpected library error,
    // which has already been recorded as a failure.
    Outcome outcome;
    // The exception's what() text, or empty when the read succeeded.
    std::string text;
};

// The handlers go from most to least specific. The JSON library's out_of_range and type_error both
// derive from json::exception, so they must come before it or they would never be reached. A
// schema error is expected as a std::runtime_error, which json::exception does not derive from.
// Any other exception type propagates and fails the test as an uncaught error.
Result tryRead(const json& document)
{
    // The model is discarded; only whether and how reading throws matters here.
    try {
        (void)readSpeakerSettingModel(document);
        return {Outcome::Reads, {}};
    } catch (const json::out_of_range& e) {
        // Id 403 is the library's "key not found" error from at(). Any other out_of_range, such as
        // an array index past the end, is not a missing key, so it is flagged here.
        if (e.id != 403)
            ADD_FAILURE() << "unexpected range error " << e.what();
        // The text is still returned as MissingKey so the Edit test can check which key was named.
        return {Outcome::MissingKey, e.what()};
    } catch (const json::type_error& e) {
        return {Outcome::TypeError, e.what()};
    } catch (const json::exception& e) {
        // Any other library error is unexpected. The failure is recorded here, and Reads is
        // returned so the outcome check in the caller also reports the text.
        ADD_FAILURE() << "unexpected JSON library error " << e.what();
        return {Outcome::Reads, e.what()};
    } catch (const std::runtime_error& e) {
        return {Outcome::Schema, e.what()};
    }
}

}  // namespace

// A document with only the four required top-level keys must read with each required value set and
// each optional member disengaged.
TEST(SpeakerSettingModel, MinimalObjectLeavesEveryOptionalEmpty)
{
    // The free function is the main entry point; the next test reaches the same reader through the
    // library's get<>().
    const auto m = readSpeakerSettingModel(samples::minimal());
    EXPECT_EQ(m.id, "sp-1");
    EXPECT_EQ(m.screenName, "Top 12");
    EXPECT_EQ(m.shortName, "T12");
    EXPECT_EQ(m.speakerBandAcousticRole, AcousticRole::FULL_RANGE);
    EXPECT_FALSE(m.delay);
    EXPECT_FALSE(m.description);
    EXPECT_FALSE(m.eqFilters);
    EXPECT_FALSE(m.firFilter);
    EXPECT_FALSE(m.frequencyResponsePath);
    EXPECT_FALSE(m.peakLimiter);
    EXPECT_FALSE(m.polarity);
    EXPECT_FALSE(m.publicReleaseId);
    EXPECT_FALSE(m.rmsLimiter);
    EXPECT_FALSE(m.speakerProtection);
    EXPECT_FALSE(m.spsPath);
    EXPECT_FALSE(m.trim);
    EXPECT_FALSE(m.xoverFilters);
}

// Every field the model has, read from the fully populated sample, compared exactly. Doubles are
// compared with EXPECT_EQ, so each number must come through without rounding.
TEST(SpeakerSettingModel, FullObjectReadsEveryField)
{
    // get<SpeakerSettingModel>() goes through the library's from_json hook, so this test checks
    // that the hook agrees with readSpeakerSettingModel.
    const auto m = samples::full().get<SpeakerSettingModel>();
    ASSERT_TRUE(m.delay);
    EXPECT_FALSE(m.delay->bypass);
    EXPECT_EQ(m.delay->unit, DelayUnit::SECONDS);
    EXPECT_EQ(m.delay->value, 0.0015);
    EXPECT_EQ(m.description, "Twelve-inch top");

    // ASSERT rather than EXPECT so the dereferences below are never reached on an empty optional.
    ASSERT_TRUE(m.eqFilters);
    ASSERT_EQ(m.eqFilters->size(), 2u);
    const auto& eq0 = (*m.eqFilters)[0];
    EXPECT_FALSE(eq0.bypass);
    EXPECT_EQ(eq0.eqType, EqType::PARAM_EQ);
    EXPECT_EQ(eq0.frequency, 1000.0);
    EXPECT_EQ(eq0.gain, -3.5);
    EXPECT_EQ(eq0.qFactor, 1.4);
    EXPECT_EQ(eq0.slope, EqSlope::SLOPE_6DB);
    const auto& eq1 = (*m.eqFilters)[1];
    EXPECT_TRUE(eq1.bypass);
    EXPECT_EQ(eq1.eqType, EqType::HIGHPASS);
    EXPECT_EQ(eq1.frequency, 40.5);
    // In the second EQ filter, qFactor and slope are absent and must stay empty, not default to
    // zero.
    EXPECT_FALSE(eq1.qFactor);
    EXPECT_FALSE(eq1.slope);

    ASSERT_TRUE(m.firFilter);
    EXPECT_FALSE(m.firFilter->bypass);
    // Each coefficient set is optional within firFilter, so both are checked for presence before
    // use.
    ASSERT_TRUE(m.firFilter->coefficientSet_48kHz);
    const auto& set = *m.firFilter->coefficientSet_48kHz;
    EXPECT_EQ(set.coefficients, (std::vector<double>{0.5, 0.25, 0.125, 0.0625}));
    EXPECT_EQ(set.dataSource, DataSource::COMPUTED);
    EXPECT_EQ(set.description, "FIR 48");
    EXPECT_EQ(set.fHP, 80.0);
    // firOrder is an integer member; the tests further down cover how fractional and out-of-range
    // numbers reach it.
    EXPECT_EQ(set.firOrder, 3);
    EXPECT_EQ(set.firType, FirType::LIN_PHAS_BAND_PASS);
    EXPECT_EQ(set.fLP, 18000.0);
    EXPECT_EQ(set.slopeHP, 24.0);
    EXPECT_EQ(set.slopeLP, 12.0);
    ASSERT_TRUE(m.firFilter->coefficientSet_96kHz);
    EXPECT_EQ(m.firFilter->coefficientSet_96kHz->coefficients, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(m.firFilter->coefficientSet_96kHz->firType, FirType::FIR_DEF);
    // The 96 kHz set leaves firOrder out, which must read as empty.
    EXPECT_FALSE(m.firFilter->coefficientSet_96kHz->firOrder);

    EXPECT_EQ(m.frequencyResponsePath, "responses/t12.frd");
    EXPECT_EQ(m.id, "sp-1");

    ASSERT_TRUE(m.peakLimiter);
    EXPECT_EQ(m.peakLimiter->attack, 0.5);
    EXPECT_FALSE(m.peakLimiter->bypass);
    EXPECT_EQ(m.peakLimiter->release, 50.0);
    EXPECT_EQ(m.peakLimiter->threshold, 12.25);
    // A limiter's own eqFilters list is optional. Its elements use the LimiterEqType table, which
    // is smaller than EqType's.
    ASSERT_TRUE(m.peakLimiter->eqFilters);
    ASSERT_EQ(m.peakLimiter->eqFilters->size(), 1u);
    const auto& leq = m.peakLimiter->eqFilters->front();
    EXPECT_FALSE(leq.bypass);
    EXPECT_EQ(leq.eqType, LimiterEqType::LOW_SHELF);
    EXPECT_EQ(leq.frequency, 100.0);
    EXPECT_EQ(leq.gain, 2.0);
    EXPECT_EQ(leq.qFactor, 0.7);
    EXPECT_EQ(leq.slope, EqSlope::SLOPE_12DB);

    EXPECT_EQ(m.polarity, Polarity::INVERTING);
    EXPECT_EQ(m.publicReleaseId, "rel-7");
    ASSERT_TRUE(m.rmsLimiter);
    EXPECT_TRUE(m.rmsLimiter->bypass);
    // rmsLimiter->eqFilters is dereferenced without an ASSERT, so this line depends on the full
    // sample giving the RMS limiter an EQ list.
    EXPECT_EQ(m.rmsLimiter->eqFilters->front().eqType, LimiterEqType::HIGH_SHELF);
    EXPECT_EQ(m.rmsLimiter->eqFilters->front().slope, EqSlope::SLOPE_0DB);
    EXPECT_EQ(m.screenName, "Top 12");
    EXPECT_EQ(m.shortName, "T12");
    EXPECT_EQ(m.speakerBandAcousticRole, AcousticRole::HIGH_FREQ);

    ASSERT_TRUE(m.speakerProtection);
    const auto& p = *m.speakerProtection;
    // These protection values keep their fractions (ctime 9000.7, tmax 551.9), so they are stored
    // as doubles. The RangeErrors cases show that several of them are still checked against the
    // 32-bit integer range.
    EXPECT_EQ(p.atime, 2000.0);
    EXPECT_EQ(p.brms, 2.5);
    EXPECT_FALSE(p.bypass);
    EXPECT_EQ(p.cm, 40000.0);
    EXPECT_EQ(p.ctime, 9000.7);
    EXPECT_EQ(p.cvc, 45000.0);
    EXPECT_EQ(p.rm, 0.2);
    EXPECT_EQ(p.rtime, 3.0);
    EXPECT_EQ(p.rvc, 0.15);
    EXPECT_EQ(p.tknee, 120.0);
    EXPECT_EQ(p.tmax, 551.9);
    EXPECT_EQ(p.twall, -0.5);
    EXPECT_EQ(p.z, 8.0);

    EXPECT_EQ(m.spsPath, "sps/t12.sps");
    EXPECT_EQ(m.trim, -1.5);
    ASSERT_TRUE(m.xoverFilters);
    // The two bypass flags differ in the sample, so swapping hi-pass and lo-pass fields in the
    // reader would be caught.
    EXPECT_FALSE(m.xoverFilters->bypassHiPass);
    EXPECT_TRUE(m.xoverFilters->bypassLoPass);
    EXPECT_EQ(m.xoverFilters->frequencyHiPass, 80.0);
    EXPECT_EQ(m.xoverFilters->frequencyLoPass, 16000.0);
    EXPECT_EQ(m.xoverFilters->slopeHiPass, XoverSlope::XO_SLOPE_24_DB_LINKW_RILEY);
    EXPECT_EQ(m.xoverFilters->slopeLoPass, XoverSlope::XO_SLOPE_12_DB_BESSEL);
}

// Extra keys are added at three depths: the top object, a nested record and an array element. None
// of them may cause an error or change what is read.
TEST(SpeakerSettingModel, UnknownKeysAreIgnored)
{
    auto document = samples::full();
    document["color"] = "red";
    document["delay"]["comment"] = 1;
    document["eqFilters"][0]["extra"] = json::array();
    // The EQ list still has two elements; the array element with the extra key was not dropped.
    const auto m = readSpeakerSettingModel(document);
    EXPECT_EQ(m.shortName, "T12");
    EXPECT_EQ(m.eqFilters->size(), 2u);
}

TEST(SpeakerSettingModel, IntegerNumbersReadAsFloats)
{
    // "trim": 3 is a JSON integer and reads as 3.0; the other number fields behave alike.
    auto document = samples::minimal();
    // A signed JSON integer where a double is expected.
    document["trim"] = 3;
    // An unsigned integer literal gives an unsigned JSON number, the library's third number kind;
    // it must also convert to double.
    document["delay"] = {{"bypass", true}, {"unit", "METERS"}, {"value", 2u}};
    const auto m = readSpeakerSettingModel(document);
    EXPECT_EQ(m.trim, 3.0);
    EXPECT_EQ(m.delay->value, 2.0);
}

// Optional keys given as null read as absent.
class NullOptional : public testing::TestWithParam<const char*> {};

// Each parameter is a JSON pointer set to null in the full sample. Every pointer listed below
// needs its own branch here, or the final else fails the case.
TEST_P(NullOptional, ReadsAsAbsent)
{
    // samples::edited takes the base document, the pointer and the value to put there.
    const auto m = readSpeakerSettingModel(samples::edited(samples::full(), GetParam(), json(nullptr)));
    const std::string key = GetParam();
    // Each branch checks only the member the pointer names; the rest of the document is unchanged
    // from the full sample.
    if (key == "/polarity") {
        EXPECT_FALSE(m.polarity);
    } else if (key == "/trim") {
        EXPECT_FALSE(m.trim);
    } else if (key == "/delay") {
        EXPECT_FALSE(m.delay);
    } else if (key == "/eqFilters") {
        EXPECT_FALSE(m.eqFilters);
    } else if (key == "/eqFilters/0/qFactor") {
        // qFactor and slope are optional in a top-level EQ filter. The same keys in a limiter's EQ
        // filter are required; see the MissingKeys cases.
        EXPECT_FALSE((*m.eqFilters)[0].qFactor);
    } else if (key == "/eqFilters/0/slope") {
        EXPECT_FALSE((*m.eqFilters)[0].slope);
    } else if (key == "/firFilter/coefficientSet_48kHz") {
        EXPECT_FALSE(m.firFilter->coefficientSet_48kHz);
    } else if (key == "/firFilter/coefficientSet_48kHz/firOrder") {
        EXPECT_FALSE(m.firFilter->coefficientSet_48kHz->firOrder);
    } else if (key == "/firFilter/coefficientSet_48kHz/dataSource") {
        EXPECT_FALSE(m.firFilter->coefficientSet_48kHz->dataSource);
    } else if (key == "/peakLimiter/eqFilters") {
        EXPECT_FALSE(m.peakLimiter->eqFilters);
    } else if (key == "/speakerProtection") {
        EXPECT_FALSE(m.speakerProtection);
    } else if (key == "/xoverFilters") {
        EXPECT_FALSE(m.xoverFilters);
    } else if (key == "/description") {
        EXPECT_FALSE(m.description);
    } else {
        FAIL() << "no check for " << key;
    }
}

// Null means absent only for optional keys. Null on a required key gives a Schema or Type error
// instead; see AcousticRoleNull and IdNull below.
INSTANTIATE_TEST_SUITE_P(Keys, NullOptional,
                         testing::Values("/polarity", "/trim", "/delay", "/eqFilters", "/eqFilters/0/qFactor",
                                         "/eqFilters/0/slope", "/firFilter/coefficientSet_48kHz",
                                         "/firFilter/coefficientSet_48kHz/firOrder",
                                         "/firFilter/coefficientSet_48kHz/dataSource", "/peakLimiter/eqFilters",
                                         "/speakerProtection", "/xoverFilters", "/description"));

// One change to the full document, and what reading it gives.
struct Case {
    // The test instance name, used by byName and PrintTo.
    const char* name;
    // JSON pointer into samples::full() where the edit is made.
    const char* pointer;
    std::optional<json> value;  // nullopt removes the key
    // The expected kind of result after the edit.
    Outcome outcome;
    // A fragment the error text must contain. The empty default matches any text, because find("")
    // returns 0.
    const char* textContains = "";
};

// gtest calls this to print a parameter in failure messages; without it a Case would be shown as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Edit : public testing::TestWithParam<Case> {};

// Each case edits one spot in the full sample, reads it, and checks the outcome and text. For
// Schema outcomes it also checks the full fixed message.
TEST_P(Edit, GivesTheExpectedOutcome)
{
    const Case& c = GetParam();
    const Result r = tryRead(samples::edited(samples::full(), c.pointer, c.value));
    // The actual error text is streamed so a wrong outcome shows what was thrown.
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    if (c.outcome == Outcome::Schema) {
        EXPECT_EQ(r.text, kSchema);
    }
    // For Reads cases the text is empty and the default fragment is empty, so this check passes.
    EXPECT_NE(r.text.find(c.textContains), std::string::npos) << r.text;
}

// Every enumeration field with a text outside its table, or a value that is not a text.
const auto byName = [](const auto& info) { return std::string(info.param.name); };

// Enumeration texts are matched case-sensitively ("inverting" fails). A value that is not a string
// also gives a Schema error rather than a library type error. Null on a required enumeration gives
// Schema too. ALLPASS is valid in EqType but must fail in LimiterEqType, so the two tables are
// separate. Crossover slopes are not here: they behave differently, see TypeErrors and
// XoverSlopeTable.
INSTANTIATE_TEST_SUITE_P(SchemaErrors, Edit, testing::Values(
    Case{"PolarityLowerCase", "/polarity", json("inverting"), Outcome::Schema},
    Case{"PolarityNotText", "/polarity", json(true), Outcome::Schema},
    Case{"DelayUnit", "/delay/unit", json("FEET"), Outcome::Schema},
    Case{"DelayUnitNumber", "/delay/unit", json(1), Outcome::Schema},
    Case{"EqType", "/eqFilters/1/eqType", json("NOTCH"), Outcome::Schema},
    Case{"EqSlope", "/eqFilters/0/slope", json("SLOPE_24DB"), Outcome::Schema},
    Case{"EqSlopeObject", "/eqFilters/0/slope", json::object(), Outcome::Schema},
    Case{"LimiterEqTypeOnlyInEqTable", "/peakLimiter/eqFilters/0/eqType", json("ALLPASS"), Outcome::Schema},
    Case{"LimiterEqSlope", "/rmsLimiter/eqFilters/0/slope", json("slope_0db"), Outcome::Schema},
    Case{"RmsLimiterEqType", "/rmsLimiter/eqFilters/0/eqType", json(2), Outcome::Schema},
    Case{"DataSource", "/firFilter/coefficientSet_48kHz/dataSource", json("GUESSED"), Outcome::Schema},
    Case{"FirType", "/firFilter/coefficientSet_48kHz/firType", json("FIR_DEF_XX"), Outcome::Schema},
    Case{"FirType96", "/firFilter/coefficientSet_96kHz/firType", json(""), Outcome::Schema},
    Case{"AcousticRole", "/speakerBandAcousticRole", json("WOOFER"), Outcome::Schema},
    Case{"AcousticRoleNull", "/speakerBandAcousticRole", json(nullptr), Outcome::Schema},
    Case{"FirTypeNull", "/firFilter/coefficientSet_48kHz/firType", json(nullptr), Outcome::Schema},
    Case{"LimiterSlopeNull", "/peakLimiter/eqFilters/0/slope", json(nullptr), Outcome::Schema}), byName);

// Numbers checked against the integer they become before they are converted.
INSTANTIATE_TEST_SUITE_P(RangeErrors, Edit, testing::Values(
    Case{"FirOrderHuge", "/firFilter/coefficientSet_48kHz/firOrder", json(1e30), Outcome::Schema},
    Case{"FirOrderHugeNegative", "/firFilter/coefficientSet_48kHz/firOrder", json(-1e30), Outcome::Schema},
    Case{"FirOrderTwoTo63", "/firFilter/coefficientSet_48kHz/firOrder", json(9223372036854775808.0), Outcome::Schema},
    Case{"FirOrderUnsignedBeyond", "/firFilter/coefficientSet_48kHz/firOrder",
         json(std::uint64_t{9223372036854775808u}), Outcome::Schema},
    Case{"FirOrderInfinity", "/firFilter/coefficientSet_48kHz/firOrder",
         json(std::numeric_limits<double>::infinity()), Outcome::Schema},
    Case{"FirOrderNaN", "/firFilter/coefficientSet_48kHz/firOrder", json(std::numeric_limits<double>::quiet_NaN()),
         Outcome::Schema},
    Case{"TmaxHuge", "/speakerProtection/tmax", json(1e30), Outcome::Schema},
    Case{"CtimeBeyondInt32", "/speakerProtection/ctime", json(2147483648.0), Outcome::Schema},
    Case{"AtimeBelowInt32", "/speakerProtection/atime", json(-2147483649.0), Outcome::Schema},
    Case{"RtimeUnsigned", "/speakerProtection/rtime", json(std::uint64_t{4294967296u}), Outcome::Schema},
    Case{"TkneeHuge", "/speakerProtection/tknee", json(-1e300), Outcome::Schema},
    Case{"TwallHuge", "/speakerProtection/twall", json(3e9), Outcome::Schema},
    // The edges that still fit.
    Case{"FirOrderLargestInteger", "/firFilter/coefficientSet_48kHz/firOrder",
         json(std::int64_t{9223372036854775807}), Outcome::Reads},
    Case{"FirOrderSmallestInteger", "/firFilter/coefficientSet_48kHz/firOrder",
         json(std::numeric_limits<std::int64_t>::min()), Outcome::Reads},
    Case{"FirOrderLargeFloat", "/firFilter/coefficientSet_48kHz/firOrder", json(9.2e18), Outcome::Reads},
    Case{"FirOrderMostNegativeFloat", "/firFilter/coefficientSet_48kHz/firOrder", json(-9223372036854775808.0),
         Outcome::Reads},
    Case{"TmaxLargestFitting", "/speakerProtection/tmax", json(2147483647.9), Outcome::Reads},
    Case{"TmaxSmallestFitting", "/speakerProtection/tmax", json(-2147483648.9), Outcome::Reads},
    Case{"BrmsIsNoInteger", "/speakerProtection/brms", json(1e30), Outcome::Reads}), byName);

// Every required key of every record, removed.
INSTANTIATE_TEST_SUITE_P(MissingKeys, Edit, testing::Values(
    Case{"Id", "/id", std::nullopt, Outcome::MissingKey, "key 'id' not found"},
    Case{"ScreenName", "/screenName", std::nullopt, Outcome::MissingKey, "key 'screenName' not found"},
    Case{"ShortName", "/shortName", std::nullopt, Outcome::MissingKey, "key 'shortName' not found"},
    Case{"Role", "/speakerBandAcousticRole", std::nullopt, Outcome::MissingKey, "'speakerBandAcousticRole'"},
    Case{"DelayBypass", "/delay/bypass", std::nullopt, Outcome::MissingKey, "key 'bypass' not found"},
    Case{"DelayUnit", "/delay/unit", std::nullopt, Outcome::MissingKey, "key 'unit' not found"},
    Case{"DelayValue", "/delay/value", std::nullopt, Outcome::MissingKey, "key 'value' not found"},
    Case{"EqBypass", "/eqFilters/0/bypass", std::nullopt, Outcome::MissingKey, "key 'bypass' not found"},
    Case{"EqType", "/eqFilters/0/eqType", std::nullopt, Outcome::MissingKey, "key 'eqType' not found"},
    Case{"EqFrequency", "/eqFilters/1/frequency", std::nullopt, Outcome::MissingKey, "key 'frequency' not found"},
    Case{"EqGain", "/eqFilters/1/gain", std::nullopt, Outcome::MissingKey, "key 'gain' not found"},
    Case{"LimiterAttack", "/peakLimiter/attack", std::nullopt, Outcome::MissingKey, "key 'attack' not found"},
    Case{"LimiterBypass", "/rmsLimiter/bypass", std::nullopt, Outcome::MissingKey, "key 'bypass' not found"},
    Case{"LimiterRelease", "/peakLimiter/release", std::nullopt, Outcome::MissingKey, "key 'release' not found"},
    Case{"LimiterThreshold", "/rmsLimiter/threshold", std::nullopt, Outcome::MissingKey, "key 'threshold' not found"},
    Case{"LimiterEqBypass", "/peakLimiter/eqFilters/0/bypass", std::nullopt, Outcome::MissingKey, "'bypass'"},
    Case{"LimiterEqType", "/peakLimiter/eqFilters/0/eqType", std::nullopt, Outcome::MissingKey, "'eqType'"},
    Case{"LimiterEqFrequency", "/peakLimiter/eqFilters/0/frequency", std::nullopt, Outcome::MissingKey, "'frequency'"},
    Case{"LimiterEqGain", "/rmsLimiter/eqFilters/0/gain", std::nullopt, Outcome::MissingKey, "'gain'"},
    Case{"LimiterEqQFactor", "/peakLimiter/eqFilters/0/qFactor", std::nullopt, Outcome::MissingKey,
         "key 'qFactor' not found"},
    Case{"LimiterEqSlope", "/rmsLimiter/eqFilters/0/slope", std::nullopt, Outcome::MissingKey, "'slope'"},
    Case{"FirBypass", "/firFilter/bypass", std::nullopt, Outcome::MissingKey, "key 'bypass' not found"},
    Case{"Coefficients", "/firFilter/coefficientSet_48kHz/coefficients", std::nullopt, Outcome::MissingKey,
         "'coefficients'"},
    Case{"FirType", "/firFilter/coefficientSet_96kHz/firType", std::nullopt, Outcome::MissingKey, "'firType'"},
    Case{"ProtAtime", "/speakerProtection/atime", std::nullopt, Outcome::MissingKey, "'atime'"},
    Case{"ProtBrms", "/speakerProtection/brms", std::nullopt, Outcome::MissingKey, "'brms'"},
    Case{"ProtBypass", "/speakerProtection/bypass", std::nullopt, Outcome::MissingKey, "'bypass'"},
    Case{"ProtCm", "/speakerProtection/cm", std::nullopt, Outcome::MissingKey, "'cm'"},
    Case{"ProtCtime", "/speakerProtection/ctime", std::nullopt, Outcome::MissingKey, "'ctime'"},
    Case{"ProtCvc", "/speakerProtection/cvc", std::nullopt, Outcome::MissingKey, "'cvc'"},
    Case{"ProtRm", "/speakerProtection/rm", std::nullopt, Outcome::MissingKey, "'rm'"},
    Case{"ProtRtime", "/speakerProtection/rtime", std::nullopt, Outcome::MissingKey, "'rtime'"},
    Case{"ProtRvc", "/speakerProtection/rvc", std::nullopt, Outcome::MissingKey, "'rvc'"},
    Case{"ProtTknee", "/speakerProtection/tknee", std::nullopt, Outcome::MissingKey, "'tknee'"},
    Case{"ProtTmax", "/speakerProtection/tmax", std::nullopt, Outcome::MissingKey, "'tmax'"},
    Case{"ProtTwall", "/speakerProtection/twall", std::nullopt, Outcome::MissingKey, "'twall'"},
    Case{"ProtZ", "/speakerProtection/z", std::nullopt, Outcome::MissingKey, "'z'"},
    Case{"XoBypassHi", "/xoverFilters/bypassHiPass", std::nullopt, Outcome::MissingKey, "'bypassHiPass'"},
    Case{"XoBypassLo", "/xoverFilters/bypassLoPass", std::nullopt, Outcome::MissingKey, "'bypassLoPass'"},
    Case{"XoFrequencyHi", "/xoverFilters/frequencyHiPass", std::nullopt, Outcome::MissingKey, "'frequencyHiPass'"},
    Case{"XoFrequencyLo", "/xoverFilters/frequencyLoPass", std::nullopt, Outcome::MissingKey, "'frequencyLoPass'"},
    Case{"XoSlopeHi", "/xoverFilters/slopeHiPass", std::nullopt, Outcome::MissingKey, "'slopeHiPass'"},
    Case{"XoSlopeLo", "/xoverFilters/slopeLoPass", std::nullopt, Outcome::MissingKey, "'slopeLoPass'"},
    // Optional keys may go.
    Case{"EqQFactorOptional", "/eqFilters/0/qFactor", std::nullopt, Outcome::Reads},
    Case{"EqSlopeOptional", "/eqFilters/0/slope", std::nullopt, Outcome::Reads},
    Case{"LimiterEqFiltersOptional", "/peakLimiter/eqFilters", std::nullopt, Outcome::Reads},
    Case{"FirOrderOptional", "/firFilter/coefficientSet_48kHz/firOrder", std::nullopt, Outcome::Reads},
    Case{"DescriptionOptional", "/firFilter/coefficientSet_48kHz/description", std::nullopt, Outcome::Reads}), byName);

// Values of the wrong JSON type: the JSON library's type error.
INSTANTIATE_TEST_SUITE_P(TypeErrors, Edit, testing::Values(
    Case{"XoverAsArray", "/xoverFilters", json::array({1, 2}), Outcome::TypeError, "cannot use at() with array"},
    Case{"DelayAsText", "/delay", json("1 ms"), Outcome::TypeError, "with string"},
    Case{"IdNumber", "/id", json(7), Outcome::TypeError, "type must be string, but is number"},
    Case{"IdNull", "/id", json(nullptr), Outcome::TypeError, "type must be string, but is null"},
    Case{"ShortNameBool", "/shortName", json(false), Outcome::TypeError, "type must be string"},
    Case{"DescriptionNumber", "/description", json(1), Outcome::TypeError, "type must be string"},
    Case{"BypassNumber", "/delay/bypass", json(0), Outcome::TypeError, "type must be boolean, but is number"},
    Case{"BypassText", "/xoverFilters/bypassHiPass", json("true"), Outcome::TypeError, "type must be boolean"},
    Case{"TrimText", "/trim", json("3"), Outcome::TypeError, "type must be number, but is string"},
    Case{"FrequencyBool", "/eqFilters/0/frequency", json(true), Outcome::TypeError, "type must be number, but is boolean"},
    Case{"QFactorArray", "/eqFilters/0/qFactor", json::array(), Outcome::TypeError, "type must be number"},
    Case{"EqFiltersObject", "/eqFilters", json::object(), Outcome::TypeError, "type must be array, but is object"},
    Case{"LimiterEqFiltersText", "/peakLimiter/eqFilters", json("none"), Outcome::TypeError, "type must be array"},
    Case{"EqFilterElementNumber", "/eqFilters/1", json(5), Outcome::TypeError, "cannot use at() with number"},
    Case{"CoefficientsObject", "/firFilter/coefficientSet_48kHz/coefficients", json::object(), Outcome::TypeError,
         "type must be array"},
    Case{"CoefficientBool", "/firFilter/coefficientSet_48kHz/coefficients/0", json(true), Outcome::TypeError,
         "type must be number, but is boolean"},
    Case{"CoefficientText", "/firFilter/coefficientSet_48kHz/coefficients/2", json("0.1"), Outcome::TypeError,
         "type must be number"},
    Case{"FirOrderText", "/firFilter/coefficientSet_48kHz/firOrder", json("9"), Outcome::TypeError,
         "type must be number"},
    Case{"FirOrderBool", "/firFilter/coefficientSet_48kHz/firOrder", json(true), Outcome::TypeError,
         "type must be number"},
    Case{"TmaxText", "/speakerProtection/tmax", json("552"), Outcome::TypeError, "type must be number"},
    Case{"XoverSlopeNumber", "/xoverFilters/slopeLoPass", json(3), Outcome::TypeError, "type must be string"},
    Case{"XoverSlopeNull", "/xoverFilters/slopeHiPass", json(nullptr), Outcome::TypeError, "type must be string"},
    Case{"FirFilterAsArray", "/firFilter", json::array(), Outcome::TypeError, "cannot use at() with array"}), byName);

// A top-level value that is not an object fails on the first at() call, whatever its JSON kind,
// null included.
TEST(SpeakerSettingModel, DocumentThatIsNoObject)
{
    for (const json& document : {json::array(), json(nullptr), json("x"), json(1.5)}) {
        const Result r = tryRead(document);
        EXPECT_EQ(r.outcome, Outcome::TypeError) << document.dump();
        EXPECT_NE(r.text.find("cannot use at()"), std::string::npos) << r.text;
    }
}

// Three optional shapes inside records, each built from the minimal sample so nothing else can
// hide the result.
TEST(SpeakerSettingModel, OptionalFieldsOfRecords)
{
    // An "eqFilters" element without "qFactor" and "slope" reads.
    auto document = samples::minimal();
    // Only the four required EQ keys are given; an integer frequency and gain must also be
    // accepted.
    document["eqFilters"] = json::parse(R"([{"bypass": false, "eqType": "LOWPASS", "frequency": 90, "gain": 0}])");
    EXPECT_FALSE(readSpeakerSettingModel(document).eqFilters->front().qFactor);

    // "firFilter" with only "bypass" reads with both coefficient sets empty.
    document = samples::minimal();
    // A firFilter with only its bypass flag: both coefficient sets are optional.
    document["firFilter"] = {{"bypass", true}};
    const auto m = readSpeakerSettingModel(document);
    EXPECT_TRUE(m.firFilter->bypass);
    EXPECT_FALSE(m.firFilter->coefficientSet_48kHz);
    EXPECT_FALSE(m.firFilter->coefficientSet_96kHz);

    // An empty "eqFilters" array reads as an empty list, not as an absent one.
    document = samples::minimal();
    // An empty array is kept as an engaged, empty optional; only null or a missing key means
    // absent.
    document["eqFilters"] = json::array();
    const auto empty = readSpeakerSettingModel(document);
    ASSERT_TRUE(empty.eqFilters);
    EXPECT_TRUE(empty.eqFilters->empty());
}

// A floating firOrder is truncated toward zero: 9.99 gives 9 and -1.9 gives -1, not -2. An integer
// past 32 bits (4294967301) keeps its value, and an unsigned 7 gives 7.
TEST(SpeakerSettingModel, FirOrderCutsTheFractionOff)
{
    for (const auto& [given, expected] : std::vector<std::pair<json, std::int64_t>>{
             {json(9.99), 9}, {json(-1.9), -1}, {json(4294967301LL), 4294967301LL}, {json(7u), 7}}) {
        auto document = samples::full();
        document["firFilter"]["coefficientSet_48kHz"]["firOrder"] = given;
        EXPECT_EQ(readSpeakerSettingModel(document).firFilter->coefficientSet_48kHz->firOrder, expected)
            << given.dump();
    }
}

// The first problem in key order is the one reported.
TEST(SpeakerSettingModel, FirstErrorInKeyOrderWins)
{
    // "delay" comes before "id": its type error wins over the missing id.
    auto document = samples::full();
    // Removing id would give MissingKey; the bypass type error in delay must come first.
    document.erase("id");
    document["delay"]["bypass"] = 1;
    EXPECT_EQ(tryRead(document).outcome, Outcome::TypeError);

    // A schema error in "eqFilters" comes before the missing "shortName".
    document = samples::full();
    document.erase("shortName");
    document["eqFilters"][0]["eqType"] = "NOTCH";
    // Schema, not MissingKey: eqFilters is read before shortName.
    EXPECT_EQ(tryRead(document).outcome, Outcome::Schema);

    // Within a record: "bypass" before "unit".
    document = samples::full();
    // The record has a bad unit text and no bypass or value. Finding the bypass message shows that
    // bypass is checked before unit is converted.
    document["delay"] = {{"unit", "LIGHTYEARS"}};
    EXPECT_EQ(tryRead(document).text.find("key 'bypass' not found") != std::string::npos, true);

    // Array elements in order: the second element's problem is not reached.
    document = samples::full();
    document["eqFilters"][0]["gain"] = "loud";
    document["eqFilters"][1]["eqType"] = "NOTCH";
    // The first element's text gain gives a type error; the second element's bad eqType is never
    // reached.
    EXPECT_EQ(tryRead(document).outcome, Outcome::TypeError);

    // The 48 kHz set is read before the 96 kHz set.
    document = samples::full();
    document["firFilter"]["coefficientSet_48kHz"]["firType"] = "NONE";
    document["firFilter"]["coefficientSet_96kHz"].erase("coefficients");
    // The 48 kHz set's invalid firType gives Schema before the 96 kHz set's missing coefficients
    // could give MissingKey.
    EXPECT_EQ(tryRead(document).outcome, Outcome::Schema);

    // Keys order within the protection: "atime" before "tmax".
    document = samples::full();
    document["speakerProtection"]["atime"] = "x";
    document["speakerProtection"]["tmax"] = 1e30;
    // The text atime gives a type error before tmax's range check could give Schema.
    EXPECT_EQ(tryRead(document).outcome, Outcome::TypeError);
}

// Every text of every enumeration table reads as its value.
template <typename E>
struct Named {
    // The JSON text of one enumerator, with the value it must read as.
    const char* text;
    E value;
};

TEST(SpeakerSettingModel, EnumerationTables)
{
    // Reads the full sample with one string put at the pointer; any error escapes and fails the
    // test.
    auto read = [](const char* pointer, const char* text) {
        return readSpeakerSettingModel(samples::edited(samples::full(), pointer, json(text)));
    };
    for (const auto& [text, value] : std::vector<Named<EqType>>{{"ALLPASS", EqType::ALLPASS},
                                                                {"HIGH_SHELF", EqType::HIGH_SHELF},
                                                                {"HIGHPASS", EqType::HIGHPASS},
                                                                {"LOW_SHELF", EqType::LOW_SHELF},
                                                                {"LOWPASS", EqType::LOWPASS},
                                                                {"PARAM_EQ", EqType::PARAM_EQ}}) {
        EXPECT_EQ((*read("/eqFilters/0/eqType", text).eqFilters)[0].eqType, value) << text;
    }
    // The ordinals are pinned as well as the mapping. ALLPASS is 0 and PARAM_EQ is 5, following
    // the table's order.
    EXPECT_EQ(static_cast<int>(EqType::ALLPASS), 0);
    EXPECT_EQ(static_cast<int>(EqType::PARAM_EQ), 5);

    // Only three EQ slope texts exist; SLOPE_24DB fails, as SchemaErrors shows.
    for (const auto& [text, value] : std::vector<Named<EqSlope>>{
             {"SLOPE_0DB", EqSlope::SLOPE_0DB}, {"SLOPE_12DB", EqSlope::SLOPE_12DB}, {"SLOPE_6DB", EqSlope::SLOPE_6DB}})
        EXPECT_EQ((*read("/eqFilters/0/slope", text).eqFilters)[0].slope, value) << text;
    // SLOPE_12DB is 1 and SLOPE_6DB is 2, so the ordinals follow the text order, not the slope in
    // dB.
    EXPECT_EQ(static_cast<int>(EqSlope::SLOPE_12DB), 1);
    EXPECT_EQ(static_cast<int>(EqSlope::SLOPE_6DB), 2);

    for (const auto& [text, value] : std::vector<Named<LimiterEqType>>{{"HIGH_SHELF", LimiterEqType::HIGH_SHELF},
                                                                       {"LOW_SHELF", LimiterEqType::LOW_SHELF},
                                                                       {"PARAM_EQ", LimiterEqType::PARAM_EQ}})
        EXPECT_EQ(read("/peakLimiter/eqFilters/0/eqType", text).peakLimiter->eqFilters->front().eqType, value);

    for (const auto& [text, value] : std::vector<Named<DelayUnit>>{{"METERS", DelayUnit::METERS},
                                                                   {"SECONDS", DelayUnit::SECONDS}})
        EXPECT_EQ(read("/delay/unit", text).delay->unit, value);

    for (const auto& [text, value] : std::vector<Named<DataSource>>{{"COMPUTED", DataSource::COMPUTED},
                                                                    {"MEASURED", DataSource::MEASURED},
                                                                    {"SPS", DataSource::SPS},
                                                                    {"UNKNOWN", DataSource::UNKNOWN}})
        EXPECT_EQ(read("/firFilter/coefficientSet_48kHz/dataSource", text).firFilter->coefficientSet_48kHz->dataSource,
                  value);

    // The order of this list is the required ordinal order. Inserting an enumerator mid-table
    // shifts every later value and breaks the check in the loop.
    const std::vector<Named<FirType>> firTypes{
        {"CUSTOM", FirType::CUSTOM},
        {"FIR_DEF", FirType::FIR_DEF},
        {"FIR_DEF_WT", FirType::FIR_DEF_WT},
        {"FIR_DEF_KM", FirType::FIR_DEF_KM},
        {"FIR_NEW_DIALOG", FirType::FIR_NEW_DIALOG},
        {"FIR_USER", FirType::FIR_USER},
        {"LIN_PHAS_BAND_PASS", FirType::LIN_PHAS_BAND_PASS},
        {"LIN_PHAS_HIGH_PASS", FirType::LIN_PHAS_HIGH_PASS},
        {"LIN_PHAS_LOW_PASS", FirType::LIN_PHAS_LOW_PASS},
        {"MIN_PHAS_BAND_PASS", FirType::MIN_PHAS_BAND_PASS},
        {"MIN_PHAS_HIGH_PASS", FirType::MIN_PHAS_HIGH_PASS},
        {"MIN_PHAS_LOW_PASS", FirType::MIN_PHAS_LOW_PASS}};
    for (std::size_t i = 0; i < firTypes.size(); ++i) {
        EXPECT_EQ(read("/firFilter/coefficientSet_48kHz/firType", firTypes[i].text).firFilter->coefficientSet_48kHz->firType,
                  firTypes[i].value);
        // Each FirType ordinal must equal its position in the list above.
        EXPECT_EQ(static_cast<std::size_t>(firTypes[i].value), i);
    }

    for (const auto& [text, value] : std::vector<Named<Polarity>>{{"INVERTING", Polarity::INVERTING},
                                                                  {"NON_INVERTING", Polarity::NON_INVERTING}})
        EXPECT_EQ(read("/polarity", text).polarity, value);

    // As with firTypes, each role's ordinal must equal its index here.
    const std::vector<Named<AcousticRole>> roles{
        {"FULL_RANGE", AcousticRole::FULL_RANGE},       {"GRADIENT_FRONT", AcousticRole::GRADIENT_FRONT},
        {"GRADIENT_REAR", AcousticRole::GRADIENT_REAR}, {"HIGH_FREQ", AcousticRole::HIGH_FREQ},
        {"LOW_FREQ", AcousticRole::LOW_FREQ},           {"LOW_STEERING", AcousticRole::LOW_STEERING},
        {"MID_FREQ", AcousticRole::MID_FREQ},           {"NOT_APPLICABLE", AcousticRole::NOT_APPLICABLE},
        {"SUB_BASS", AcousticRole::SUB_BASS},           {"UPPER_BASS", AcousticRole::UPPER_BASS}};
    for (std::size_t i = 0; i < roles.size(); ++i) {
        EXPECT_EQ(read("/speakerBandAcousticRole", roles[i].text).speakerBandAcousticRole, roles[i].value);
        EXPECT_EQ(static_cast<std::size_t>(roles[i].value), i);
    }
}

// The crossover slopes: every text of the table, and the silent fallback for any other text.
TEST(SpeakerSettingModel, XoverSlopeTable)
{
    // All 28 crossover slope texts in ordinal order; index i must read as the enumerator whose
    // value is i.
    const char* texts[] = {
        "XO_SLOPE_06_DB",             "XO_SLOPE_12_DB_BESSEL",      "XO_SLOPE_12_DB_BUTTERWORTH",
        "XO_SLOPE_12_DB_LINKW_RILEY", "XO_SLOPE_18_DB_BESSEL",      "XO_SLOPE_18_DB_BUTTERWORTH",
        "XO_SLOPE_24_DB_BESSEL",      "XO_SLOPE_24_DB_BUTTERWORTH", "XO_SLOPE_24_DB_LINKW_RILEY",
        "XO_SLOPE_30_DB_BESSEL",      "XO_SLOPE_30_DB_BUTTERWORTH", "XO_SLOPE_36_DB_BESSEL",
        "XO_SLOPE_36_DB_BUTTERWORTH", "XO_SLOPE_36_DB_LINKW_RILEY", "XO_SLOPE_42_DB_BESSEL",
        "XO_SLOPE_42_DB_BUTTERWORTH", "XO_SLOPE_48_DB_BESSEL",      "XO_SLOPE_48_DB_BUTTERWORTH",
        "XO_SLOPE_48_DB_LINKW_RILEY", "XO_SLOPE_Q05_12_DB_PEAKING", "XO_SLOPE_Q06_12_DB_PEAKING",
        "XO_SLOPE_Q07_12_DB_PEAKING", "XO_SLOPE_Q08_12_DB_PEAKING", "XO_SLOPE_Q10_12_DB_PEAKING",
        "XO_SLOPE_Q12_12_DB_PEAKING", "XO_SLOPE_Q15_12_DB_PEAKING", "XO_SLOPE_Q20_12_DB_PEAKING",
        "XO_SLOPE_THRU"};
    // The count 28 must match the array. Hi-pass takes entry value and lo-pass entry 27 - value.
    // The two always differ, since 28 is even, so each text is read in both fields and a field
    // mix-up shows.
    for (int value = 0; value < 28; ++value) {
        auto document = samples::full();
        document["xoverFilters"]["slopeHiPass"] = texts[value];
        document["xoverFilters"]["slopeLoPass"] = texts[27 - value];
        const auto x = *readSpeakerSettingModel(document).xoverFilters;
        EXPECT_EQ(static_cast<int>(x.slopeHiPass), value) << texts[value];
        EXPECT_EQ(static_cast<int>(x.slopeLoPass), 27 - value) << texts[27 - value];
    }
    // Unlike every other enumeration, an unknown crossover text reads without error as
    // XO_SLOPE_06_DB, ordinal 0. This holds for a wrong case and for the empty string as well.
    for (const char* unknown : {"XO_SLOPE_96_DB", "xo_slope_thru", ""}) {
        auto document = samples::full();
        document["xoverFilters"]["slopeHiPass"] = unknown;
        const auto x = *readSpeakerSettingModel(document).xoverFilters;
        EXPECT_EQ(x.slopeHiPass, XoverSlope::XO_SLOPE_06_DB) << unknown;
        EXPECT_EQ(static_cast<int>(x.slopeHiPass), 0);
    }
}
