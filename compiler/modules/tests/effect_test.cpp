// Tests of the Effect module class: class data, weights at both rates, control
// offsets, the parameter block, the failures with their log lines, and the
// refusal of more inputs than the block holds.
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
#include "tavrinocompiler/modules/effect.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace logcap = lumeko::common::log::testing;

namespace {

constexpr std::uint32_t kModIdx = 2;
constexpr std::uint32_t kDelayRegion = 0x200010;  // where prepared_dsp puts the module's region

class Effect : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    static std::shared_ptr<tc::Module> make(std::uint32_t rate = 48000, bool consecutive = true,
                                            std::uint32_t m = 1) {
        tct::consistency_case c;
        c.inputs = 1;
        c.outputs = m;
        c.inpConsecutive = consecutive;
        return tct::prepared_module(ModuleClassIdx::EffectSISD, c, rate);
    }

    static std::vector<std::uint32_t> block(const tc::Module& m, std::uint32_t rate) {
        std::list<tc::dsp_t> dsps{tct::prepared_dsp(m, kModIdx, rate)};
        auto it = dsps.begin();
        m.writeParamV(it, kModIdx, 0, 0);
        return it->paramMemV;
    }
};

std::vector<std::uint32_t> expected_block(std::uint32_t shortDelay, std::uint32_t longDelay, std::uint32_t fade) {
    std::vector<std::uint32_t> w{0x200000,   0x1000000, shortDelay, longDelay,  kDelayRegion, 0xC0000, 0xC1002, 0,
                                 fade,       0x3f800000, 0,         0x3f800000, 0,            0,       0x3f800000};
    w.insert(w.end(), 71, 0);
    w.push_back(0);
    w.push_back(fade);
    return w;
}

TEST_F(Effect, ClassData) {
    auto m = tc::moduleFactory(ModuleClassIdx::EffectSISD);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->modClassIdx, ModuleClassIdx::EffectSISD);
    EXPECT_EQ(m->modClassName, "EffectSISD");
    EXPECT_FALSE(m->is_simd());
    EXPECT_EQ(m->get_sisd_class_idx(), ModuleClassIdx::EffectSISD);
    EXPECT_EQ(m->get_simd_class_idx(), ModuleClassIdx::EffectSISD);
    const std::vector<std::string> names{"Start of Effect Preset", "Send Level", "Send Level Fading Coefficient",
                                         "Return Level", "Return Level Fading Coefficient"};
    ASSERT_EQ(m->controlV.size(), names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m->controlV[i].ctrl_id, i);
        EXPECT_EQ(m->controlV[i].ctrl_relation, 1u);
        EXPECT_EQ(m->controlV[i].ctrl_name, names[i]);
    }
    ASSERT_EQ(m->progTemplateV.size(), 163u);
    EXPECT_EQ(m->progTemplateV[0], 0x597e24000000u);
    EXPECT_EQ(m->progTemplateV[10], 0xa918fffffffdu);
    EXPECT_EQ(m->progTemplateV[108], 0x16040000000eu);
    EXPECT_EQ(m->progTemplateV[161], 0x5d7f80800000u);
    EXPECT_EQ(m->progTemplateV[162], 0u);
}

TEST_F(Effect, ConsistentOverOutputsAndRates) {
    const auto defaults = tct::defaults_by_rate({{0, 0x3f800000, 0x3f800000},
                                                 {1, 0, 0},
                                                 {2, 0x3a888888, 0x3a088888},
                                                 {3, 0, 0},
                                                 {4, 0x3a888888, 0x3a088888}});
    for (bool consecutive : {true, false}) {
        for (std::uint32_t m : {1u, 2u, 3u}) {
            tct::consistency_case c;
            c.inputs = 1;
            c.outputs = m;
            c.inpConsecutive = consecutive;
            tct::expect_consistent(ModuleClassIdx::EffectSISD, c, defaults);
        }
    }
}

TEST_F(Effect, OneInputAt48k) {
    auto m = make();
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{1000, 163, 88, 58, 79872, 0, 1, 0, 0}));
    EXPECT_EQ(block(*m, 48000), expected_block(6144, 18432, 0x3a888888));
    const std::vector<std::uint32_t> offsets{9, 7, 8, 86, 87};
    for (std::uint32_t id = 0; id < offsets.size(); ++id) {
        EXPECT_EQ(m->calc_param_offset(m->controlV[id], 0, 0), offsets[id]);
        EXPECT_EQ(m->calc_param_offset(m->controlV[id], 0, 4), offsets[id]) << "the second index is ignored";
    }
}

