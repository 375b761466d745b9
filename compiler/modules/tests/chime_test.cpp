// Tests of the Chime module class: class data, weights over tone-record counts,
// control offsets per channel and tone record, the parameter block, the
// failures, and the refusal of tone-record counts no DSP can hold.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "misc_kinds_helpers.h"
#include "tavrinocompiler/modules/chime.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace mk = lumeko::devices::tavrinocompiler::testing::misc;

namespace {

// Every Chime test builds its module through make, which hands the arguments to mk::tone_bank for
// ChimeSISD. The tests treat m as the output count, tones as the tone-record count, n as the input
// count and consecutive as whether the inputs are copied.
class Chime : public mk::KindTest {
protected:
    static std::shared_ptr<tc::Module> make(std::uint32_t m, std::uint32_t tones, std::uint32_t n = 1,
                                            bool consecutive = true) {
        return mk::tone_bank(ModuleClassIdx::ChimeSISD, m, tones, n, consecutive);
    }
};

// Forwards to mk::tone_offset. The argument order is control id, then tone record, then output,
// and the expectations below are written in that order.
std::uint32_t offset(const tc::Module& m, std::uint32_t ctrlId, std::uint32_t tone, std::uint32_t out) {
    return mk::tone_offset(m, ctrlId, tone, out);
}

// The names are three header controls, then the five partials with three words each, then the two
// gains. The lambda gives control 0 relation 2 and every other control relation 8. The template
// check probes four of its 53 words.
TEST_F(Chime, ClassData) {
    std::vector<std::string> names{"Start stop flag", "relative address to next tone storage", "tone counter"};
    for (const char* partial : {"fundamental", "second", "third", "fifth", "seventh"}) {
        for (const char* word : {" freq coef", " freq tap1", " freq tap2"}) {
            names.push_back(std::string(partial) + word);
        }
    }
    names.push_back("gain fading");
    names.push_back("gain");
    // This guards the arithmetic: 3 + 5 × 3 + 2 = 20 controls.
    ASSERT_EQ(names.size(), 20u);
    mk::expect_class_data({ModuleClassIdx::ChimeSISD,
                           "ChimeSISD",
                           false,
                           ModuleClassIdx::ChimeSISD,
                           ModuleClassIdx::ChimeSISD,
                           mk::controls_of(names, [](std::uint32_t i) { return i == 0 ? 2u : 8u; }),
                           53,
                           {{0, 0x59be01000000u}, {43, 0xa903fffffff8u}, {51, 0x282470000000u}, {52, 0u}}});
}

TEST_F(Chime, ConsistentOverChannelsToneRecordsAndRates) {
    // Every control word defaults to 0.
    const tct::default_word_fn zero = [](const tct::control_point&) -> std::optional<std::uint32_t> { return 0u; };
    // Each tone count is crossed with the SISD grid of 1, 2, 3 and 7 inputs and outputs, which
    // gives 16 cases per count. A count of 0 exercises the block with no tone records.
    for (std::uint32_t tones : {0u, 1u, 2u, 5u}) {
        for (auto c : tct::channel_grid(false, {tones})) tct::expect_consistent(ModuleClassIdx::ChimeSISD, c, zero);
    }
    // This case adds copied inputs with unequal counts (2 in, 3 out), which the grid does not
    // cover.
    tct::consistency_case copied;
    copied.inputs = 2;
    copied.outputs = 3;
    copied.params = {1};
    copied.inpConsecutive = false;
    tct::expect_consistent(ModuleClassIdx::ChimeSISD, copied, zero);
}

TEST_F(Chime, OneOutputOneToneRecord) {
    auto m = make(1, 1);
    // The block is 3 header words plus 19 (P + 2) words per output, so one output with P = 1 gives
    // 3 + 57 = 60. That is the third weight here.
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{73, 53, 60, 0, 0, 0, 1, 0, 0}));
    // The header's third word is 19 times the tone-record count: 19 here, 38 for P = 2, 0 for P =
    // 0 and 57 for P = 3 in the tests below.
    std::vector<std::uint32_t> expected{1, 0xC1002, 19, 0, 12};
    expected.insert(expected.end(), 55, 0);
    EXPECT_EQ(mk::written_block(*m), expected);
    EXPECT_EQ(mk::written_block(*m, 96000), expected) << "the rate changes nothing";
    EXPECT_EQ(offset(*m, 0, 0, 0), 3u);
    EXPECT_EQ(offset(*m, 1, 0, 0), 41u);
    EXPECT_EQ(offset(*m, 3, 0, 0), 43u);
    // Control 19 lands on 59, the last word of the 60-word block.
    EXPECT_EQ(offset(*m, 19, 0, 0), 59u);
}

