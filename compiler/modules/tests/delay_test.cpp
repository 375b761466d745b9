// Tests of the Delay classes: weights, offsets, parameter blocks, failures
// and the refusal of delay lines that do not fit the delay memory.
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/delay.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

constexpr ModuleClassIdx SISD = ModuleClassIdx::DelaySISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::DelaySIMD;
const tc::module_control_t DELAY_CONTROL{0, 1, "Delay_in_Samples"};

class Delay : public KindTest {
protected:
    // n inputs and outputs, line length L, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t length,
                                            bool consecutive = true) {
        return prepared(idx, n, n, {length}, consecutive);
    }

    // Addresses: read 0xC0000 + i, write 0xC1002 + o; the delay region at
    // 0x200010 (always present here, so writers reach their later words).
    static std::list<tc::dsp_t> dsp_for(const tc::Module& m) {
        auto dsps = dsps_for(m);
        dsps.front().modDelayMemAddrM[MOD_IDX] = 0x200010;
        return dsps;
    }

    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) { return written(m, dsp_for(m), inpIdx, 0); }
};

TEST_F(Delay, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t eighthWord;
    };
    for (const Case& c : {Case{SISD, "DelaySISD", false, 25, 0x47eb8000000},
                          Case{SIMD, "DelaySIMD", true, 35, 0x47e98000000}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD, {{0, 1, "Delay_in_Samples"}}, c.templateWords));
        EXPECT_EQ(m->progTemplateV[0], 0x59be25000000u);
        EXPECT_EQ(m->progTemplateV[7], c.eighthWord);
    }
}

TEST_F(Delay, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, length;
        bool consecutive;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {
             Case{SISD, 2, 480, true, {254, 25, 9, 0, 960, 0, 2, 0, 0}},
             Case{SISD, 2, 480, false, {258, 29, 9, 0, 960, 0, 4, 0, 0}},
             Case{SISD, 1, 0, true, {180, 25, 8, 0, 0, 0, 1, 0, 0}},
             Case{SIMD, 2, 480, true, {226, 35, 9, 0, 960, 0, 2, 0, 0}},
             Case{SIMD, 2, 480, false, {230, 39, 9, 0, 960, 0, 4, 0, 0}},
             Case{SIMD, 4, 100, true, {340, 35, 11, 0, 400, 0, 4, 0, 0}},
             // Exactly the whole delay memory still fits.
             Case{SISD, 2, 0x800000, true, {254, 25, 9, 0, 0x1000000, 0, 2, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.length, c.consecutive);
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + " L=" + std::to_string(c.length) +
                     (c.consecutive ? "" : " copied"));
        EXPECT_EQ(m->weightV, c.weights);
        EXPECT_EQ(m->calc_delay_mem(), c.weights[tc::WGHT_DELAY_MEM]);
    }
}

TEST_F(Delay, ConsistentOverChannelGridAndLengths) {
    expect_family_consistent(SISD, SIMD, {{2}, {480}, {48000}}, tt::defaults_by_rate({{0, 0, 0}}), {true, false});
}

TEST_F(Delay, Blocks) {
    EXPECT_EQ(block(*make(SISD, 2, 480)), (Words{0x200000, 0x1000000, 0xC0000, 0xC1002, 2, 0x200010, 480, 0, 0}));
    // A pair's line holds both lanes: 2L.
    EXPECT_EQ(block(*make(SIMD, 2, 480)), (Words{0x200000, 0x1000000, 0xC0000, 0xC1002, 1, 0x200010, 960, 0, 0}));
    EXPECT_EQ(block(*make(SIMD, 4, 480)),
              (Words{0x200000, 0x1000000, 0xC0000, 0xC1002, 2, 0x200010, 960, 0, 0, 0, 0}));
    // Both classes name input and output inpIdx and add it to the region.
    EXPECT_EQ(block(*make(SISD, 2, 480), 1),
              (Words{0x200000, 0x1000000, 0xC0001, 0xC1003, 2, 0x200011, 480, 0, 0}));
    EXPECT_EQ(block(*make(SIMD, 2, 480), 1),
              (Words{0x200000, 0x1000000, 0xC0001, 0xC1003, 1, 0x200011, 960, 0, 0}));
}

