// Tests of the Sine classes: weights, offsets, rate-dependent parameter
// blocks and failures.
#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/sine.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

constexpr ModuleClassIdx SISD = ModuleClassIdx::SineSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::SineSIMD;
const tc::module_control_t FREQUENCY{0, 2, "Frequency"};
constexpr std::uint32_t FREQ_48K = 0x3daaaaaa;
constexpr std::uint32_t FREQ_OTHER = 0x3d2aaaaa;
// The words after the frequency word of every output.
const Words TAIL{0, 0x3f800000, 0x39283c1a, 0xbb996966, 0x3da335e3, 0xbf255de7, 0x3fc90fda};

class Sine : public KindTest {
protected:
    // No inputs, m outputs, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t m, std::uint32_t inputs = 0,
                                            bool consecutive = true) {
        return prepared(idx, inputs, m, {}, consecutive);
    }

    // Write addresses 0xC1002 + o on a DSP at the rate.
    static Words block(const tc::Module& m, std::uint32_t rate, std::uint32_t outIdx = 0) {
        return written(m, dsps_for(m, rate), 0, outIdx);
    }

    // The expected block: header, then units output blocks, each word once
    // (SISD) or twice (SIMD).
    static Words expected_block(bool simd, std::uint32_t units, std::uint32_t writeAddr, std::uint32_t freq) {
        Words words{units, writeAddr};
        for (std::uint32_t u = 0; u < units; ++u) {
            words.insert(words.end(), simd ? 2 : 1, freq);
            for (auto w : TAIL) words.insert(words.end(), simd ? 2 : 1, w);
        }
        return words;
    }
};

TEST_F(Sine, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t thirdWord;
    };
    for (const Case& c : {Case{SISD, "SineSISD", false, 30, 0xd020000001a},
                          Case{SIMD, "SineSIMD", true, 34, 0x140200200000}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD, {{0, 2, "Frequency"}}, c.templateWords));
        EXPECT_EQ(m->progTemplateV[2], c.thirdWord);
    }
}

TEST_F(Sine, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t m;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {Case{SISD, 1, {32, 30, 10, 0, 0, 0, 1, 0, 0}}, Case{SISD, 3, {84, 30, 26, 0, 0, 0, 3, 0, 0}},
                          Case{SIMD, 2, {38, 34, 18, 0, 0, 0, 2, 0, 0}}, Case{SIMD, 4, {64, 34, 34, 0, 0, 0, 4, 0, 0}}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.idx)) + " m=" + std::to_string(c.m));
        EXPECT_EQ(make(c.idx, c.m)->weightV, c.weights);
        // Inputs and copies cost nothing: the module reads no inputs.
        EXPECT_EQ(make(c.idx, c.m, 4, false)->weightV, c.weights);
    }
}

TEST_F(Sine, ConsistentOverChannelGrid) {
    expect_family_consistent(SISD, SIMD, {Words{}}, tt::defaults_by_rate({{0, FREQ_48K, FREQ_OTHER}}), {true});
}

TEST_F(Sine, BlocksByRate) {
    EXPECT_EQ(block(*make(SISD, 1), 48000),
              (Words{1, 0xC1002, 0x3daaaaaa, 0, 0x3f800000, 0x39283c1a, 0xbb996966, 0x3da335e3, 0xbf255de7,
                     0x3fc90fda}));
    // Half the phase step at any rate other than 48000: the same pitch at 96 kHz.
    for (std::uint32_t rate : {96000u, 44100u, 48001u}) {
        EXPECT_EQ(block(*make(SISD, 2), rate), expected_block(false, 2, 0xC1002, FREQ_OTHER)) << rate;
        EXPECT_EQ(block(*make(SIMD, 4), rate), expected_block(true, 2, 0xC1002, FREQ_OTHER)) << rate;
    }
    EXPECT_EQ(block(*make(SIMD, 2), 48000), expected_block(true, 1, 0xC1002, FREQ_48K));
    // Both classes name output outIdx.
    EXPECT_EQ(block(*make(SISD, 2), 48000, 1), expected_block(false, 2, 0xC1003, FREQ_48K));
    EXPECT_EQ(block(*make(SIMD, 2), 48000, 1), expected_block(true, 1, 0xC1003, FREQ_48K));
}

// The stored coefficient bits are the Taylor coefficients of sin(pi x / 2),
// computed in double and rounded once, except the last: the stored pi/2 is
// one unit in the last place below the rounded value, and the stored bits hold.
TEST_F(Sine, CoefficientsAgainstTheClosedForms) {
    const double h = std::acos(-1.0) / 2;
    const double closed[] = {std::pow(h, 9) / 362880, -std::pow(h, 7) / 5040, std::pow(h, 5) / 120,
                             -std::pow(h, 3) / 6, h};
    const auto rounded = [](double x) { return std::bit_cast<std::uint32_t>(static_cast<float>(x)); };
    for (int j = 0; j < 4; ++j) EXPECT_EQ(rounded(closed[j]), TAIL[2 + j]) << "power " << 9 - 2 * j;
    EXPECT_EQ(rounded(closed[4]) - 1, TAIL[6]);
    EXPECT_EQ(block(*make(SISD, 1), 48000)[9], 0x3fc90fdau);
}

TEST_F(Sine, Offsets) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t m;
        Words offsets;  // per output
    };
    for (const Case& c : {Case{SISD, 1, {2}}, Case{SISD, 2, {2, 10}}, Case{SIMD, 2, {2, 3}}, Case{SIMD, 4, {2, 3, 18, 19}}}) {
        auto m = make(c.idx, c.m);
        Words got;
        for (std::uint32_t o = 0; o < c.m; ++o) got.push_back(m->calc_param_offset(FREQUENCY, 9, o));
        EXPECT_EQ(got, c.offsets) << m->modClassName << " m=" << c.m;
    }
}

TEST_F(Sine, UnknownControlFails) {
    for (auto idx : {SISD, SIMD}) {
        expect_no_such_param(*make(idx, 2), tc::module_control_t{1, 2, "x"},
                             ", Parameter Type 1 unknown (or not yet implemented).");
    }
}

// A generator without the output its block names fails instead of reading
// past the DSP's address list.
TEST_F(Sine, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        auto m = make(idx, 0);
        expect_missing_address_fatal(*m, dsps_for(*m), 0, 0, "has no write address 0");
    }
}

}  // namespace
