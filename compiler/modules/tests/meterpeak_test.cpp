// Tests of the MeterPeak classes: weights, parameter blocks, failures.
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/meterpeak.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;

namespace {

constexpr std::uint32_t MOD_IDX = 1;
constexpr ModuleClassIdx SISD = ModuleClassIdx::MeterPeakSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::MeterPeakSIMD;

class MeterPeak : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }

    // A meter module with n inputs and no outputs, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, bool consecutive = true) {
        tt::consistency_case c;
        c.inputs = n;
        c.outputs = 0;
        c.inpConsecutive = consecutive;
        return tt::prepared_module(idx, c, 48000);
    }

    // A DSP with read addresses 0xC0000 + i and meter words at 0xE6008.
    static std::list<tc::dsp_t> dsp_for(const tc::Module& m) { return {tt::prepared_dsp(m, MOD_IDX, 48000)}; }

    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) {
        auto dsps = dsp_for(m);
        auto it = dsps.begin();
        m.writeParamV(it, MOD_IDX, inpIdx, 0);
        return it->paramMemV;
    }

    static std::string only_line() {
        const auto lines = logt::capturedLines();
        return lines.size() == 1 ? lines[0].message : std::string("<" + std::to_string(lines.size()) + " lines>");
    }
};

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
        ASSERT_TRUE(m);
        EXPECT_EQ(m->modClassName, c.name);
        EXPECT_EQ(m->is_simd(), c.simd);
        EXPECT_EQ(m->get_sisd_class_idx(), SISD);
        EXPECT_EQ(m->get_simd_class_idx(), SIMD);
        EXPECT_FALSE(m->try_odd_split());
        ASSERT_EQ(m->controlV.size(), 1u);
        EXPECT_EQ(m->controlV[0].ctrl_id, 0u);
        EXPECT_EQ(m->controlV[0].ctrl_relation, 5u);
        EXPECT_EQ(m->controlV[0].ctrl_name, "Address_of_Meter_Data");
        ASSERT_EQ(m->progTemplateV.size(), c.templateWords);
        EXPECT_EQ(m->progTemplateV[0], 0x59be01000000u);
        EXPECT_EQ(m->progTemplateV[3], c.fourthWord);
        EXPECT_EQ(m->progTemplateV.back(), 0u);
    }
}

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
        EXPECT_EQ(m->calc_cycles(), c.weights[tc::WGHT_CYCLES]);
        EXPECT_EQ(m->calc_meter_mem(), c.weights[tc::WGHT_METER_MEM]);
    }
}

TEST_F(MeterPeak, ConsistentOverChannelGrid) {
    for (bool consecutive : {true, false}) {
        for (auto c : tt::channel_grid(false)) {
            c.inpConsecutive = consecutive;
            tt::expect_consistent(SISD, c);
        }
        for (auto c : tt::channel_grid(true)) {
            c.inpConsecutive = consecutive;
            tt::expect_consistent(SIMD, c);
        }
    }
}

TEST_F(MeterPeak, Blocks) {
    EXPECT_EQ(block(*make(SISD, 4)), (Words{4, 0xC0000, 0xE6008}));
    // SISD names input inpIdx and its meter word; SIMD always the first pair.
    EXPECT_EQ(block(*make(SISD, 4), 1), (Words{4, 0xC0001, 0xE6009}));
    EXPECT_EQ(block(*make(SIMD, 4)), (Words{2, 0xC0000, 0xE6008}));
    EXPECT_EQ(block(*make(SIMD, 4), 1), (Words{2, 0xC0000, 0xE6008}));
    EXPECT_EQ(block(*make(SIMD, 2)), (Words{1, 0xC0000, 0xE6008}));
}

TEST_F(MeterPeak, EveryControlOffsetFails) {
    for (auto idx : {SISD, SIMD}) {
        auto m = make(idx, 2);
        for (std::uint32_t id : {0u, 1u, 7u}) {
            logt::clearCaptured();
            tc::module_control_t control{id, 5, "Address_of_Meter_Data"};
            try {
                m->calc_param_offset(control, 0, 0);
                ADD_FAILURE() << "no throw for ctrl_id " << id;
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "No such param!");
            }
            EXPECT_EQ(only_line(), m->modClassName + "Module::calc_param_offset(): Module Class " + m->modClassName +
                                       " has no parameters!!!");
        }
    }
}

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
        auto dsps = dsp_for(*m);
        dsps.front().modMeterMemAddrM.clear();
        dsps.front().modMeterMemAddrM[MOD_IDX + 1] = 0xE6000;  // another module's entry does not count
        auto it = dsps.begin();
        try {
            m->writeParamV(it, MOD_IDX, 0, 0);
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        EXPECT_EQ(it->paramMemV, (Words{m->modClassName == "MeterPeakSISD" ? 4u : 2u, 0xC0000}));
        EXPECT_EQ(only_line(), c.line);
    }
}

// A meter without the input its block names fails instead of reading past
// the DSP's address list.
TEST_F(MeterPeak, MissingInputIsFatal) {
    auto m = make(SISD, 2);
    auto dsps = dsp_for(*m);
    auto it = dsps.begin();
    EXPECT_THROW(m->writeParamV(it, MOD_IDX, 2, 0), std::runtime_error);
    EXPECT_TRUE(it->paramMemV.empty());
    EXPECT_TRUE(logt::captured("has no read address 2"));
}

}  // namespace
