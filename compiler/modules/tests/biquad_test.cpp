// Tests of the Biquad classes: weights, offsets, parameter blocks, failures
// and the refusal of section counts that would break the block.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/biquad.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

constexpr ModuleClassIdx SISD = ModuleClassIdx::BiquadSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::BiquadSIMD;
const tc::module_control_t COEFFICIENTS{0, 1, "Biquad_Parameters"};

class Biquad : public KindTest {
protected:
    // n inputs and outputs, N sections, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t sections,
                                            bool consecutive = true) {
        return prepared(idx, n, n, {sections}, consecutive);
    }

    static std::shared_ptr<tc::Module> bare(ModuleClassIdx idx, std::uint32_t n, Words params) {
        return KindTest::bare(idx, "eq1", n, std::move(params));
    }

    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) { return written(m, dsps_for(m), inpIdx, 0); }

    // Expects the writer to fail and returns the words it left.
    static std::size_t words_left_by_failed_writer(const tc::Module& m) {
        auto dsps = dsps_for(m);
        auto it = dsps.begin();
        EXPECT_THROW(m.writeParamV(it, MOD_IDX, 0, 0), std::exception);
        return it->paramMemV.size();
    }
};

TEST_F(Biquad, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t seventhWord;
    };
    for (const Case& c : {Case{SISD, "BiquadSISD", false, 17, 0x2980338a1960},
                          Case{SIMD, "BiquadSIMD", true, 21, 0xd020000000b}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD, {{0, 1, "Biquad_Parameters"}}, c.templateWords));
        EXPECT_EQ(m->progTemplateV[0], 0x59be01000000u);
        EXPECT_EQ(m->progTemplateV[6], c.seventhWord);
    }
}

TEST_F(Biquad, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, sections;
        bool consecutive;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {
             Case{SISD, 2, 3, true, {58, 17, 34, 36, 0, 0, 2, 0, 0}},
             Case{SISD, 2, 3, false, {62, 21, 34, 36, 0, 0, 4, 0, 0}},
             Case{SISD, 1, 1, true, {27, 17, 9, 10, 0, 0, 1, 0, 0}},
             Case{SIMD, 2, 3, true, {43, 21, 34, 18, 0, 0, 2, 0, 0}},
             Case{SIMD, 2, 3, false, {47, 25, 34, 18, 0, 0, 4, 0, 0}},
             Case{SIMD, 4, 1, true, {44, 21, 24, 20, 0, 0, 4, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.sections, c.consecutive);
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + " N=" + std::to_string(c.sections) +
                     (c.consecutive ? "" : " copied"));
        EXPECT_EQ(m->weightV, c.weights);
    }
}

TEST_F(Biquad, ConsistentOverChannelGridAndSections) {
    // Every channel's address is its first coefficient word, 0 by default.
    expect_family_consistent(SISD, SIMD, {{1}, {3}, {10}}, tt::defaults_by_rate({{0, 0, 0}}), {true, false});
}

TEST_F(Biquad, SisdBlock) {
    Words expected{2, 3, 0xC0000, 0xC1002};
    for (int s = 0; s < 6; ++s) expected.insert(expected.end(), {0, 0, ONE, 0, 0});
    EXPECT_EQ(block(*make(SISD, 2, 3)), expected);
    // inpIdx names the input and output the block starts at.
    expected[2] = 0xC0001;
    expected[3] = 0xC1003;
    EXPECT_EQ(block(*make(SISD, 2, 3), 1), expected);
}

TEST_F(Biquad, SimdBlockInterleavesLanes) {
    Words expected{1, 3, 0xC0000, 0xC1002};
    for (int s = 0; s < 3; ++s) expected.insert(expected.end(), {0, 0, 0, 0, ONE, ONE, 0, 0, 0, 0});
    EXPECT_EQ(block(*make(SIMD, 2, 3)), expected);
    // The SIMD block names the first pair whatever inpIdx says.
    EXPECT_EQ(block(*make(SIMD, 2, 3), 1), expected);
}