TEST_F(Chime, TwoOutputsTwoToneRecords) {
    auto m = make(2, 2);
    // 3 + 2 × 19 × (2 + 2) = 155 words.
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 155u);
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 139u);
    const auto words = mk::written_block(*m);
    ASSERT_EQ(words.size(), 155u);
    EXPECT_EQ(words[2], 38u);
    EXPECT_EQ(words[4], 12u);
    // Word 80 is word 4 one output stride later: 4 + 19 × 4.
    EXPECT_EQ(words[80], 12u);
    EXPECT_EQ(offset(*m, 0, 1, 0), 3u) << "the start flag ignores the tone record";
    EXPECT_EQ(offset(*m, 0, 0, 1), 79u);
    // 154 is the last word of the 155-word block.
    EXPECT_EQ(offset(*m, 19, 1, 1), 154u);
    EXPECT_EQ(offset(*m, 2, 1, 0), 61u);
}

TEST_F(Chime, NoToneRecordsAndNoOutputs) {
    auto none = make(2, 0);
    // 3 + 2 × 19 × 2 = 79.
    EXPECT_EQ(none->weightV[tc::WGHT_PARAM_MEM], 79u);
    const auto words = mk::written_block(*none);
    ASSERT_EQ(words.size(), 79u);
    EXPECT_EQ(words[2], 0u);

    // With no outputs only the three header words remain. The lambda gives the DSP record write
    // address 0xC1500, and the header's second word carries it.
    auto silent = make(0, 3);
    EXPECT_EQ(silent->weightV[tc::WGHT_PARAM_MEM], 3u);
    EXPECT_EQ(silent->weightV[tc::WGHT_CYCLES], 7u);
    const auto header = mk::written_block(*silent, 48000, 0, 0,
                                          [](tc::dsp_t& d) { d.modWriteAddrVV[mk::kModIdx].push_back(0xC1500); });
    EXPECT_EQ(header, (std::vector<std::uint32_t>{0, 0xC1500, 57}));
}

TEST_F(Chime, CopiedInputsAddToCyclesAndProgMem) {
    mk::expect_copy_cost(*make(1, 1, 2), *make(1, 1, 2, false), 4);
}

TEST_F(Chime, UnknownControlFails) {
    // Id 20 is one past the last of the 20 controls (0 to 19). 4000000000 checks a far-out id.
    mk::expect_unknown_controls(*make(1, 1), {20u, 4000000000u}, {0, 8, "?"},
                                "ChimeSISDModule::calc_param_offset: Module Class ChimeSISD");
}

TEST_F(Chime, MissingToneRecordCountFailsWithoutLine) {
    mk::expect_missing_tone_count_fails_silently(ModuleClassIdx::ChimeSISD);
}

TEST_F(Chime, ToneRecordCountBeyondParameterMemoryIsRefused) {
    // 19 (P + 2) + 3 words for one output: P = 2153 gives 40948 of the 40960.
    EXPECT_EQ(make(1, 2153)->weightV[tc::WGHT_PARAM_MEM], 40948u);
    // 0xFFFFFFFF records would wrap 19 (P + 2) round to 19.
    for (std::uint32_t tones : {2154u, 0xFFFFFFFFu}) {
        // 2154 records need 19 × 2156 + 3 = 40967 words, past 40960. The refused bank must then
        // throw when asked for the last control's offset.
        auto m = mk::refused_tone_bank(ModuleClassIdx::ChimeSISD, "ChimeSISD", tones);
        EXPECT_THROW(m->calc_param_offset(m->controlV[19], 0, 0), std::runtime_error);
    }
}

}  // namespace
