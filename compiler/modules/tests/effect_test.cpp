// Tests of the Effect module class: class data, weights at both rates, control
// offsets, the parameter block, the failures with their log lines, and the
// refusal of more inputs than the block holds.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "misc_kinds_helpers.h"
#include "tavrinocompiler/modules/effect.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace mk = lumeko::devices::tavrinocompiler::testing::misc;

namespace {

// Word 4 of every expected block. The missing-region test removes the map entry that supplies it,
// so the writer stops just before this word.
constexpr std::uint32_t kDelayRegion = 0x200010;  // where prepared_dsp puts the module's region

class Effect : public mk::KindTest {
protected:

    static std::shared_ptr<tc::Module> make(std::uint32_t rate = 48000, bool consecutive = true,
                                            std::uint32_t m = 1) {
        // Builds a prepared EffectSISD module. m is raised to 3 only by the test that writes with
        // channel index 2, and consecutive=false gives the copied-input case.
        return mk::module_of(ModuleClassIdx::EffectSISD, 1, m, consecutive, rate);
    }
};

// Builds the expected 88-word parameter block: 15 leading words, 71 zeros, then a zero and the
// fade value. 88 is also the third weight at 48 kHz. The two delays and the fade change with the
// rate, e.g. 6144 and 18432 at 48 kHz, twice that at 96 kHz.
std::vector<std::uint32_t> expected_block(std::uint32_t shortDelay, std::uint32_t longDelay, std::uint32_t fade) {
    std::vector<std::uint32_t> w{0x200000,   0x1000000, shortDelay, longDelay,  kDelayRegion, 0xC0000, 0xC1002, 0,
                                 fade,       0x3f800000, 0,         0x3f800000, 0,            0,       0x3f800000};
    w.insert(w.end(), 71, 0);
    w.push_back(0);
    // The fade value recurs here at word 87, the offset of the last control.
    w.push_back(fade);
    return w;
}

TEST_F(Effect, ClassData) {
    mk::expect_class_data({ModuleClassIdx::EffectSISD,
                           "EffectSISD",
                           false,
                           ModuleClassIdx::EffectSISD,
                           ModuleClassIdx::EffectSISD,
                           mk::controls_of({"Start of Effect Preset", "Send Level", "Send Level Fading Coefficient",
                                            "Return Level", "Return Level Fading Coefficient"},
                                           [](std::uint32_t) { return 1u; }),
                           163,
                           {{0, 0x597e24000000u},
                            {10, 0xa918fffffffdu},
                            {108, 0x16040000000eu},
                            {161, 0x5d7f80800000u},
                            {162, 0u}}});
}

TEST_F(Effect, ConsistentOverOutputsAndRates) {
    // Each triple is a control index and its defaults at two rates. Controls 2 and 4 take the
    // block's fade values, 0x3a888888 at 48 kHz and 0x3a088888 at 96 kHz.
    const auto defaults = tct::defaults_by_rate({{0, 0x3f800000, 0x3f800000},
                                                 {1, 0, 0},
                                                 {2, 0x3a888888, 0x3a088888},
                                                 {3, 0, 0},
                                                 {4, 0x3a888888, 0x3a088888}});
    mk::expect_consistent_grid(ModuleClassIdx::EffectSISD, {1}, {1, 2, 3}, defaults);
}

TEST_F(Effect, OneInputAt48k) {
    auto m = make();
    // 163 matches the class's template word count and 88 the block length. The 79872 delay weight
    // doubles to 159744 at 96 kHz.
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{1000, 163, 88, 58, 79872, 0, 1, 0, 0}));
    EXPECT_EQ(mk::written_block(*m, 48000), expected_block(6144, 18432, 0x3a888888));
    // The five controls map in order to words 9, 7, 8, 86 and 87, so both fading coefficients land
    // on the block's fade words.
    mk::expect_fixed_offsets(*m, {9, 7, 8, 86, 87}, 0, 4, "the second index is ignored");
}

