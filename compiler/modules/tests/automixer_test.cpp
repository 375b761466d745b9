// Tests of the Automixer module classes: class data, weights, control offsets,
// parameter blocks at both rates and the failures with their log lines.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "misc_kinds_helpers.h"
#include "tavrinocompiler/modules/automixer.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace mk = lumeko::devices::tavrinocompiler::testing::misc;

namespace {

// RMS default used only when the rate equals 48000 exactly.
constexpr std::uint32_t kRms48k = 0x3f7ffea2;
// RMS default for every other rate, including 44100 and 47999.
constexpr std::uint32_t kRmsOther = 0x3f7fff51;

class Automixer : public mk::KindTest {
protected:

    // A module with n inputs and m outputs, weights computed at 48 kHz.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t m = 1) {
        // Forwards to module_of with its remaining arguments at their defaults.
        return mk::module_of(idx, n, m);
    }


    // Returns a copy, so the whole vector can be compared in one expectation.
    static std::vector<std::uint32_t> weights(const tc::Module& m) { return m.weightV; }
};

// controlV.at throws std::out_of_range for an id past the table before calc_param_offset is
// reached. Both indices default to 0.
std::uint32_t offset(const tc::Module& m, std::uint32_t ctrlId, std::uint32_t first = 0, std::uint32_t second = 0) {
    return m.calc_param_offset(m.controlV.at(ctrlId), first, second);
}

TEST_F(Automixer, ClassData) {
    for (const auto idx : {ModuleClassIdx::AutomixerSISD, ModuleClassIdx::AutomixerSIMD}) {
        EXPECT_FALSE(tc::moduleFactory(idx)->try_odd_split());
    }
    // SISD has four controls and a 62-word program. SIMD splits RMS and Freeze into odd and even
    // controls, giving six controls and a 75-word program.
    mk::expect_class_data({ModuleClassIdx::AutomixerSISD,
                           "AutomixerSISD",
                           false,
                           ModuleClassIdx::AutomixerSISD,
                           ModuleClassIdx::AutomixerSIMD,
                           {{0, "RMS"}, {1, "Enable"}, {0, "Freeze"}, {5, "Address_of_Meter_Data"}},
                           62,
                           {{0, 0x59be01000000u}, {60, 0x53bf86800000u}, {61, 0u}}});
    mk::expect_class_data({ModuleClassIdx::AutomixerSIMD,
                           "AutomixerSIMD",
                           true,
                           ModuleClassIdx::AutomixerSISD,
                           ModuleClassIdx::AutomixerSIMD,
                           {{0, "RMS_odd"},
                            {0, "RMS_even"},
                            {1, "Enable"},
                            {0, "Freeze_odd"},
                            {0, "Freeze_even"},
                            {5, "Address_of_Meter_Data"}},
                           75,
                           {{0, 0x59be01000000u}, {73, 0x53bf86000000u}, {74, 0u}}});
    // Spot checks inside the templates.
    EXPECT_EQ(tc::AutomixerSISDModule().progTemplateV[38], 0x707f800e2cadu);
    EXPECT_EQ(tc::AutomixerSIMDModule().progTemplateV[44], 0x707f800e2cacu);
}

TEST_F(Automixer, ConsistentOverChannelGridAndRates) {
    // Defaults: the RMS words by rate, Enable 1 per input, Freeze 0.
    const auto sisd = tct::defaults_by_rate({{0, kRms48k, kRmsOther}, {1, 1, 1}, {2, 0, 0}});
    // SIMD defaults repeat the RMS word for both halves and keep both Freeze controls at 0; Enable
    // stays 1.
    const auto simd =
        tct::defaults_by_rate({{0, kRms48k, kRmsOther}, {1, kRms48k, kRmsOther}, {2, 1, 1}, {3, 0, 0}, {4, 0, 0}});
    // Every grid case runs once with consecutive inputs and once with copied ones.
    for (bool consecutive : {true, false}) {
        for (auto c : tct::channel_grid(false)) {
            c.inpConsecutive = consecutive;
            tct::expect_consistent(ModuleClassIdx::AutomixerSISD, c, sisd);
        }
        for (auto c : tct::channel_grid(true)) {
            c.inpConsecutive = consecutive;
            tct::expect_consistent(ModuleClassIdx::AutomixerSIMD, c, simd);
        }
    }
}

