// Tests of the Alarm module class: class data, weights over tone-record counts,
// control offsets per channel and tone record, the parameter block, the
// failures, and the refusal of tone-record counts no DSP can hold.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "misc_kinds_helpers.h"
#include "tavrinocompiler/modules/alarm.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace mk = lumeko::devices::tavrinocompiler::testing::misc;

namespace {

// The five words that fill positions 8 to 12 of each channel's 13-word fixed part, which follows
// the 3 header words. They are compared bit for bit as unsigned words.
const std::vector<std::uint32_t> kSineCoefficients{0x3fc90fdb, 0xbf255de7, 0x3da335e3, 0xbb996966, 0x39283c1a};

class Alarm : public mk::KindTest {
protected:
    // Forwards to tone_bank for AlarmSISD. The third and fourth arguments default to 1 and true,
    // so calls that give only two numbers get that setup; passing false is how the copy-cost test
    // gets copied inputs.
    static std::shared_ptr<tc::Module> make(std::uint32_t m, std::uint32_t tones, std::uint32_t n = 1,
                                            bool consecutive = true) {
        return mk::tone_bank(ModuleClassIdx::AlarmSISD, m, tones, n, consecutive);
    }
};

// Argument order is control, tone record, output, passed to tone_offset unchanged.
std::uint32_t offset(const tc::Module& m, std::uint32_t ctrlId, std::uint32_t tone, std::uint32_t out) {
    return mk::tone_offset(m, ctrlId, tone, out);
}

// The lambda gives each control's second field by index: 2 for the start flag and 8 for the seven
// others. The program is 49 words long, checked at positions 0, 18 and 47 and at its zero last
// word.
TEST_F(Alarm, ClassData) {
    mk::expect_class_data({ModuleClassIdx::AlarmSISD,
                           "AlarmSISD",
                           false,
                           ModuleClassIdx::AlarmSISD,
                           ModuleClassIdx::AlarmSISD,
                           mk::controls_of({"Start stop flag", "relative address to next tone storage", "time counter",
                                            "increment for angle increment", "angle increment", "offset",
                                            "rectification gain", "output gain"},
                                           [](std::uint32_t i) { return i == 0 ? 2u : 8u; }),
                           49,
                           {{0, 0x59be01000000u}, {18, 0xa803fffffffcu}, {47, 0x282270000000u}, {48, 0u}}});
}

TEST_F(Alarm, ConsistentOverChannelsToneRecordsAndRates) {
    // Control 1 defaults to 12 at both rates, the same 12 that appears in the written records.
    const auto defaults = tct::defaults_by_rate(
        {{0, 0, 0}, {1, 12, 12}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}});
    // The tone counts include 0, covering a bank with no records at all. The case after the loop
    // adds 3 non-consecutive inputs, 2 outputs and 2 records.
    for (std::uint32_t tones : {0u, 1u, 3u, 8u}) {
        for (auto c : tct::channel_grid(false, {tones})) tct::expect_consistent(ModuleClassIdx::AlarmSISD, c, defaults);
    }
    tct::consistency_case copied;
    copied.inputs = 3;
    copied.outputs = 2;
    copied.params = {2};
    copied.inpConsecutive = false;
    tct::expect_consistent(ModuleClassIdx::AlarmSISD, copied, defaults);
}

TEST_F(Alarm, OneOutputOneToneRecord) {
    auto m = make(1, 1);
    // The block size follows 3 + outputs × (13 + 7 × records). Here that is 3 + 1 × 20 = 23, the
    // third weight.
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{63, 49, 23, 4, 0, 0, 1, 0, 0}));
    // The third word is 5 + 7 × records = 12. Across these tests it depends on the record count
    // alone, giving 5, 26 and 33 elsewhere.
    std::vector<std::uint32_t> expected{1, 0xC1002, 12, 0, 12, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), kSineCoefficients.begin(), kSineCoefficients.end());
    for (std::uint32_t w : {12u, 0u, 0u, 0u, 0u, 0u, 0u}) expected.push_back(w);
    EXPECT_EQ(mk::written_block(*m), expected);
    EXPECT_EQ(mk::written_block(*m, 96000), expected) << "the rate changes nothing";
    EXPECT_EQ(offset(*m, 0, 0, 0), 3u);
    // Control 0 sits at the channel's first word, 3, and controls 1 to 7 fill the single 7-word
    // record at 16 to 22.
    for (std::uint32_t id = 1; id <= 7; ++id) EXPECT_EQ(offset(*m, id, 0, 0), 15u + id);
}

