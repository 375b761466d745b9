// Tests of the MeterPeak classes: weights, parameter blocks, failures.
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/meterpeak.h"

namespace tc = lumeko::devices::tavrinocompiler;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

// The single-instruction and paired-lane meter classes are built side by side in every test below.
constexpr ModuleClassIdx SISD = ModuleClassIdx::MeterPeakSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::MeterPeakSIMD;

class MeterPeak : public KindTest {
protected:
    // A meter module with n inputs and no outputs, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, bool consecutive = true) {
        // The meter has no outputs and takes no parameter values, so only the input count and
        // copying change the result.
        return prepared(idx, n, 0, {}, consecutive);
    }

    // Read addresses 0xC0000 + i and meter words at 0xE6008.
    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) { return written(m, dsps_for(m), inpIdx, 0); }
};

// Both classes share their first template word and differ in the fourth. Each has one control,
// with relation 5, and neither can be split oddly.
TEST_F(MeterPeak, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t fourthWord;
    };
    for (const Case& c : {Case{SISD, "MeterPeakSISD", false, 9, 0x51bf04000000},
                          Case{SIMD, "MeterPeakSIMD", true, 13, 0x140200200000}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD, {{0, 5, "Address_of_Meter_Data"}},
                                        c.templateWords));
        EXPECT_FALSE(m->try_odd_split());
        EXPECT_EQ(m->progTemplateV[0], 0x59be01000000u);
        EXPECT_EQ(m->progTemplateV[3], c.fourthWord);
    }
}

// Cycles for single-instruction meters are 13 plus 3 per input: 13 + 3 × 4 = 25 and 13 + 3 × 1 =
// 16. Paired meters pay 3 per pair: 18 + 3 × 2 = 24. Copied inputs add 2 cycles and 2 program
// words each, so 4 inputs add 8. They also count one patch point per input. Meter words equal the
// input count, and the parameter block is always 3 words.
TEST_F(MeterPeak, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n;
        bool consecutive;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {
             Case{SISD, 4, true, {25, 9, 3, 0, 0, 4, 0, 0, 0}},
             Case{SISD, 4, false, {33, 17, 3, 0, 0, 4, 4, 0, 0}},
             Case{SISD, 1, true, {16, 9, 3, 0, 0, 1, 0, 0, 0}},
             Case{SIMD, 4, true, {24, 13, 3, 0, 0, 4, 0, 0, 0}},
             Case{SIMD, 2, true, {21, 13, 3, 0, 0, 2, 0, 0, 0}},
             Case{SIMD, 2, false, {25, 17, 3, 0, 0, 2, 2, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.consecutive);
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + (c.consecutive ? "" : " copied"));
        EXPECT_EQ(m->weightV, c.weights);
        // The single calculators must return the very values stored in weightV.
        EXPECT_EQ(m->calc_cycles(), c.weights[tc::WGHT_CYCLES]);
        EXPECT_EQ(m->calc_meter_mem(), c.weights[tc::WGHT_METER_MEM]);
    }
}

TEST_F(MeterPeak, ConsistentOverChannelGrid) {
    expect_family_consistent(SISD, SIMD, {Words{}}, {}, {true, false});
}

TEST_F(MeterPeak, Blocks) {
    // The block is the channel count, the read address and the meter word. Single-instruction
    // meters count inputs, and paired meters count pairs, so 4 inputs give 2 and 2 inputs give 1.
    EXPECT_EQ(block(*make(SISD, 4)), (Words{4, 0xC0000, 0xE6008}));
    // SISD names input inpIdx and its meter word; SIMD always the first pair.
    EXPECT_EQ(block(*make(SISD, 4), 1), (Words{4, 0xC0001, 0xE6009}));
    EXPECT_EQ(block(*make(SIMD, 4)), (Words{2, 0xC0000, 0xE6008}));
    EXPECT_EQ(block(*make(SIMD, 4), 1), (Words{2, 0xC0000, 0xE6008}));
    EXPECT_EQ(block(*make(SIMD, 2)), (Words{1, 0xC0000, 0xE6008}));
}

// Even id 0, which the class table lists, has no offset: every id is refused with the
// no-parameters text.
TEST_F(MeterPeak, EveryControlOffsetFails) {
    for (auto idx : {SISD, SIMD}) {
        auto m = make(idx, 2);
        for (std::uint32_t id : {0u, 1u, 7u}) {
            SCOPED_TRACE("ctrl_id " + std::to_string(id));
            expect_no_such_param(*m, tc::module_control_t{id, 5, "Address_of_Meter_Data"}, " has no parameters!!!");
        }
    }
}

// With no meter entry for this module, the writer has already put down the channel count and the
// read address before it fails. That count is 4 inputs for the single-instruction meter and 2
// pairs for the paired one.
TEST_F(MeterPeak, MissingMeterEntryLeavesTwoWords) {
    struct Case {
        ModuleClassIdx idx;
        const char* line;
    };
    for (const Case& c : {Case{SISD, "MeterPeakSISDModule::writeParamV(): MODCLASS_METER_PEAK_SISD, Module Idx 1 "
                                     "modMeterMemAddrM empty!!!"},
                          Case{SIMD, "MeterPeakSIMDModule::writeParamV(): MODCLASS_METER_PEAK_SIMD, Module Idx 1 "
                                     "modMeterMemAddrM empty!!!"}}) {
        logt::clearCaptured();
        auto m = make(c.idx, 4);
        auto dsps = dsps_for(*m);
        dsps.front().modMeterMemAddrM.clear();
        dsps.front().modMeterMemAddrM[MOD_IDX + 1] = 0xE6000;  // another module's entry does not count
        EXPECT_EQ(words_left_by_fatal_writer(*m, dsps), (Words{m->modClassName == "MeterPeakSISD" ? 4u : 2u, 0xC0000}));
        EXPECT_EQ(only_line(), c.line);
    }
}

// A meter without the input its block names fails instead of reading past
// the DSP's address list.
TEST_F(MeterPeak, MissingInputIsFatal) {
    // A two-input meter has read addresses 0 and 1 only, so index 2 lies past its list.
    auto m = make(SISD, 2);
    expect_missing_address_fatal(*m, dsps_for(*m), 2, 0, "has no read address 2");
}

}  // namespace
