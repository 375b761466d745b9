// Tests of the pilot generation classes: weights, offsets, rate-dependent
// parameter blocks and failures.
#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/pilot_generation.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

constexpr ModuleClassIdx SISD = ModuleClassIdx::PilotGenerationSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::PilotGenerationSIMD;
const tc::module_control_t FREQUENCY{0, 1, "frequency related coefficients"};
const tc::module_control_t GAIN{1, 1, "pilot tone gain"};
// 2 cos w and sin w of a 19 kHz tone at 48 kHz and at 96 kHz.
constexpr std::uint32_t COS_48K = 0xbfcb1934, SIN_48K = 0x3f1bd7ca;
constexpr std::uint32_t COS_96K = 0x3f2493b7, SIN_96K = 0x3f726a03;

// Pilot generators have equal input and output counts, so make takes a single channel count.
class PilotGeneration : public KindTest {
protected:
    // n inputs and outputs, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, bool consecutive = true) {
        return prepared(idx, n, n, {}, consecutive);
    }

    // Read addresses 0xC0000 + i, write addresses 0xC1002 + o, at the rate.
    static Words block(const tc::Module& m, std::uint32_t rate, std::uint32_t inpIdx = 0) {
        return written(m, dsps_for(m, rate), inpIdx, 0);
    }
};

// Both variants use 16-word templates; their fourth words differ.
TEST_F(PilotGeneration, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::uint64_t fourthWord;
    };
    for (const Case& c : {Case{SISD, "PilotGenerationSISD", false, 0x140200010000},
                          Case{SIMD, "PilotGenerationSIMD", true, 0x140200210000}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD,
                                        {{0, 1, "frequency related coefficients"}, {1, 1, "pilot tone gain"}}, 16));
        EXPECT_EQ(m->progTemplateV[3], c.fourthWord);
    }
}

// Copying inputs (consecutive false) adds 4 cycles and 4 program words and doubles patch points
// from 2 to 4. Parameter memory stays the same. Parameter memory is 3 header words plus 4 per
// channel: 3 + 4·2 = 11, and 3 + 4·4 = 19.
TEST_F(PilotGeneration, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n;
        bool consecutive;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {
             Case{SISD, 2, true, {28, 16, 11, 0, 0, 0, 2, 0, 0}},
             Case{SISD, 2, false, {32, 20, 11, 0, 0, 0, 4, 0, 0}},
             Case{SIMD, 2, true, {21, 16, 11, 0, 0, 0, 2, 0, 0}},
             Case{SIMD, 2, false, {25, 20, 11, 0, 0, 0, 4, 0, 0}},
             Case{SIMD, 4, true, {28, 16, 19, 0, 0, 0, 4, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.consecutive);
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + (c.consecutive ? "" : " copied"));
        EXPECT_EQ(m->weightV, c.weights);
    }
}

// Sweeps both input layouts. The frequency control defaults to the 2 cos w word of the DSP's rate
// and the gain to 0.
TEST_F(PilotGeneration, ConsistentOverChannelGrid) {
    expect_family_consistent(SISD, SIMD, {Words{}}, tt::defaults_by_rate({{0, COS_48K, COS_96K}, {1, 0, 0}}),
                             {true, false});
}

// The block holds count, read address and write address, then four words per channel: 2 cos w, sin
// w and two zeros. Only exactly 48000 selects the 48 kHz words.
TEST_F(PilotGeneration, BlocksByRate) {
    EXPECT_EQ(block(*make(SISD, 2), 48000),
              (Words{2, 0xC0000, 0xC1002, COS_48K, SIN_48K, 0, 0, COS_48K, SIN_48K, 0, 0}));
    // Any rate other than 48000 takes the 96 kHz words.
    for (std::uint32_t rate : {96000u, 44100u}) {
        EXPECT_EQ(block(*make(SISD, 2), rate),
                  (Words{2, 0xC0000, 0xC1002, COS_96K, SIN_96K, 0, 0, COS_96K, SIN_96K, 0, 0}))
            << rate;
        EXPECT_EQ(block(*make(SIMD, 2), rate),
                  (Words{1, 0xC0000, 0xC1002, COS_96K, COS_96K, SIN_96K, SIN_96K, 0, 0, 0, 0}))
            << rate;
    }
    EXPECT_EQ(block(*make(SIMD, 2), 48000),
              (Words{1, 0xC0000, 0xC1002, COS_48K, COS_48K, SIN_48K, SIN_48K, 0, 0, 0, 0}));
    // SISD names input and output inpIdx; SIMD always the first pair.
    EXPECT_EQ(block(*make(SISD, 2), 48000, 1),
              (Words{2, 0xC0001, 0xC1003, COS_48K, SIN_48K, 0, 0, COS_48K, SIN_48K, 0, 0}));
    // The SIMD writer ignores inpIdx, so blocks for index 1 and index 0 are identical.
    EXPECT_EQ(block(*make(SIMD, 2), 48000, 1), block(*make(SIMD, 2), 48000, 0));
}

// Recomputes each pair of constants from w = 2π·19000/fs rounded to single precision; for fs =
// 48000, w ≈ 2.487 rad.
TEST_F(PilotGeneration, OscillatorWordsAreTheRoundedClosedForms) {
    const double pi = std::acos(-1.0);
    const auto rounded = [](double x) { return std::bit_cast<std::uint32_t>(static_cast<float>(x)); };
    for (const auto& [fs, cosWord, sinWord] :
         {std::tuple{48000.0, COS_48K, SIN_48K}, std::tuple{96000.0, COS_96K, SIN_96K}}) {
        const double w = 2 * pi * 19000 / fs;
        EXPECT_EQ(rounded(2 * std::cos(w)), cosWord) << fs;
        EXPECT_EQ(rounded(std::sin(w)), sinWord) << fs;
    }
}

// SISD frequency starts right after the header at 3, gain lands on the second zero at 6, and the
// next channel is 4 words on. SIMD doubles each word: frequency at 3 and 4, gain at 9 and 10, next
// pair 8 on.
TEST_F(PilotGeneration, Offsets) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n;
        Words frequency, gain;  // per input
    };
    for (const Case& c : {Case{SISD, 2, {3, 7}, {6, 10}}, Case{SIMD, 2, {3, 4}, {9, 10}},
                          Case{SIMD, 4, {3, 4, 11, 12}, {9, 10, 17, 18}}}) {
        auto m = make(c.idx, c.n);
        Words frequency, gain;
        for (std::uint32_t i = 0; i < c.n; ++i) {
            frequency.push_back(m->calc_param_offset(FREQUENCY, i, 4));
            gain.push_back(m->calc_param_offset(GAIN, i, 4));
        }
        EXPECT_EQ(frequency, c.frequency) << m->modClassName << " n=" << c.n;
        EXPECT_EQ(gain, c.gain) << m->modClassName << " n=" << c.n;
    }
}

// Control id 2 matches neither the frequency nor the gain control.
TEST_F(PilotGeneration, UnknownControlFails) {
    for (auto idx : {SISD, SIMD}) {
        expect_no_such_param(*make(idx, 2), tc::module_control_t{2, 1, "x"},
                             ", Parameter Type 2 unknown (or not yet implemented).");
    }
}

// A module without an output fails instead of reading past the DSP's address
// list.
TEST_F(PilotGeneration, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        // Two inputs and no outputs, so write address 0 does not exist.
        auto m = prepared(idx, 2, 0);
        expect_missing_address_fatal(*m, dsps_for(*m), 0, 0, "has no write address 0");
    }
}

}  // namespace