TEST_F(Alarm, TwoOutputsThreeToneRecords) {
    // The channel stride is 13 + 7 × 3 = 34, so output 1 starts at 3 + 34 = 37 and the block is 3
    // + 2 × 34 = 71 words. Control 4 of record 2 there is 37 + 12 + 4 + 2 × 7 = 67.
    auto m = make(2, 3);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 71u);
    // Cycles of 117 here, 9 with no outputs and 63 in the one-output test are consistent with 9
    // plus 54 per output.
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 117u);
    EXPECT_EQ(m->weightV[tc::WGHT_MODULO_MEM], 8u);
    const auto words = mk::written_block(*m);
    ASSERT_EQ(words.size(), 71u);
    EXPECT_EQ(words[2], 26u);
    EXPECT_EQ(offset(*m, 0, 0, 0), 3u);
    EXPECT_EQ(offset(*m, 0, 2, 1), 37u) << "the start flag ignores the tone record";
    EXPECT_EQ(offset(*m, 4, 2, 1), 67u);
    // Second channel's header repeats the first one's.
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin() + 3, words.begin() + 16),
              std::vector<std::uint32_t>(words.begin() + 37, words.begin() + 50));
}

TEST_F(Alarm, NoToneRecords) {
    // With no records, each channel is just its 13 fixed words: 3 + 2 × 13 = 29, and output 1
    // starts at 3 + 13 = 16.
    auto m = make(2, 0);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 29u);
    const auto words = mk::written_block(*m);
    ASSERT_EQ(words.size(), 29u);
    EXPECT_EQ(words[2], 5u);
    EXPECT_EQ(offset(*m, 0, 0, 1), 16u);
}

TEST_F(Alarm, NoOutputsWritesTheHeaderOnly) {
    auto m = make(0, 4);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 3u);
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 9u);
    // The pushed write address becomes the second word. The third is still 5 + 7 × 4 = 33, though
    // no channel follows it.
    const auto words =
        mk::written_block(*m, 48000, 0, 0, [](tc::dsp_t& d) { d.modWriteAddrVV[mk::kModIdx].push_back(0xC1500); });
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 0xC1500, 33}));
}

TEST_F(Alarm, WriterReadsTheNamedOutput) {
    auto m = make(3, 1);
    // Writer index 2 moves the second word from the default 0xC1002 to 0xC1004.
    EXPECT_EQ(mk::written_block(*m, 48000, 9, 2)[1], 0xC1004u);
}

TEST_F(Alarm, CopiedInputsAddToCyclesAndProgMem) {
    mk::expect_copy_cost(*make(2, 1, 3), *make(2, 1, 3, false), 6);
}

TEST_F(Alarm, UnknownControlFails) {
    // 8 is one past the last id, 7; 123 is far beyond it.
    mk::expect_unknown_controls(*make(1, 1), {8u, 123u}, {0, 8, "?"},
                                "AlarmSISDModule::calc_param_offset(): Module Class AlarmSISD");
}

TEST_F(Alarm, MissingToneRecordCountFailsWithoutLine) {
    mk::expect_missing_tone_count_fails_silently(ModuleClassIdx::AlarmSISD);
}

TEST_F(Alarm, ToneRecordCountBeyondParameterMemoryIsRefused) {
    // 7P + 16 words for one output: P = 5849 fills 40959 of the 40960 words.
    EXPECT_EQ(make(1, 5849)->weightV[tc::WGHT_PARAM_MEM], 40959u);
    // 613566757 records would wrap 7P + 13 round to 16.
    for (std::uint32_t tones : {5850u, 613566757u, 0xFFFFFFFFu}) {
        // A count of 5850 needs 7 × 5850 + 16 = 40966 words, over 40960. 7 × 613566757 =
        // 4294967299 = 2^32 + 3, so a 32-bit sum would look as small as an empty bank. 0xFFFFFFFF
        // is the largest count.
        auto m = mk::refused_tone_bank(ModuleClassIdx::AlarmSISD, "AlarmSISD", tones);
        // A refused count leaves the param-memory weight at 0, not at a wrapped size.
        EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 0u);
        // The count is read after the first two header words.
        EXPECT_EQ(mk::throwing_block<std::runtime_error>(*m), (std::vector<std::uint32_t>{1, 0xC1002}));
    }
    // Many outputs of a modest count overflow the block as well.
    auto wide = tc::moduleFactory(ModuleClassIdx::AlarmSISD);
    // 2000 outputs with 3 records need 3 + 2000 × 34 = 68003 words, far past 40960, though each
    // channel alone is small.
    wide->nrOfOutputs = 2000;
    wide->paramsV = {3};
    // The refusal comes from calc_param_mem itself, with no block written.
    EXPECT_THROW(wide->calc_param_mem(), std::runtime_error);
}

}  // namespace