TEST_F(Automixer, SisdFourInputsAt48k) {
    auto m = make(ModuleClassIdx::AutomixerSISD, 4);
    EXPECT_EQ(weights(*m), (std::vector<std::uint32_t>{200, 62, 18, 32, 0, 4, 1, 0, 0}));
    // The block is 10 fixed words plus 2 per input: 10 + 2 × 4 = 18, the third weight. Enable ones
    // fill positions 7 to 10 and zeros fill 11 to 14. Freeze is the last word, 9 + 2 × 4 = 17.
    const std::vector<std::uint32_t> expected{4,       0xC0000,    0xC1002,    0xE6008, kRms48k, 0x3f000000,
                                              0x40400000, 1,       1,          1,       1,       0,
                                              0,       0,          0,          0x3089705f, 0x40000000, 0};
    EXPECT_EQ(mk::written_block(*m, 48000), expected);
    EXPECT_EQ(offset(*m, 0), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(offset(*m, 1, i), 7u + i);
    EXPECT_EQ(offset(*m, 2), 17u);
}

TEST_F(Automixer, SisdOneInput) {
    auto m = make(ModuleClassIdx::AutomixerSISD, 1);
    // 80 cycles here against 200 for four inputs is consistent with 40 + 40 per input.
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 80u);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 12u);
    EXPECT_EQ(offset(*m, 1), 7u);
    // Freeze moves to 9 + 2 × 1 = 11, and the block shrinks to 10 + 2 × 1 = 12.
    EXPECT_EQ(offset(*m, 2), 11u);
    EXPECT_EQ(mk::written_block(*m, 48000).size(), 12u);
}

TEST_F(Automixer, SimdFourInputsAt96k) {
    tct::consistency_case c;
    c.inputs = 4;
    c.outputs = 2;
    // Built at 96000, so both RMS words are kRmsOther.
    auto m = tct::prepared_module(ModuleClassIdx::AutomixerSIMD, c, 96000);
    EXPECT_EQ(weights(*m), (std::vector<std::uint32_t>{137, 75, 22, 16, 0, 4, 2, 0, 0}));
    // The first word is 2 for four inputs, where SISD writes 4. After the header, values come in
    // pairs: RMS at 4 and 5, Enable ones at 10 to 13, and Freeze zeros at 20 and 21.
    const std::vector<std::uint32_t> expected{2,          0xC0000,    0xC1002,    0xE6008,    kRmsOther, kRmsOther,
                                              0x3f000000, 0x3f000000, 0x40400000, 0x40400000, 1,         1,
                                              1,          1,          0,          0,          0,         0,
                                              0x3089705f, 0x40000000, 0,          0};
    EXPECT_EQ(mk::written_block(*m, 96000), expected);
    // These are the offsets of controls 0 to 4 in table order. Enable of input 3 lies at 10 + 3 =
    // 13.
    const std::vector<std::uint32_t> offsets{4, 5, 10, 20, 21};
    for (std::uint32_t id = 0; id < offsets.size(); ++id) EXPECT_EQ(offset(*m, id), offsets[id]) << id;
    EXPECT_EQ(offset(*m, 2, 3), 13u);
    // The pair block ignores the writer's indices.
    EXPECT_EQ(mk::written_block(*m, 96000, 1, 1), expected);
}

TEST_F(Automixer, AnyRateBut48kTakesTheOtherRmsWord) {
    for (auto idx : {ModuleClassIdx::AutomixerSISD, ModuleClassIdx::AutomixerSIMD}) {
        auto m = make(idx, 2);
        EXPECT_EQ(mk::written_block(*m, 44100)[4], kRmsOther);
        EXPECT_EQ(mk::written_block(*m, 48000)[4], kRms48k);
        // 47999 shows the choice is equality with 48000, not a threshold.
        EXPECT_EQ(mk::written_block(*m, 47999)[4], kRmsOther);
    }
}

