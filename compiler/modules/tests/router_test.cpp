// Tests of the Router class: weights, offsets, parameter block, failures.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/router.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;

namespace {

// Builds a RouterSISD straight from the factory without computing weights, so each test calls the
// calc_* methods itself.
class Router : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    static std::shared_ptr<tc::Module> make(std::uint32_t n, std::uint32_t m, bool consecutive = true) {
        auto mod = tc::moduleFactory(ModuleClassIdx::RouterSISD);
        mod->nrOfInputs = n;
        mod->nrOfOutputs = m;
        mod->inpConsecutive = consecutive;
        return mod;
    }
};

// The router has only a SISD form, so both class indices are 14. Control 0 has relation 4, control
// 1 has relation 2, and the template has nine words ending in 0.
TEST_F(Router, ClassData) {
    auto m = make(1, 1);
    EXPECT_EQ(m->modClassName, "RouterSISD");
    EXPECT_EQ(static_cast<std::uint32_t>(m->get_sisd_class_idx()), 14u);
    EXPECT_EQ(static_cast<std::uint32_t>(m->get_simd_class_idx()), 14u);
    ASSERT_EQ(m->controlV.size(), 2u);
    EXPECT_EQ(m->controlV[0].ctrl_relation, 4u);
    EXPECT_EQ(m->controlV[0].ctrl_name, "Input_Idx__Address__Pair");
    EXPECT_EQ(m->controlV[1].ctrl_id, 1u);
    EXPECT_EQ(m->controlV[1].ctrl_relation, 2u);
    EXPECT_EQ(m->controlV[1].ctrl_name, "Address_of_source_signal");
    EXPECT_EQ(m->progTemplateV, (std::vector<std::uint64_t>{0x59be01000000, 0x59be0c800000, 0x59be0c000000,
                                                            0xd0200000003, 0x517f00000000, 0x59be0c000000,
                                                            0x53bf80000000, 0x59fe00000000, 0x0}));
}

// Weights depend on the output count only. Four outputs give 26 cycles, 9 program words (the
// template length), 6 parameter words and 4 patch points, even with no inputs or copied inputs.
// Going from 1 to 4 outputs adds 12 cycles and 3 parameter words.
TEST_F(Router, WeightsIgnoreInputsAndCopies) {
    for (const auto& [n, consecutive] : {std::pair{1u, true}, {6u, false}, {0u, false}}) {
        auto m = make(n, 4, consecutive);
        const Words returned{m->calc_cycles(),      m->calc_prog_mem(),   m->calc_param_mem(),
                             m->calc_modulo_mem(),  m->calc_delay_mem(),  m->calc_meter_mem(),
                             m->calc_patch_points(), m->calc_algo_inputs(), m->calc_algo_outputs()};
        EXPECT_EQ(returned, (Words{26, 9, 6, 0, 0, 0, 4, 0, 0})) << n << " inputs";
    }
    auto one = make(2, 1);
    EXPECT_EQ(one->calc_cycles(), 14u);
    EXPECT_EQ(one->calc_param_mem(), 3u);
}

// Only the last argument moves the source-address offset: 3 gives 5 and 0 gives 2, while the
// middle argument (0 or 7) changes nothing.
TEST_F(Router, Offsets) {
    auto m = make(2, 4);
    EXPECT_EQ(m->calc_param_offset(m->controlV[1], 0, 3), 5u);
    EXPECT_EQ(m->calc_param_offset(m->controlV[1], 7, 3), 5u);
    EXPECT_EQ(m->calc_param_offset(m->controlV[1], 0, 0), 2u);
}

// The input-address control (id 0) has no parameter word, so it fails exactly like the unknown id
// 2. Each failure logs one line.
TEST_F(Router, InputAddressControlAndUnknownFail) {
    logt::startCapture();
    auto m = make(2, 2);
    for (std::uint32_t id : {0u, 2u}) {
        // Cleared per id so that the one-line check sees only that id's message.
        logt::clearCaptured();
        try {
            m->calc_param_offset({id, 4, "Input_Idx__Address__Pair"}, 0, 0);
            ADD_FAILURE() << id << ": no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        const auto lines = logt::capturedLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "RouterSISDModule::calc_param_offset(): Module Class RouterSISD, Parameter Type " +
                                        std::to_string(id) + " unknown (or not yet implemented).");
    }
    logt::stopCapture();
}

// The block is the output count 2, one write address, then one source word per output, both
// holding the module's read address. The write address is picked by the third argument: 0 gives
// 0xC1005 and 1 gives 0xC1006.
TEST_F(Router, GoldenBlocks) {
    std::list<tc::dsp_t> dsps(1);
    auto it = dsps.begin();
    it->sampleRate = 96000;
    it->modWriteAddrVV = {{}, {}, {0xC1005, 0xC1006}};
    it->modReadAddrVV = {{}, {}, {0xC1000}};
    make(1, 2)->writeParamV(it, 2, 0, 1);
    EXPECT_EQ(it->paramMemV, (Words{2, 0xC1005, 0xC1000, 0xC1000}));
    // The writer appends, so the memory is emptied before the second block.
    it->paramMemV.clear();
    make(1, 2)->writeParamV(it, 2, 1, 0);
    EXPECT_EQ(it->paramMemV, (Words{2, 0xC1006, 0xC1000, 0xC1000}));
}

// A router declared without outputs has no write address to name.
TEST_F(Router, WriterWithoutOutputsFails) {
    // With no outputs, the writer throws the fatal error and appends nothing. The log line names
    // the module index passed (0) and the missing write address 0.
    logt::startCapture();
    auto m = make(2, 0);
    std::list<tc::dsp_t> dsps(1);
    auto it = dsps.begin();
    it->modReadAddrVV = {{0xC1000, 0xC1000}};
    it->modWriteAddrVV = {{}};
    try {
        m->writeParamV(it, 0, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
    }
    EXPECT_TRUE(logt::captured("RouterSISDModule::writeParamV(): Module Class RouterSISD, Module Idx 0 has no write "
                               "address 0!!!"));
    EXPECT_TRUE(it->paramMemV.empty());
    logt::stopCapture();
}

TEST_F(Router, ConsistentOverTheGrid) {
    // Source words start unconnected; the input-address control has no word.
    const auto defaults = tt::defaults_by_rate({{1, 0xC1000, 0xC1000}});
    // Only the SISD grid is swept, since the router has no SIMD class.
    for (auto c : tt::channel_grid(false)) {
        c.distinctOffsets = true;
        tt::expect_consistent(ModuleClassIdx::RouterSISD, c, defaults);
    }
}

}  // namespace