TEST_F(Delay, Offsets) {
    for (auto idx : {SISD, SIMD}) {
        auto m = make(idx, 4, 10);
        for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(m->calc_param_offset(DELAY_CONTROL, i, 3), 7 + i);
    }
}

TEST_F(Delay, UnknownControlFails) {
    for (auto idx : {SISD, SIMD}) {
        expect_no_such_param(*make(idx, 2, 480), tc::module_control_t{1, 1, "x"},
                             ", Parameter Type 1 unknown (or not yet implemented).");
    }
}

// L = 0 reserves no delay memory, so the region is missing: five words stay.
TEST_F(Delay, MissingRegionLeavesFiveWords) {
    struct Case {
        ModuleClassIdx idx;
        const char* line;
    };
    for (const Case& c :
         {Case{SISD, "DelaySISDModule::writeParamV(): MODCLASS_DELAY_SISD, Module Idx 1 modDelayMemAddrM empty!!!"},
          Case{SIMD, "DelaySIMDModule::writeParamV(): MODCLASS_DELAY_SIMD, Module Idx 1 modDelayMemAddrM empty!!!"}}) {
        logt::clearCaptured();
        auto m = make(c.idx, 2, 0);
        ASSERT_EQ(m->weightV[tc::WGHT_DELAY_MEM], 0u);
        const Words left = words_left_by_fatal_writer(*m, dsps_for(*m));
        EXPECT_EQ(left, (Words{0x200000, 0x1000000, 0xC0000, 0xC1002, c.idx == SISD ? 2u : 1u}));
        EXPECT_EQ(only_line(), c.line);
    }
}

TEST_F(Delay, MissingLengthIsInvalidSubscript) {
    for (auto idx : {SISD, SIMD}) {
        auto m = tc::moduleFactory(idx);
        m->nrOfInputs = 2;
        m->nrOfOutputs = 2;
        // Weights that do not read L still answer.
        EXPECT_EQ(m->calc_param_mem(), 9u);
        expect_invalid_subscript([&] { m->calc_delay_mem(); });
        auto dsps = dsp_for(*m);
        auto it = dsps.begin();
        expect_invalid_subscript([&] { m->writeParamV(it, MOD_IDX, 0, 0); });
        EXPECT_EQ(it->paramMemV.size(), 6u);
    }
}

// Lines that overflow the delay memory (or wrap the 32-bit weight) would run
// into other modules' regions: refused with the fatal error.
TEST_F(Delay, LinesBeyondDelayMemoryAreRefused) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, length;
    };
    for (const Case& c : {Case{SISD, 2, 0x800001}, Case{SISD, 1, 0x1000001}, Case{SISD, 2, 0x80000000},
                          Case{SIMD, 2, 0x80000000}, Case{SIMD, 4, 0x400001}}) {
        logt::clearCaptured();
        auto m = bare(c.idx, "", c.n, {c.length});
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + " L=" + std::to_string(c.length));
        expect_fatal([&] { m->calc_delay_mem(); });
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_delay_mem(): Module Class " + m->modClassName + ", " +
                                   std::to_string(c.n) + " delay lines of " + std::to_string(c.length) +
                                   " samples exceed the delay memory of 16777216 words!!!");
        // The writer refuses at the point where it reads L.
        logt::clearCaptured();
        EXPECT_EQ(words_left_by_fatal_writer(*m, dsp_for(*m)).size(), 6u);
        EXPECT_TRUE(logt::captured("DelaySI"));
        EXPECT_TRUE(logt::captured("Module::writeParamV(): Module Class "));
    }
}

// A module without the output its block names fails before writing anything
// instead of reading past the DSP's address list.
TEST_F(Delay, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        auto m = prepared(idx, 2, 0, {480});
        expect_missing_address_fatal(*m, dsp_for(*m), 0, 0, "has no write address 0");
    }
}

}  // namespace