TEST_F(Automixer, SisdWriterFollowsTheChannelIndices) {
    auto m = make(ModuleClassIdx::AutomixerSISD, 3, 2);
    // Writer indices 2 and 1 add 2, 1 and 2 to words 1, 2 and 3 over the defaults 0xC0000, 0xC1002
    // and 0xE6008.
    const auto words = mk::written_block(*m, 48000, 2, 1);
    EXPECT_EQ(words[1], 0xC0002u);
    EXPECT_EQ(words[2], 0xC1003u);
    EXPECT_EQ(words[3], 0xE6008u + 2);
}

TEST_F(Automixer, CopyCostAndOutputCount) {
    for (auto idx : {ModuleClassIdx::AutomixerSISD, ModuleClassIdx::AutomixerSIMD}) {
        auto base = make(idx, 4, 2);
        tct::consistency_case c;
        c.inputs = 4;
        c.outputs = 2;
        c.inpConsecutive = false;
        auto copied = tct::prepared_module(idx, c, 48000);
        auto moreOutputs = make(idx, 4, 8);
        for (std::uint32_t d = 0; d < tc::NUM_WGHT_DIM; ++d) {
            // Copying the 4 inputs adds 8 to cycles and program memory and 4 patch points. Going
            // from 2 to 8 outputs adds only 6 patch points, one per added output, and leaves the
            // rest unchanged.
            const std::uint32_t extra = (d == tc::WGHT_CYCLES || d == tc::WGHT_PROG_MEM || d == tc::WGHT_PATCH_POINTS)
                                            ? (d == tc::WGHT_PATCH_POINTS ? 4 : 8)
                                            : 0;
            EXPECT_EQ(copied->weightV[d], base->weightV[d] + extra) << d;
            EXPECT_EQ(moreOutputs->weightV[d], base->weightV[d] + (d == tc::WGHT_PATCH_POINTS ? 6 : 0)) << d;
        }
    }
}

TEST_F(Automixer, UnknownControlFails) {
    mk::expect_unknown_controls(*make(ModuleClassIdx::AutomixerSISD, 2), {3u, 4u}, {0, 5, "Address_of_Meter_Data"},
                                "AutomixerSISDModule::calc_param_offset: Module Class AutomixerSISD");
    mk::expect_unknown_controls(*make(ModuleClassIdx::AutomixerSIMD, 2), {5u, 77u}, {0, 5, "Address_of_Meter_Data"},
                                "AutomixerSIMDModule::calc_param_offset: Module Class AutomixerSIMD");
}

TEST_F(Automixer, MissingMeterRegionFailsAfterThreeWords) {
    struct row {
        ModuleClassIdx idx;
        std::string line;
        std::uint32_t firstWord;
    };
    const std::vector<row> rows{
        {ModuleClassIdx::AutomixerSISD,
         "AutomixerSISDModule::writeParamV: MODCLASS_AUTOMIXER_SISD, Module Idx 2 modMeterMemAddrM empty!!!", 4},
        {ModuleClassIdx::AutomixerSIMD,
         "AutomixerSIMDModule::writeParamV: MODCLASS_AUTOMIXER_SIMD, Module Idx 2 modMeterMemAddrM empty!!!", 2},
    };
    for (const auto& r : rows) {
        const auto words = mk::fatally_failed_block(*make(r.idx, 4), 48000,
                                                    [](tc::dsp_t& d) {
                                                        // After this step the map holds an entry only for
                                                        // the neighbouring module index, so the lookup for
                                                        // kModIdx finds nothing. The expected log line is
                                                        // the same text the cleared-map case produces.
                                                        d.modMeterMemAddrM.clear();
                                                        // another module's region
                                                        d.modMeterMemAddrM[mk::kModIdx + 1] = 0xE6000;
                                                    },
                                                    r.line);
        // The three words before the failure are the first word (4 for SISD and 2 for SIMD with
        // four inputs) and the two addresses.
        EXPECT_EQ(words, (std::vector<std::uint32_t>{r.firstWord, 0xC0000, 0xC1002}));
    }
}

// With zero outputs, the throw comes before any word is written.
TEST_F(Automixer, MissingAddressesFailWithoutReadingPastTheTable) {
    // A module without outputs has no write address to put in its block.
    EXPECT_TRUE(mk::throwing_block<std::runtime_error>(*make(ModuleClassIdx::AutomixerSISD, 2, 0)).empty());
}

}  // namespace