TEST_F(Effect, OtherRates) {
    auto m = make(96000);
    EXPECT_EQ(m->weightV[tc::WGHT_DELAY_MEM], 159744u);
    const auto other = expected_block(12288, 36864, 0x3a088888);
    EXPECT_EQ(block(*m, 96000), other);
    EXPECT_EQ(block(*m, 44100), other);
    // The weight follows the module's rate, the words the DSP's.
    auto m44 = make(48000);
    m44->sampleRate = 44100;
    EXPECT_EQ(m44->calc_delay_mem(), 159744u);
}

TEST_F(Effect, CopiedInputsChangeNoWeight) {
    auto base = make();
    auto copied = make(48000, false);
    for (std::uint32_t d = 0; d < tc::NUM_WGHT_DIM; ++d) {
        EXPECT_EQ(copied->weightV[d], base->weightV[d] + (d == tc::WGHT_PATCH_POINTS ? 1u : 0u)) << d;
    }
}

TEST_F(Effect, WriterFollowsTheChannelIndices) {
    auto m = make(48000, true, 3);
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    auto it = dsps.begin();
    m->writeParamV(it, kModIdx, 0, 2);
    EXPECT_EQ(it->paramMemV[6], 0xC1004u);
}

TEST_F(Effect, UnknownControlFails) {
    auto m = make();
    for (std::uint32_t id : {5u, 42u}) {
        logcap::startCapture();
        try {
            m->calc_param_offset({id, 1, "?"}, 0, 0);
            ADD_FAILURE() << "no throw for " << id;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        const auto lines = logcap::capturedLines();
        logcap::stopCapture();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "EffectSISDModule::calc_param_offset(): Module Class EffectSISD, Parameter Type " +
                                        std::to_string(id) + " unknown (or not yet implemented).");
    }
}

TEST_F(Effect, MissingDelayRegionFailsAfterFourWords) {
    auto m = make();
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 96000)};
    dsps.front().modDelayMemAddrM.clear();
    dsps.front().modDelayMemAddrM[kModIdx - 1] = 0x200000;  // another module's region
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
              "EffectSISDModule::writeParamV(): MODCLASS_EFFECT_SISD, Module Idx 2 modEffectMemAddrM empty!!!");
    EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{0x200000, 0x1000000, 12288, 36864}));
}

TEST_F(Effect, MoreInputsThanTheBlockHoldsAreRefused) {
    // Input 1's controls would point into the next module's block.
    for (std::uint32_t n : {2u, 5u}) {
        auto m = tc::moduleFactory(ModuleClassIdx::EffectSISD);
        m->nrOfInputs = n;
        m->nrOfOutputs = 1;
        logcap::startCapture();
        try {
            m->set_io_mask();
            ADD_FAILURE() << "no throw for " << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        const auto lines = logcap::capturedLines();
        logcap::stopCapture();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "EffectSISDModule::set_io_mask(): Module Class EffectSISD, Number of Input "
                                    "Channels = " +
                                        std::to_string(n) + " exceeds maximum value of 1!!!");
        EXPECT_EQ(m->ioMask, 3u);
    }
    // Module::init reaches the same check.
    auto viaInit = tc::moduleFactory(ModuleClassIdx::EffectSISD);
    tc::hw_setting_t hw{};
    EXPECT_THROW(viaInit->init("fx", 2, 2, 48000, &hw, {}), std::runtime_error);
}

TEST_F(Effect, OneOrNoInputPassesTheIoMask) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> io{{1, 1}, {1, 0}, {0, 2}, {0, 0}};
    const std::vector<std::uint32_t> masks{3, 1, 2, 0};
    for (std::size_t i = 0; i < io.size(); ++i) {
        auto m = tc::moduleFactory(ModuleClassIdx::EffectSISD);
        m->nrOfInputs = io[i].first;
        m->nrOfOutputs = io[i].second;
        EXPECT_NO_THROW(m->set_io_mask());
        EXPECT_EQ(m->ioMask, masks[i]);
    }
}

}  // namespace
