// Consistency of the limiter, dynamic-equaliser and pilot detection classes:
// for a grid of channel counts, class parameters and rates, each block is as
// long as its ParamMem weight and every control offset lands on the control's
// default word.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/Logger.h>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "tavrinocompiler/modules/module.h"

namespace tt = lumeko::devices::tavrinocompiler::testing;

namespace {

// One class under test: its index, whether it is SIMD (which picks the channel grid), the class
// parameter lists to try, and the expected word at each control offset.
struct class_case {
    ModuleClassIdx idx;
    bool simd;
    std::vector<std::vector<std::uint32_t>> paramSets;  // {} for classes without a class parameter
    // Maps a control point of a built module to its expected word; an empty optional is also a
    // possible answer.
    tt::default_word_fn defaults;
};

// Defaults per control as the class descriptions list them.
tt::default_word_fn temp_limiter_defaults() {
    // Each row is a control id, then the word expected at 48000, then the word at the other rates.
    // Every row here repeats one word, so the temperature limiter's words do not change with rate.
    // Control 22, the meter address, gets no row.
    return tt::defaults_by_rate({{0, 0x43f4c93a, 0x43f4c93a},  {1, 0x3f7fff51, 0x3f7fff51},
                                 {2, 0x372ec2c6, 0x372ec2c6},  {3, 0, 0},
                                 {4, 0x0b7407f0, 0x0b7407f0},  {5, 0x7ffffff7, 0x7ffffff7},
                                 {6, 0x0d59cc00, 0x0d59cc00},  {7, 0, 0},
                                 {8, 0x0b7407f0, 0x0b7407f0},  {9, 0x7ffffff7, 0x7ffffff7},
                                 {10, 0x0d59cc00, 0x0d59cc00}, {11, 0x47480000, 0x47480000},
                                 {12, 0x3f7ab8ca, 0x3f7ab8ca}, {13, 0x3ca8e6b3, 0x3ca8e6b3},
                                 {14, 0x3f7fffdd, 0x3f7fffdd}, {15, 0x360bcf5b, 0x360bcf5b},
                                 {16, 0x3f7fffdd, 0x3f7fffdd}, {17, 0x360bcf5b, 0x360bcf5b},
                                 {18, 0x44000000, 0x44000000}, {19, 0x44000000, 0x44000000},
                                 {20, 0x44000000, 0x44000000}, {21, 1, 1}});
}

tt::default_word_fn temp_limiter_filter_defaults() {
    // Rows follow the filter class's own numbering: Linear Gain is 1 and Measured Voltage Scaling
    // is 2, and both expect the same word. Control 0 is left to the lambda below, because its word
    // depends on the section count.
    const auto rows = tt::defaults_by_rate({{1, 0x43f4c93a, 0x43f4c93a},  {2, 0x43f4c93a, 0x43f4c93a},
                                            {3, 0x3f7fff51, 0x3f7fff51},  {4, 0x372ec2c6, 0x372ec2c6},
                                            {5, 0, 0},                    {6, 0x0b7407f0, 0x0b7407f0},
                                            {7, 0x7ffffff7, 0x7ffffff7},  {8, 0x0d59cc00, 0x0d59cc00},
                                            {9, 0, 0},                    {10, 0x0b7407f0, 0x0b7407f0},
                                            {11, 0x7ffffff7, 0x7ffffff7}, {12, 0x0d59cc00, 0x0d59cc00},
                                            {13, 0x47480000, 0x47480000}, {14, 0x3f7ab8ca, 0x3f7ab8ca},
                                            {15, 0x3ca8e6b3, 0x3ca8e6b3}, {16, 0x44000000, 0x44000000},
                                            {17, 0x44000000, 0x44000000}, {18, 0x3f7fffdd, 0x3f7fffdd},
                                            {19, 0x360bcf5b, 0x360bcf5b}, {20, 0x44000000, 0x44000000},
                                            {21, 0x3f7fffdd, 0x3f7fffdd}, {22, 0x360bcf5b, 0x360bcf5b},
                                            {23, 1, 1}});
    // rows is captured by value, so the returned function holds its own table after this function
    // returns. Every control other than 0 falls through to that table.
    return [rows](const tt::control_point& p) -> std::optional<std::uint32_t> {
        // "Biquad_Parameters" points at b1 = 0 of the first section; without
        // sections it shares the word of "Linear Gain".
        if (p.control.ctrl_id == 0) return p.module.paramsV.at(0) == 0 ? 0x43f4c93au : 0u;
        return rows(p);
    };
}

tt::default_word_fn pa_limiter_defaults() {
    // Attack and Release are the words the kinds test derives as 1 - exp(-1/240) and 1 -
    // exp(-1/800). No row here differs by rate.
    return tt::defaults_by_rate(
        {{0, 0x3f800000, 0x3f800000}, {1, 0x3b883fd1, 0x3b883fd1}, {2, 0x3aa3bcd6, 0x3aa3bcd6}, {3, 1, 1}});
}

tt::default_word_fn deq_defaults() {
    // Controls 0 to 2 point at the first word of a section, which is zero. RMS_Constant and Attack
    // take 1 - exp(-1/480) at 48000 and 1 - exp(-1/960) otherwise. Release takes 1 - exp(-1/12000)
    // and 1 - exp(-1/24000), as the derived-defaults test shows.
    return tt::defaults_by_rate({{0, 0, 0},
                                 {1, 0, 0},
                                 {2, 0, 0},
                                 {3, 0x3b086426, 0x3a887656},
                                 {4, 0x3f000000, 0x3f000000},
                                 {5, 0x3f800000, 0x3f800000},
                                 {6, 0x3b82248a, 0x3b82248a},
                                 {7, 0x3b086426, 0x3a887656},
                                 {8, 0x38aec161, 0x382ec250},
                                 {9, 0x3f800000, 0x3f800000},
                                 {10, 0, 0}});
}

tt::default_word_fn pilot_detection_defaults() {
    // Only the RMS time constant depends on rate: exp(-1/48000) at 48000 and exp(-1/96000)
    // otherwise.
    return tt::defaults_by_rate(
        {{0, 0x3f7a146e, 0x3f7a146e}, {1, 0xbcbd724d, 0xbcbd724d}, {2, 0x3f7ffea2, 0x3f7fff51}});
}

std::vector<class_case> all_classes() {
    // Section counts include zero, where control 0 shares its word with Linear Gain.
    const std::vector<std::vector<std::uint32_t>> sections{{0}, {1}, {3}};
    // No bands means no meter words, so the pipeline gives such a module no
    // meter entry and its writer (which always looks one up) fails; the
    // zero-band block is checked on its own in the kinds test.
    const std::vector<std::vector<std::uint32_t>> bands{{1}, {2}, {4}};
    // Each family appears as a SISD case and a SIMD case with the same defaults. Only the filter
    // limiter and the equaliser carry a class parameter.
    return {
        {ModuleClassIdx::TEMPLimSISD, false, {}, temp_limiter_defaults()},
        {ModuleClassIdx::TEMPLimSIMD, true, {}, temp_limiter_defaults()},
        {ModuleClassIdx::TempLimScFilterSISD, false, sections, temp_limiter_filter_defaults()},
        {ModuleClassIdx::TempLimScFilterSIMD, true, sections, temp_limiter_filter_defaults()},
        {ModuleClassIdx::PALimSISD, false, {}, pa_limiter_defaults()},
        {ModuleClassIdx::PALimSIMD, true, {}, pa_limiter_defaults()},
        {ModuleClassIdx::PALimScSISD, false, {}, pa_limiter_defaults()},
        {ModuleClassIdx::PALimScSIMD, true, {}, pa_limiter_defaults()},
        {ModuleClassIdx::DEQSISD, false, bands, deq_defaults()},
        {ModuleClassIdx::DEQSIMD, true, bands, deq_defaults()},
        {ModuleClassIdx::PilotDetectionSISD, false, {}, pilot_detection_defaults()},
        {ModuleClassIdx::PilotDetectionSIMD, true, {}, pilot_detection_defaults()},
    };
}

// Lets gtest print a case by its class number instead of dumping its bytes.
void PrintTo(const class_case& c, std::ostream* os) { *os << "class " << static_cast<std::uint32_t>(c.idx); }

class LimiterConsistency : public ::testing::TestWithParam<class_case> {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }
};

