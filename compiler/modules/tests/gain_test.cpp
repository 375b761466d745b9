// Tests of the Gain classes: weights, offsets, parameter blocks, failures.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/gain.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;

namespace {

// Fixture for both Gain classes. The logger is initialised before each test, and the static
// helpers build a module and write its parameter block on a throwaway DSP.
class Gain : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    // Sets the input and output counts equal, which is how every Gain case here is built. Passing
    // consecutive as false marks the inputs as copied; in the weight table that adds 8 Cycles, 8
    // ProgMem and 4 patch points for four inputs.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, bool consecutive = true) {
        auto m = tc::moduleFactory(idx);
        m->nrOfInputs = n;
        m->nrOfOutputs = n;
        m->inpConsecutive = consecutive;
        return m;
    }

    // Writes the block of module index 1 on a DSP at the rate and returns it.
    static Words block(const tc::Module& m, std::uint32_t rate, std::uint32_t inpIdx = 0) {
        // writeParamV takes an iterator into a DSP list, so a one-element list is built. Only the
        // rate and the address tables are filled, and the words come back from that DSP's
        // paramMemV.
        std::list<tc::dsp_t> dsps(1);
        auto it = dsps.begin();
        it->sampleRate = rate;
        // Row 0 stays empty so that module index 1 reads row 1. The SISD writer picks the entry at
        // inpIdx from both rows, while SIMD keeps the first entry.
        it->modReadAddrVV = {{}, {0xC0010, 0xC0011, 0xC0012, 0xC0013}};
        it->modWriteAddrVV = {{}, {0xC1010, 0xC1011, 0xC1012, 0xC1013}};
        // The output index 3 shows up in no expected block. For SISD the write address follows
        // inpIdx (0xC1011 for inpIdx 1), and for SIMD it stays at the first entry.
        m.writeParamV(it, 1, inpIdx, 3);
        return it->paramMemV;
    }
};

TEST_F(Gain, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n;
        bool consecutive;
        Words weights;  // all nine dimensions
    };
    // Columns are Cycles, ProgMem, ParamMem, ModuloMem, DelayMem, MeterMem, patch points,
    // algorithm inputs and algorithm outputs. ParamMem is the block length, 4 + n for both
    // classes: n = 4 gives 8 and n = 1 gives 5. The SIMD header counts pairs, but one zero word
    // still follows per channel. Patch points double when inputs are copied.
    for (const Case& c : {
             Case{ModuleClassIdx::GainSISD, 4, true, {37, 16, 8, 16, 0, 0, 4, 0, 0}},
             Case{ModuleClassIdx::GainSISD, 4, false, {45, 24, 8, 16, 0, 0, 8, 0, 0}},
             Case{ModuleClassIdx::GainSISD, 1, true, {25, 16, 5, 4, 0, 0, 1, 0, 0}},
             Case{ModuleClassIdx::GainSIMD, 4, true, {36, 21, 8, 8, 0, 0, 4, 0, 0}},
             Case{ModuleClassIdx::GainSIMD, 4, false, {44, 29, 8, 8, 0, 0, 8, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.consecutive);
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + (c.consecutive ? "" : " copied"));
        // The calc_ calls run in weightV slot order, and each stores its result in its slot, so
        // the vector built here and weightV must agree.
        const Words returned{m->calc_cycles(),      m->calc_prog_mem(),   m->calc_param_mem(),
                             m->calc_modulo_mem(),  m->calc_delay_mem(),  m->calc_meter_mem(),
                             m->calc_patch_points(), m->calc_algo_inputs(), m->calc_algo_outputs()};
        EXPECT_EQ(returned, c.weights);
        EXPECT_EQ(m->weightV, c.weights);
    }
}

// Both Gain classes share the two-entry control table, Fade then Gain. The templates differ in
// length, 16 and 21 words, and each ends in a zero word.
TEST_F(Gain, ControlsAndTemplates) {
    for (auto idx : {ModuleClassIdx::GainSISD, ModuleClassIdx::GainSIMD}) {
        auto m = tc::moduleFactory(idx);
        ASSERT_EQ(m->controlV.size(), 2u);
        EXPECT_EQ(m->controlV[0].ctrl_id, 0u);
        EXPECT_EQ(m->controlV[0].ctrl_relation, 0u);
        EXPECT_EQ(m->controlV[0].ctrl_name, "Fade");
        EXPECT_EQ(m->controlV[1].ctrl_id, 1u);
        EXPECT_EQ(m->controlV[1].ctrl_relation, 1u);
        EXPECT_EQ(m->controlV[1].ctrl_name, "Gain");
    }
    const auto sisd = tc::moduleFactory(ModuleClassIdx::GainSISD)->progTemplateV;
    ASSERT_EQ(sisd.size(), 16u);
    EXPECT_EQ(sisd[0], 0x59be04800000u);
    EXPECT_EQ(sisd[6], 0x2995518a1570u);
    EXPECT_EQ(sisd[14], 0x6b7fe4000000u);
    EXPECT_EQ(sisd[15], 0u);
    const auto simd = tc::moduleFactory(ModuleClassIdx::GainSIMD)->progTemplateV;
    ASSERT_EQ(simd.size(), 21u);
    EXPECT_EQ(simd[5], 0x597e01000000u);
    EXPECT_EQ(simd[7], 0x140200200000u);
    EXPECT_EQ(simd[18], 0x142200200000u);
    EXPECT_EQ(simd[20], 0u);
}

