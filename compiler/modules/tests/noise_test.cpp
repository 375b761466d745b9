// Tests of the Noise classes: weights, offsets, parameter blocks, failures.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/noise.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

constexpr ModuleClassIdx SISD = ModuleClassIdx::NoiseSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::NoiseSIMD;
const tc::module_control_t GAIN{0, 2, "Gain"};
const tc::module_control_t TYPE{1, 2, "Type"};
// The nine words that follow the count and address in every Noise block: listed once in SISD
// blocks and doubled word by word in SIMD blocks.
const Words COEFFICIENTS{0x3c39eadd, 0x3ecc49ba, 0x3e014d3c, 0xbf418740, 0x3f69fbe7,
                         0xbf795ec8, 0x3f7e075f, 0xbf7f4c75, 0x3f7fbe76};

// Noise modules read no inputs, so make takes the output count first and accepts inputs only to
// show that they change nothing.
class Noise : public KindTest {
protected:
    // No inputs, m outputs, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t m, std::uint32_t inputs = 0,
                                            bool consecutive = true) {
        return prepared(idx, inputs, m, {}, consecutive);
    }

    // Write addresses 0xC1002 + o.
    static Words block(const tc::Module& m, std::uint32_t outIdx = 0) { return written(m, dsps_for(m), 0, outIdx); }
};

// The two variants differ in template length (37 against 41 words) and in the fourth template
// word.
TEST_F(Noise, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t fourthWord;
    };
    for (const Case& c : {Case{SISD, "NoiseSISD", false, 37, 0x160400000009},
                          Case{SIMD, "NoiseSIMD", true, 41, 0x160400000012}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD, {{0, 2, "Gain"}, {1, 2, "Type"}},
                                        c.templateWords));
        EXPECT_EQ(m->progTemplateV[3], c.fourthWord);
    }
}

// Program memory equals the template length (37 or 41), and patch points equal the output count.
// Going from 1 to 2 SISD outputs adds 32 cycles and 4 parameter words (52 to 84, 15 to 19). Going
// from 2 to 4 SIMD outputs adds 32 cycles and 8 parameter words (58 to 90, 28 to 36).
TEST_F(Noise, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t m;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {Case{SISD, 1, {52, 37, 15, 0, 0, 0, 1, 0, 0}}, Case{SISD, 2, {84, 37, 19, 0, 0, 0, 2, 0, 0}},
                          Case{SIMD, 2, {58, 41, 28, 0, 0, 0, 2, 0, 0}}, Case{SIMD, 4, {90, 41, 36, 0, 0, 0, 4, 0, 0}}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.idx)) + " m=" + std::to_string(c.m));
        EXPECT_EQ(make(c.idx, c.m)->weightV, c.weights);
        // Inputs and copies cost nothing: the module reads no inputs.
        EXPECT_EQ(make(c.idx, c.m, 3, false)->weightV, c.weights);
    }
}

// Sweeps consecutive inputs only. Gain defaults to ONE at both rates and Type to 0.
TEST_F(Noise, ConsistentOverChannelGrid) {
    expect_family_consistent(SISD, SIMD, {Words{}}, tt::defaults_by_rate({{0, ONE, ONE}, {1, 0, 0}}), {true});
}

// Count 2 and the write address of output outIdx come first, then the nine coefficients and four
// words per output. That gives 2 + 9 + 4·2 = 19 words, the parameter weight for two outputs.
TEST_F(Noise, SisdBlock) {
    Words expected{2, 0xC1002};
    expected.insert(expected.end(), COEFFICIENTS.begin(), COEFFICIENTS.end());
    // Every output starts from the same generator state.
    for (int o = 0; o < 2; ++o) expected.insert(expected.end(), {0x1d872b41, 0x98765432, ONE, 0});
    EXPECT_EQ(block(*make(SISD, 2)), expected);
    expected[1] = 0xC1003;
    EXPECT_EQ(block(*make(SISD, 2), 1), expected);
}

// For two outputs the count word is 1, one SIMD pair. The block is 2 + 18 + 8 = 28 words, again
// matching the parameter weight.
TEST_F(Noise, SimdBlockDoublesEveryWord) {
    Words expected{1, 0xC1002};
    for (auto w : COEFFICIENTS) expected.insert(expected.end(), {w, w});
    expected.insert(expected.end(), {0x1d872b41, 0x1d872b41, 0x98765432, 0x98765432, ONE, ONE, 0, 0});
    EXPECT_EQ(block(*make(SIMD, 2)), expected);
    // Both classes name output outIdx.
    expected[1] = 0xC1003;
    EXPECT_EQ(block(*make(SIMD, 2), 1), expected);
}

// SISD Gain sits on the ONE word after the two state words: 2 header + 9 coefficients + 2 = 13,
// with Type at 14 and each further output 4 later. In SIMD the doubled words put Gain at 24 and 25
// and Type at 26 and 27, and the next pair is 8 words later.
TEST_F(Noise, Offsets) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t m;
        Words gain, type;  // per output
    };
    for (const Case& c : {Case{SISD, 1, {13}, {14}}, Case{SISD, 2, {13, 17}, {14, 18}},
                          Case{SIMD, 2, {24, 25}, {26, 27}}, Case{SIMD, 4, {24, 25, 32, 33}, {26, 27, 34, 35}}}) {
        auto m = make(c.idx, c.m);
        Words gain, type;
        for (std::uint32_t o = 0; o < c.m; ++o) {
            gain.push_back(m->calc_param_offset(GAIN, 6, o));
            type.push_back(m->calc_param_offset(TYPE, 6, o));
        }
        EXPECT_EQ(gain, c.gain) << m->modClassName << " m=" << c.m;
        EXPECT_EQ(type, c.type) << m->modClassName << " m=" << c.m;
    }
}

// Control id 2 is neither Gain nor Type, so both variants fail with the shared tail.
TEST_F(Noise, UnknownControlFails) {
    for (auto idx : {SISD, SIMD}) {
        expect_no_such_param(*make(idx, 2), tc::module_control_t{2, 2, "x"},
                             ", Parameter Type 2 unknown (or not yet implemented).");
    }
}

// A generator without the output its block names fails instead of reading
// past the DSP's address list.
TEST_F(Noise, MissingOutputIsFatal) {
    // Each module has outputs 0 and 1 only, so asking for output 2 must fail before anything is
    // written.
    for (auto idx : {SISD, SIMD}) {
        auto m = make(idx, 2);
        expect_missing_address_fatal(*m, dsps_for(*m), 0, 2, "has no write address 2");
    }
}

}  // namespace