TEST_F(Biquad, Offsets) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, sections;
        Words offsets;  // per input
    };
    for (const Case& c : {Case{SISD, 2, 3, {4, 19}}, Case{SISD, 3, 1, {4, 9, 14}}, Case{SIMD, 2, 3, {4, 5}},
                          Case{SIMD, 4, 1, {4, 5, 14, 15}}, Case{SIMD, 4, 2, {4, 5, 24, 25}}}) {
        auto m = make(c.idx, c.n, c.sections);
        Words got;
        for (std::uint32_t i = 0; i < c.n; ++i) got.push_back(m->calc_param_offset(COEFFICIENTS, i, 7));
        EXPECT_EQ(got, c.offsets) << m->modClassName << " n=" << c.n << " N=" << c.sections;
    }
}

TEST_F(Biquad, UnknownControlFails) {
    for (auto idx : {SISD, SIMD}) {
        // Without class parameters too: an unknown control never reads N.
        expect_no_such_param(*bare(idx, 2, {}), tc::module_control_t{1, 1, "x"},
                             ", Parameter Type 1 unknown (or not yet implemented).");
    }
}

TEST_F(Biquad, MissingSectionCountIsInvalidSubscript) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {});
        SCOPED_TRACE(m->modClassName);
        EXPECT_EQ(m->calc_prog_mem(), m->progTemplateV.size());
        for (auto op : std::vector<std::function<void()>>{[&] { m->calc_cycles(); }, [&] { m->calc_param_mem(); },
                                                          [&] { m->calc_modulo_mem(); },
                                                          [&] { m->calc_param_offset(COEFFICIENTS, 0, 0); }}) {
            expect_invalid_subscript(op);
        }
        // The writer has appended the count by then.
        EXPECT_EQ(words_left_by_failed_writer(*m), 1u);
    }
}

// No sections: the channels' addresses would point past the block into the
// next module's words. Refused with the fatal error wherever N is read.
TEST_F(Biquad, ZeroSectionsAreRefused) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {0});
        const std::string prefix = m->modClassName + "Module::";
        const std::string rest = "(): Module Class " + m->modClassName + ", Module eq1 has no sections!!!";
        struct Op {
            const char* name;
            std::function<void()> run;
        };
        for (const Op& op : {Op{"calc_cycles", [&] { m->calc_cycles(); }},
                             Op{"calc_param_mem", [&] { m->calc_param_mem(); }},
                             Op{"calc_modulo_mem", [&] { m->calc_modulo_mem(); }},
                             Op{"calc_param_offset", [&] { m->calc_param_offset(COEFFICIENTS, 0, 0); }}}) {
            logt::clearCaptured();
            expect_fatal(op.run, op.name);
            EXPECT_EQ(only_line(), prefix + op.name + rest);
        }
        logt::clearCaptured();
        EXPECT_EQ(words_left_by_failed_writer(*m), 1u);
        EXPECT_EQ(only_line(), prefix + "writeParamV" + rest);
    }
}

// Section counts whose weights no longer fit 32 bits would wrap to small
// numbers and pass placement: refused.
TEST_F(Biquad, SectionCountsThatWrapWeightsAreRefused) {
    for (const auto& [idx, n, sections] : {std::tuple{SISD, 1u, 0x40000000u}, std::tuple{SISD, 8u, 0x08000000u},
                                           std::tuple{SIMD, 2u, 0x40000000u}, std::tuple{SIMD, 4u, 0xFFFFFFFFu}}) {
        logt::clearCaptured();
        auto m = bare(idx, n, {sections});
        EXPECT_THROW(m->calc_param_mem(), std::runtime_error);
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_param_mem(): Module Class " + m->modClassName +
                                   ", Module eq1, " + std::to_string(sections) +
                                   " sections make the module too large for the DSP!!!");
    }
    // The largest count whose weights all fit (Cycles 5N + 22 is the largest) still answers.
    const std::uint32_t largest = (0xFFFFFFFFu - 22) / 5;
    auto m = bare(SISD, 1, {largest});
    EXPECT_EQ(m->calc_cycles(), 5 * largest + 22);
    EXPECT_EQ(m->calc_param_mem(), 5 * largest + 4);
    m->paramsV = {largest + 1};
    EXPECT_THROW(m->calc_param_mem(), std::runtime_error);
}

// A module without the output its block names fails before writing anything
// instead of reading past the DSP's address list.
TEST_F(Biquad, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {3});
        m->nrOfOutputs = 0;
        expect_missing_address_fatal(*m, dsps_for(*m), 0, 0, "has no write address 0");
    }
}

}  // namespace