TEST_F(Effect, OtherRates) {
    auto m = make(96000);
    EXPECT_EQ(m->weightV[tc::WGHT_DELAY_MEM], 159744u);
    const auto other = expected_block(12288, 36864, 0x3a088888);
    EXPECT_EQ(mk::written_block(*m, 96000), other);
    // A DSP at 44100 Hz gets the same words as one at 96000 Hz, not the 48 kHz words.
    EXPECT_EQ(mk::written_block(*m, 44100), other);
    // The weight follows the module's rate, the words the DSP's.
    auto m44 = make(48000);
    m44->sampleRate = 44100;
    // Changing only sampleRate after construction moves the delay weight from 79872 to the 96 kHz
    // value.
    EXPECT_EQ(m44->calc_delay_mem(), 159744u);
}

TEST_F(Effect, CopiedInputsChangeNoWeight) {
    auto base = make();
    auto copied = make(48000, false);
    for (std::uint32_t d = 0; d < tc::NUM_WGHT_DIM; ++d) {
        // Only the WGHT_PATCH_POINTS dimension differs, and by exactly one.
        EXPECT_EQ(copied->weightV[d], base->weightV[d] + (d == tc::WGHT_PATCH_POINTS ? 1u : 0u)) << d;
    }
}

TEST_F(Effect, WriterFollowsTheChannelIndices) {
    auto m = make(48000, true, 3);
    // Word 6 is the second address word, 0xC1002 with index 0; the fourth argument, 2, moves it to
    // 0xC1004.
    EXPECT_EQ(mk::written_block(*m, 48000, 0, 2)[6], 0xC1004u);
}

TEST_F(Effect, UnknownControlFails) {
    // Control indices 5 and 42 lie past the five declared controls, and both must fail with this
    // prefix.
    mk::expect_unknown_controls(*make(), {5u, 42u}, {0, 1, "?"},
                                "EffectSISDModule::calc_param_offset(): Module Class EffectSISD");
}

TEST_F(Effect, MissingDelayRegionFailsAfterFourWords) {
    const auto words = mk::fatally_failed_block(
        *make(), 96000,
        [](tc::dsp_t& d) {
            d.modDelayMemAddrM.clear();
            // The map keeps a region only under the neighbouring module index, so the lookup for
            // this module's index finds nothing.
            d.modDelayMemAddrM[mk::kModIdx - 1] = 0x200000;  // another module's region
        },
        "EffectSISDModule::writeParamV(): MODCLASS_EFFECT_SISD, Module Idx 2 modEffectMemAddrM empty!!!");
    // The first four words, matching the 96 kHz block, are already written when the fifth, the
    // region address, cannot be found.
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0x200000, 0x1000000, 12288, 36864}));
}

TEST_F(Effect, MoreInputsThanTheBlockHoldsAreRefused) {
    // Input 1's controls would point into the next module's block.
    for (std::uint32_t n : {2u, 5u}) {
        auto m = tc::moduleFactory(ModuleClassIdx::EffectSISD);
        m->nrOfInputs = n;
        m->nrOfOutputs = 1;
        mk::expect_failure<std::runtime_error>(
            [&] { m->set_io_mask(); }, mk::kFatal,
            "EffectSISDModule::set_io_mask(): Module Class EffectSISD, Number of Input Channels = " +
                std::to_string(n) + " exceeds maximum value of 1!!!",
            "for " + std::to_string(n));
        // Even after refusing, the call leaves ioMask at 3, the value the one-input, one-output
        // case gets.
        EXPECT_EQ(m->ioMask, 3u);
    }
    // Module::init reaches the same check.
    auto viaInit = tc::moduleFactory(ModuleClassIdx::EffectSISD);
    tc::hw_setting_t hw{};
    // init with two inputs runs the same set_io_mask check and throws.
    EXPECT_THROW(viaInit->init("fx", 2, 2, 48000, &hw, {}), std::runtime_error);
}

TEST_F(Effect, OneOrNoInputPassesTheIoMask) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> io{{1, 1}, {1, 0}, {0, 2}, {0, 0}};
    const std::vector<std::uint32_t> masks{3, 1, 2, 0};
    for (std::size_t i = 0; i < io.size(); ++i) {
        auto m = tc::moduleFactory(ModuleClassIdx::EffectSISD);
        m->nrOfInputs = io[i].first;
        m->nrOfOutputs = io[i].second;
        EXPECT_NO_THROW(m->set_io_mask());
        // Bit 0 follows a nonzero input count and bit 1 a nonzero output count, so two outputs
        // still give only 2.
        EXPECT_EQ(m->ioMask, masks[i]);
    }
}

}  // namespace
