// Tests of the ANC module class: class data, weights, control offsets, the
// parameter block at both rates and the failures with their log lines.
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>
#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "tavrinocompiler/modules/anc.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace logcap = lumeko::common::log::testing;

namespace {

constexpr std::uint32_t kModIdx = 2;

class Anc : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    static std::shared_ptr<tc::Module> make(std::uint32_t n = 2, std::uint32_t m = 1, bool consecutive = true,
                                            std::uint32_t rate = 48000) {
        tct::consistency_case c;
        c.inputs = n;
        c.outputs = m;
        c.inpConsecutive = consecutive;
        return tct::prepared_module(ModuleClassIdx::ANCSISD, c, rate);
    }

    static std::vector<std::uint32_t> block(const tc::Module& m, std::uint32_t rate) {
        std::list<tc::dsp_t> dsps{tct::prepared_dsp(m, kModIdx, rate)};
        auto it = dsps.begin();
        m.writeParamV(it, kModIdx, 0, 0);
        return it->paramMemV;
    }
};

// The block as the class writes it by default, with the rate-dependent words.
std::vector<std::uint32_t> expected_block(std::uint32_t rms, std::uint32_t fs, std::uint32_t fading) {
    std::vector<std::uint32_t> w{0xC0000, 0xC1002,    0xC0001,    0xE6008, rms,        0,
                                 0x3a83126f, fs,   fs,         0,       0x4cc35001, 28,
                                 0x40000000, 0x3e800000};
    w.insert(w.end(), 28, 0x3f800000);
    for (std::uint32_t x : {0x404a62c2u, 0x3f800000u, fading, 0u, 0u}) w.push_back(x);
    return w;
}

TEST_F(Anc, ClassData) {
    auto m = tc::moduleFactory(ModuleClassIdx::ANCSISD);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->modClassIdx, ModuleClassIdx::ANCSISD);
    EXPECT_EQ(m->modClassName, "ANCSISD");
    EXPECT_FALSE(m->is_simd());
    EXPECT_EQ(m->get_sisd_class_idx(), ModuleClassIdx::ANCSISD);
    EXPECT_EQ(m->get_simd_class_idx(), ModuleClassIdx::ANCSISD);
    const std::vector<std::string> names{"RMS",
                                         "Gap Threshold",
                                         "Gap Time",
                                         "Look-up Table Normalization",
                                         "Look-up Table Size",
                                         "Look-up Table",
                                         "Maximum Gain",
                                         "Gain-fading speed",
                                         "Freeze",
                                         "Bypass",
                                         "Address_of_Meter_Data"};
    ASSERT_EQ(m->controlV.size(), names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m->controlV[i].ctrl_id, i);
        EXPECT_EQ(m->controlV[i].ctrl_relation, i == 10 ? 7u : 0u);
        EXPECT_EQ(m->controlV[i].ctrl_name, names[i]);
    }
    ASSERT_EQ(m->progTemplateV.size(), 59u);
    EXPECT_EQ(m->progTemplateV[0], 0x59be0c000000u);
    EXPECT_EQ(m->progTemplateV[27], 0x703e11029b20u);
    EXPECT_EQ(m->progTemplateV[57], 0x3b6470800000u);
    EXPECT_EQ(m->progTemplateV[58], 0u);
}

TEST_F(Anc, ConsistentOverChannelGridAndRates) {
    const auto defaults = tct::defaults_by_rate({{0, 0x3f7fe092, 0x3f7ff048},
                                                 {1, 0x3a83126f, 0x3a83126f},
                                                 {2, 48000, 96000},
                                                 {3, 0x4cc35001, 0x4cc35001},
                                                 {4, 28, 28},
                                                 {5, 0x3f800000, 0x3f800000},
                                                 {6, 0x404a62c2, 0x404a62c2},
                                                 {7, 0x3620f66a, 0x35a0f664},
                                                 {8, 0, 0},
                                                 {9, 0, 0}});
    for (bool consecutive : {true, false}) {
        for (std::uint32_t n : {2u, 3u, 4u}) {
            for (std::uint32_t m : {1u, 2u}) {
                tct::consistency_case c;
                c.inputs = n;
                c.outputs = m;
                c.inpConsecutive = consecutive;
                tct::expect_consistent(ModuleClassIdx::ANCSISD, c, defaults);
            }
        }
    }
}

TEST_F(Anc, TwoInputsAt48k) {
    auto m = make();
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{67, 59, 47, 0, 0, 3, 1, 0, 0}));
    EXPECT_EQ(block(*m, 48000), expected_block(0x3f7fe092, 48000, 0x3620f66a));
    const std::vector<std::uint32_t> offsets{4, 6, 7, 10, 11, 14, 42, 44, 45, 46};
    for (std::uint32_t id = 0; id < offsets.size(); ++id) {
        EXPECT_EQ(m->calc_param_offset(m->controlV[id], 0, 0), offsets[id]);
        EXPECT_EQ(m->calc_param_offset(m->controlV[id], 5, 3), offsets[id]) << "indices are ignored";
    }
}

TEST_F(Anc, OtherRatesTakeThe96kWords) {
    auto m = make(2, 1, true, 96000);
    const auto other = expected_block(0x3f7ff048, 96000, 0x35a0f664);
    EXPECT_EQ(block(*m, 96000), other);
    EXPECT_EQ(block(*m, 44100), other);
}

TEST_F(Anc, CopiedInputsAddToCyclesAndProgMemOnly) {
    auto base = make();
    auto copied = make(2, 1, false);
    EXPECT_EQ(copied->weightV, (std::vector<std::uint32_t>{71, 63, 47, 0, 0, 3, 3, 0, 0}));
    EXPECT_EQ(base->weightV[tc::WGHT_PATCH_POINTS] + 2, copied->weightV[tc::WGHT_PATCH_POINTS]);
}

TEST_F(Anc, UnknownControlFails) {
    auto m = make();
    for (std::uint32_t id : {10u, 11u, 1000u}) {
        logcap::startCapture();
        try {
            m->calc_param_offset({id, 7, "Address_of_Meter_Data"}, 0, 0);
            ADD_FAILURE() << "no throw for " << id;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        const auto lines = logcap::capturedLines();
        logcap::stopCapture();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "ANCSISDModule::calc_param_offset: Module Class ANCSISD, Parameter Type " +
                                        std::to_string(id) + " unknown (or not yet implemented).");
    }
}

TEST_F(Anc, MissingMeterRegionFailsAfterThreeWords) {
    auto m = make();
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    dsps.front().modMeterMemAddrM.clear();
    auto it = dsps.begin();
    logcap::startCapture();
    try {
        m->writeParamV(it, kModIdx, 0, 0);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
    }
    const auto lines = logcap::capturedLines();
    logcap::stopCapture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "ANCSISDModule::writeParamV: MODCLASS_ANC_SISD, Module Idx 2 modMeterMemAddrM empty!!!");
    EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{0xC0000, 0xC1002, 0xC0001}));
}

TEST_F(Anc, OneInputFailsWithoutReadingPastTheTable) {
    // The block needs the second input's read address.
    auto m = make(1, 1);
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    auto it = dsps.begin();
    EXPECT_THROW(m->writeParamV(it, kModIdx, 0, 0), std::runtime_error);
    EXPECT_TRUE(it->paramMemV.empty());
}

}  // namespace