TEST_P(LimiterConsistency, BlockMatchesWeightsAndOffsets) {
    const class_case& c = GetParam();
    // A class without a class parameter runs once with an empty list, so every case goes through
    // the loop at least once.
    const auto paramSets = c.paramSets.empty() ? std::vector<std::vector<std::uint32_t>>{{}} : c.paramSets;
    for (const auto& params : paramSets) {
        // channel_grid gives the channel combinations for this SIMD flag and parameter list. cc is
        // a copy, so clearing inpConsecutive below does not carry over to the next point.
        for (auto cc : tt::channel_grid(c.simd, params)) {
            tt::expect_consistent(c.idx, cc, c.defaults);
            // Copied inputs change Cycles and ProgMem only; the block stays consistent.
            cc.inpConsecutive = false;
            tt::expect_consistent(c.idx, cc, c.defaults);
        }
    }
}

// Names each instance by the class name text at its class index, so a failure reads as a class
// name rather than a number.
INSTANTIATE_TEST_SUITE_P(AllClasses, LimiterConsistency, ::testing::ValuesIn(all_classes()),
                         [](const ::testing::TestParamInfo<class_case>& info) {
                             return std::string(lumeko::devices::tavrinocompilerinterface::module_class_name_texts
                                                    [static_cast<std::uint32_t>(info.param.idx)]);
                         });

}  // namespace
