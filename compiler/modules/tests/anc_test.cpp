// Tests of the ANC module class: class data, weights, control offsets, the
// parameter block at both rates and the failures with their log lines.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "misc_kinds_helpers.h"
#include "tavrinocompiler/modules/anc.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace mk = lumeko::devices::tavrinocompiler::testing::misc;

namespace {

class Anc : public mk::KindTest {
protected:

    static std::shared_ptr<tc::Module> make(std::uint32_t n = 2, std::uint32_t m = 1, bool consecutive = true,
                                            std::uint32_t rate = 48000) {
        // Defaults are two inputs, one output, consecutive inputs and 48000. The rate is
        // forwarded, so weights are computed at it.
        return mk::module_of(ModuleClassIdx::ANCSISD, n, m, consecutive, rate);
    }
};

// The block as the class writes it by default, with the rate-dependent words.
std::vector<std::uint32_t> expected_block(std::uint32_t rms, std::uint32_t fs, std::uint32_t fading) {
    // Words 4, 7 and 8 carry the rate-dependent RMS and the rate itself. Word 11 holds Look-up
    // Table Size, 28, which matches the table words that begin at 14. The whole block is 14 + 28 +
    // 5 = 47 words, equal to the third weight.
    std::vector<std::uint32_t> w{0xC0000, 0xC1002,    0xC0001,    0xE6008, rms,        0,
                                 0x3a83126f, fs,   fs,         0,       0x4cc35001, 28,
                                 0x40000000, 0x3e800000};
    // Control 5, the table, occupies positions 14 to 41 with 28 equal words.
    w.insert(w.end(), 28, 0x3f800000);
    // Maximum Gain lands at 42 and fading at 44, followed by Freeze and Bypass at 45 and 46.
    for (std::uint32_t x : {0x404a62c2u, 0x3f800000u, fading, 0u, 0u}) w.push_back(x);
    return w;
}

// Only index 10, Address_of_Meter_Data, gets 7 from the lambda; the other ten controls get 0.
TEST_F(Anc, ClassData) {
    mk::expect_class_data({ModuleClassIdx::ANCSISD,
                           "ANCSISD",
                           false,
                           ModuleClassIdx::ANCSISD,
                           ModuleClassIdx::ANCSISD,
                           mk::controls_of({"RMS", "Gap Threshold", "Gap Time", "Look-up Table Normalization",
                                            "Look-up Table Size", "Look-up Table", "Maximum Gain",
                                            "Gain-fading speed", "Freeze", "Bypass", "Address_of_Meter_Data"},
                                           [](std::uint32_t i) { return i == 10 ? 7u : 0u; }),
                           59,
                           {{0, 0x59be0c000000u}, {27, 0x703e11029b20u}, {57, 0x3b6470800000u}, {58, 0u}}});
}

TEST_F(Anc, ConsistentOverChannelGridAndRates) {
    // Control 2 defaults to the rate itself, 48000 or 96000. Only controls 0, 2 and 7 change with
    // the rate.
    const auto defaults = tct::defaults_by_rate({{0, 0x3f7fe092, 0x3f7ff048},
                                                 {1, 0x3a83126f, 0x3a83126f},
                                                 {2, 48000, 96000},
                                                 {3, 0x4cc35001, 0x4cc35001},
                                                 {4, 28, 28},
                                                 {5, 0x3f800000, 0x3f800000},
                                                 {6, 0x404a62c2, 0x404a62c2},
                                                 {7, 0x3620f66a, 0x35a0f664},
                                                 {8, 0, 0},
                                                 {9, 0, 0}});
    mk::expect_consistent_grid(ModuleClassIdx::ANCSISD, {2, 3, 4}, {1, 2}, defaults);
}

TEST_F(Anc, TwoInputsAt48k) {
    auto m = make();
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{67, 59, 47, 0, 0, 3, 1, 0, 0}));
    EXPECT_EQ(mk::written_block(*m, 48000), expected_block(0x3f7fe092, 48000, 0x3620f66a));
    // The ten offsets line up with the block. Gap Threshold is at 6 and Gap Time at 7, where fs
    // sits. Normalization is at 10, the table size at 11 and the table at 14. Maximum Gain is at
    // 42, then fading, Freeze and Bypass at 44 to 46.
    mk::expect_fixed_offsets(*m, {4, 6, 7, 10, 11, 14, 42, 44, 45, 46}, 5, 3, "indices are ignored");
}

TEST_F(Anc, OtherRatesTakeThe96kWords) {
    auto m = make(2, 1, true, 96000);
    const auto other = expected_block(0x3f7ff048, 96000, 0x35a0f664);
    EXPECT_EQ(mk::written_block(*m, 96000), other);
    // 44100 receives the same words as 96000: only exactly 48000 takes the first set.
    EXPECT_EQ(mk::written_block(*m, 44100), other);
}

TEST_F(Anc, CopiedInputsAddToCyclesAndProgMemOnly) {
    auto base = make();
    auto copied = make(2, 1, false);
    // Only the first two weights grow, by 4 each, and patch points grow by 2; param memory stays
    // 47.
    EXPECT_EQ(copied->weightV, (std::vector<std::uint32_t>{71, 63, 47, 0, 0, 3, 3, 0, 0}));
    EXPECT_EQ(base->weightV[tc::WGHT_PATCH_POINTS] + 2, copied->weightV[tc::WGHT_PATCH_POINTS]);
}

TEST_F(Anc, UnknownControlFails) {
    // 11 and 1000 lie past the last id, 10, which is listed with them.
    mk::expect_unknown_controls(*make(), {10u, 11u, 1000u}, {0, 7, "Address_of_Meter_Data"},
                                "ANCSISDModule::calc_param_offset: Module Class ANCSISD");
}

TEST_F(Anc, MissingMeterRegionFailsAfterThreeWords) {
    const auto words = mk::fatally_failed_block(
        *make(), 48000, [](tc::dsp_t& d) { d.modMeterMemAddrM.clear(); },
        "ANCSISDModule::writeParamV: MODCLASS_ANC_SISD, Module Idx 2 modMeterMemAddrM empty!!!");
    // These are the block's first three words; the meter word, 0xE6008 in a full block, would come
    // fourth.
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0xC0000, 0xC1002, 0xC0001}));
}

// With one input the throw happens before any word is written.
TEST_F(Anc, OneInputFailsWithoutReadingPastTheTable) {
    // The block needs the second input's read address.
    EXPECT_TRUE(mk::throwing_block<std::runtime_error>(*make(1, 1)).empty());
}

}  // namespace