// Fade sits at word 3, right after the addresses, whatever the indices are. Gain sits at 4 plus
// the first index, and the second index is ignored: (2, 0) gives 6 and (0, 9) gives 4. Both
// classes give the same numbers.
TEST_F(Gain, Offsets) {
    for (auto idx : {ModuleClassIdx::GainSISD, ModuleClassIdx::GainSIMD}) {
        auto m = make(idx, 4);
        EXPECT_EQ(m->calc_param_offset(m->controlV[0], 3, 2), 3u);
        EXPECT_EQ(m->calc_param_offset(m->controlV[1], 2, 0), 6u);
        EXPECT_EQ(m->calc_param_offset(m->controlV[1], 0, 9), 4u);
    }
}

// The control reuses the name "Gain" but has id 2. The offset lookup goes by id, so it logs one
// error line and throws out_of_range.
TEST_F(Gain, UnknownControlFails) {
    logt::startCapture();
    for (auto idx : {ModuleClassIdx::GainSISD, ModuleClassIdx::GainSIMD}) {
        // Cleared on each pass so that the single-line check sees only this class's line.
        logt::clearCaptured();
        auto m = make(idx, 2);
        try {
            m->calc_param_offset({2, 1, "Gain"}, 0, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        const auto lines = logt::capturedLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, m->modClassName + "Module::calc_param_offset(): Module Class " + m->modClassName +
                                        ", Parameter Type 2 unknown (or not yet implemented).");
    }
    logt::stopCapture();
}

// Word 0 counts channels for SISD and pairs for SIMD (4 gives 2, 2 gives 1). Word 3 is the Fade
// default: 0x3a888888 at 48000, and 0x3a088888 at both 96000 and 44100. One zero word per channel
// follows.
TEST_F(Gain, GoldenBlocks) {
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSISD, 1), 48000), (Words{1, 0xC0010, 0xC1010, 0x3a888888, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSISD, 4), 96000),
              (Words{4, 0xC0010, 0xC1010, 0x3a088888, 0, 0, 0, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSISD, 2), 44100), (Words{2, 0xC0010, 0xC1010, 0x3a088888, 0, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSIMD, 4), 48000),
              (Words{2, 0xC0010, 0xC1010, 0x3a888888, 0, 0, 0, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSIMD, 2), 96000), (Words{1, 0xC0010, 0xC1010, 0x3a088888, 0, 0}));
}

TEST_F(Gain, InpIdxNamesTheAddressesOfSisdOnly) {
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSISD, 2), 48000, 1), (Words{2, 0xC0011, 0xC1011, 0x3a888888, 0, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::GainSIMD, 2), 48000, 1), (Words{1, 0xC0010, 0xC1010, 0x3a888888, 0, 0}));
}

// With no outputs and an empty write row, the SISD writer logs and throws before it writes even
// the count word, so paramMemV stays empty.
TEST_F(Gain, WriterWithoutOutputFailsInsteadOfReadingPastTheTable) {
    logt::startCapture();
    auto m = make(ModuleClassIdx::GainSISD, 1);
    m->nrOfOutputs = 0;
    std::list<tc::dsp_t> dsps(1);
    auto it = dsps.begin();
    it->modReadAddrVV = {{0xC0000}};
    it->modWriteAddrVV = {{}};
    try {
        m->writeParamV(it, 0, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
    }
    EXPECT_TRUE(logt::captured("GainSISDModule::writeParamV(): Module Class GainSISD, Module Idx 0 has no write address 0!!!"));
    EXPECT_TRUE(it->paramMemV.empty());
    logt::stopCapture();
}

// Outputs are set to the inputs because the Gain classes take equal counts. Every grid point is
// checked once with consecutive inputs and once with copied inputs.
TEST_F(Gain, ConsistentOverTheGrid) {
    // Control 0 expects 0x3a888888 at 48000 and 0x3a088888 otherwise, as in the golden blocks.
    // Control 1, Gain, expects zero at every rate.
    const auto defaults = tt::defaults_by_rate({{0, 0x3a888888, 0x3a088888}, {1, 0, 0}});
    for (bool simd : {false, true}) {
        for (auto c : tt::channel_grid(simd)) {
            c.outputs = c.inputs;
            tt::expect_consistent(simd ? ModuleClassIdx::GainSIMD : ModuleClassIdx::GainSISD, c, defaults);
            c.inpConsecutive = false;
            tt::expect_consistent(simd ? ModuleClassIdx::GainSIMD : ModuleClassIdx::GainSISD, c, defaults);
        }
    }
}

}  // namespace
