// Tests of the Delay classes: weights, offsets, parameter blocks, failures
// and the refusal of delay lines that do not fit the delay memory.
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/delay.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;

namespace {

constexpr std::uint32_t MOD_IDX = 1;
constexpr ModuleClassIdx SISD = ModuleClassIdx::DelaySISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::DelaySIMD;
const tc::module_control_t DELAY_CONTROL{0, 1, "Delay_in_Samples"};

class Delay : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }

    // n inputs and outputs, line length L, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t length,
                                            bool consecutive = true) {
        tt::consistency_case c;
        c.inputs = n;
        c.outputs = n;
        c.params = {length};
        c.inpConsecutive = consecutive;
        return tt::prepared_module(idx, c, 48000);
    }

    // Addresses: read 0xC0000 + i, write 0xC1002 + o; the delay region at
    // 0x200010 (always present here, so writers reach their later words).
    static std::list<tc::dsp_t> dsp_for(const tc::Module& m) {
        std::list<tc::dsp_t> dsps{tt::prepared_dsp(m, MOD_IDX, 48000)};
        dsps.front().modDelayMemAddrM[MOD_IDX] = 0x200010;
        return dsps;
    }

    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) {
        auto dsps = dsp_for(m);
        auto it = dsps.begin();
        m.writeParamV(it, MOD_IDX, inpIdx, 0);
        return it->paramMemV;
    }

    // Runs the writer expecting the fatal error; returns the words it left.
    static Words failed_block(const tc::Module& m, std::list<tc::dsp_t> dsps) {
        auto it = dsps.begin();
        try {
            m.writeParamV(it, MOD_IDX, 0, 0);
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        return it->paramMemV;
    }

    static std::string only_line() {
        const auto lines = logt::capturedLines();
        return lines.size() == 1 ? lines[0].message : std::string("<" + std::to_string(lines.size()) + " lines>");
    }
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
        ASSERT_TRUE(m);
        EXPECT_EQ(m->modClassName, c.name);
        EXPECT_EQ(m->is_simd(), c.simd);
        EXPECT_EQ(m->get_sisd_class_idx(), SISD);
        EXPECT_EQ(m->get_simd_class_idx(), SIMD);
        ASSERT_EQ(m->controlV.size(), 1u);
        EXPECT_EQ(m->controlV[0].ctrl_id, 0u);
        EXPECT_EQ(m->controlV[0].ctrl_relation, 1u);
        EXPECT_EQ(m->controlV[0].ctrl_name, "Delay_in_Samples");
        ASSERT_EQ(m->progTemplateV.size(), c.templateWords);
        EXPECT_EQ(m->progTemplateV[0], 0x59be25000000u);
        EXPECT_EQ(m->progTemplateV[7], c.eighthWord);
        EXPECT_EQ(m->progTemplateV.back(), 0u);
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
    for (std::uint32_t length : {2u, 480u, 48000u}) {
        for (bool consecutive : {true, false}) {
            for (auto c : tt::channel_grid(false, {length})) {
                c.inpConsecutive = consecutive;
                tt::expect_consistent(SISD, c, tt::defaults_by_rate({{0, 0, 0}}));
            }
            for (auto c : tt::channel_grid(true, {length})) {
                c.inpConsecutive = consecutive;
                tt::expect_consistent(SIMD, c, tt::defaults_by_rate({{0, 0, 0}}));
            }
        }
    }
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
        logt::clearCaptured();
        auto m = make(idx, 2, 480);
        try {
            m->calc_param_offset(tc::module_control_t{1, 1, "x"}, 0, 0);
            ADD_FAILURE() << "no throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_param_offset(): Module Class " + m->modClassName +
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
        const Words left = failed_block(*m, {tt::prepared_dsp(*m, MOD_IDX, 48000)});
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
        try {
            m->calc_delay_mem();
            ADD_FAILURE() << "no throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
        auto dsps = dsp_for(*m);
        auto it = dsps.begin();
        try {
            m->writeParamV(it, MOD_IDX, 0, 0);
            ADD_FAILURE() << "no throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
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
        auto m = tc::moduleFactory(c.idx);
        m->nrOfInputs = c.n;
        m->nrOfOutputs = c.n;
        m->paramsV = {c.length};
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + " L=" + std::to_string(c.length));
        try {
            m->calc_delay_mem();
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_delay_mem(): Module Class " + m->modClassName + ", " +
                                   std::to_string(c.n) + " delay lines of " + std::to_string(c.length) +
                                   " samples exceed the delay memory of 16777216 words!!!");
        // The writer refuses at the point where it reads L.
        logt::clearCaptured();
        EXPECT_EQ(failed_block(*m, dsp_for(*m)).size(), 6u);
        EXPECT_TRUE(logt::captured("DelaySI"));
        EXPECT_TRUE(logt::captured("Module::writeParamV(): Module Class "));
    }
}

// A module without the output its block names fails before writing anything
// instead of reading past the DSP's address list.
TEST_F(Delay, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        tt::consistency_case c;
        c.inputs = 2;
        c.outputs = 0;
        c.params = {480};
        auto m = tt::prepared_module(idx, c, 48000);
        auto dsps = dsp_for(*m);
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, MOD_IDX, 0, 0), std::runtime_error);
        EXPECT_TRUE(it->paramMemV.empty());
        EXPECT_TRUE(logt::captured("has no write address 0"));
    }
}

}  // namespace
