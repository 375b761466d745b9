// Tests of the Automixer module classes: class data, weights, control offsets,
// parameter blocks at both rates and the failures with their log lines.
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
#include "tavrinocompiler/modules/automixer.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace logcap = lumeko::common::log::testing;

namespace {

constexpr std::uint32_t kModIdx = 2;
constexpr std::uint32_t kRms48k = 0x3f7ffea2;
constexpr std::uint32_t kRmsOther = 0x3f7fff51;

class Automixer : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    // A module with n inputs and m outputs, weights computed at 48 kHz.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t m = 1) {
        tct::consistency_case c;
        c.inputs = n;
        c.outputs = m;
        return tct::prepared_module(idx, c, 48000);
    }

    static std::vector<std::uint32_t> block(const tc::Module& m, std::uint32_t rate, std::uint32_t inpIdx = 0,
                                            std::uint32_t outIdx = 0) {
        std::list<tc::dsp_t> dsps{tct::prepared_dsp(m, kModIdx, rate)};
        auto it = dsps.begin();
        m.writeParamV(it, kModIdx, inpIdx, outIdx);
        return it->paramMemV;
    }

    static std::vector<std::uint32_t> weights(const tc::Module& m) { return m.weightV; }
};

std::uint32_t offset(const tc::Module& m, std::uint32_t ctrlId, std::uint32_t first = 0, std::uint32_t second = 0) {
    return m.calc_param_offset(m.controlV.at(ctrlId), first, second);
}

TEST_F(Automixer, ClassData) {
    struct row {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::vector<std::pair<std::uint32_t, std::string>> controls;
        std::size_t templateWords;
        std::uint64_t firstWord, lastButOneWord;
    };
    const std::vector<row> rows{
        {ModuleClassIdx::AutomixerSISD, "AutomixerSISD", false,
         {{0, "RMS"}, {1, "Enable"}, {0, "Freeze"}, {5, "Address_of_Meter_Data"}}, 62, 0x59be01000000,
         0x53bf86800000},
        {ModuleClassIdx::AutomixerSIMD, "AutomixerSIMD", true,
         {{0, "RMS_odd"}, {0, "RMS_even"}, {1, "Enable"}, {0, "Freeze_odd"}, {0, "Freeze_even"},
          {5, "Address_of_Meter_Data"}},
         75, 0x59be01000000, 0x53bf86000000},
    };
    for (const auto& r : rows) {
        auto m = tc::moduleFactory(r.idx);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->modClassIdx, r.idx);
        EXPECT_EQ(m->modClassName, r.name);
        EXPECT_EQ(m->is_simd(), r.simd);
        EXPECT_FALSE(m->try_odd_split());
        EXPECT_EQ(m->get_sisd_class_idx(), ModuleClassIdx::AutomixerSISD);
        EXPECT_EQ(m->get_simd_class_idx(), ModuleClassIdx::AutomixerSIMD);
        ASSERT_EQ(m->controlV.size(), r.controls.size());
        for (std::size_t i = 0; i < r.controls.size(); ++i) {
            EXPECT_EQ(m->controlV[i].ctrl_id, i);
            EXPECT_EQ(m->controlV[i].ctrl_relation, r.controls[i].first);
            EXPECT_EQ(m->controlV[i].ctrl_name, r.controls[i].second);
        }
        ASSERT_EQ(m->progTemplateV.size(), r.templateWords);
        EXPECT_EQ(m->progTemplateV.front(), r.firstWord);
        EXPECT_EQ(m->progTemplateV[r.templateWords - 2], r.lastButOneWord);
        EXPECT_EQ(m->progTemplateV.back(), 0u);
    }
    // Spot checks inside the templates.
    EXPECT_EQ(tc::AutomixerSISDModule().progTemplateV[38], 0x707f800e2cadu);
    EXPECT_EQ(tc::AutomixerSIMDModule().progTemplateV[44], 0x707f800e2cacu);
}

TEST_F(Automixer, ConsistentOverChannelGridAndRates) {
    // Defaults: the RMS words by rate, Enable 1 per input, Freeze 0.
    const auto sisd = tct::defaults_by_rate({{0, kRms48k, kRmsOther}, {1, 1, 1}, {2, 0, 0}});
    const auto simd =
        tct::defaults_by_rate({{0, kRms48k, kRmsOther}, {1, kRms48k, kRmsOther}, {2, 1, 1}, {3, 0, 0}, {4, 0, 0}});
    for (bool consecutive : {true, false}) {
        for (auto c : tct::channel_grid(false)) {
            c.inpConsecutive = consecutive;
            tct::expect_consistent(ModuleClassIdx::AutomixerSISD, c, sisd);
        }
        for (auto c : tct::channel_grid(true)) {
            c.inpConsecutive = consecutive;
            tct::expect_consistent(ModuleClassIdx::AutomixerSIMD, c, simd);
        }
    }
}

TEST_F(Automixer, SisdFourInputsAt48k) {
    auto m = make(ModuleClassIdx::AutomixerSISD, 4);
    EXPECT_EQ(weights(*m), (std::vector<std::uint32_t>{200, 62, 18, 32, 0, 4, 1, 0, 0}));
    const std::vector<std::uint32_t> expected{4,       0xC0000,    0xC1002,    0xE6008, kRms48k, 0x3f000000,
                                              0x40400000, 1,       1,          1,       1,       0,
                                              0,       0,          0,          0x3089705f, 0x40000000, 0};
    EXPECT_EQ(block(*m, 48000), expected);
    EXPECT_EQ(offset(*m, 0), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(offset(*m, 1, i), 7u + i);
    EXPECT_EQ(offset(*m, 2), 17u);
}

TEST_F(Automixer, SisdOneInput) {
    auto m = make(ModuleClassIdx::AutomixerSISD, 1);
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 80u);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 12u);
    EXPECT_EQ(offset(*m, 1), 7u);
    EXPECT_EQ(offset(*m, 2), 11u);
    EXPECT_EQ(block(*m, 48000).size(), 12u);
}

TEST_F(Automixer, SimdFourInputsAt96k) {
    tct::consistency_case c;
    c.inputs = 4;
    c.outputs = 2;
    auto m = tct::prepared_module(ModuleClassIdx::AutomixerSIMD, c, 96000);
    EXPECT_EQ(weights(*m), (std::vector<std::uint32_t>{137, 75, 22, 16, 0, 4, 2, 0, 0}));
    const std::vector<std::uint32_t> expected{2,          0xC0000,    0xC1002,    0xE6008,    kRmsOther, kRmsOther,
                                              0x3f000000, 0x3f000000, 0x40400000, 0x40400000, 1,         1,
                                              1,          1,          0,          0,          0,         0,
                                              0x3089705f, 0x40000000, 0,          0};
    EXPECT_EQ(block(*m, 96000), expected);
    const std::vector<std::uint32_t> offsets{4, 5, 10, 20, 21};
    for (std::uint32_t id = 0; id < offsets.size(); ++id) EXPECT_EQ(offset(*m, id), offsets[id]) << id;
    EXPECT_EQ(offset(*m, 2, 3), 13u);
    // The pair block ignores the writer's indices.
    EXPECT_EQ(block(*m, 96000, 1, 1), expected);
}

TEST_F(Automixer, AnyRateBut48kTakesTheOtherRmsWord) {
    for (auto idx : {ModuleClassIdx::AutomixerSISD, ModuleClassIdx::AutomixerSIMD}) {
        auto m = make(idx, 2);
        EXPECT_EQ(block(*m, 44100)[4], kRmsOther);
        EXPECT_EQ(block(*m, 48000)[4], kRms48k);
        EXPECT_EQ(block(*m, 47999)[4], kRmsOther);
    }
}

TEST_F(Automixer, SisdWriterFollowsTheChannelIndices) {
    auto m = make(ModuleClassIdx::AutomixerSISD, 3, 2);
    const auto words = block(*m, 48000, 2, 1);
    EXPECT_EQ(words[1], 0xC0002u);
    EXPECT_EQ(words[2], 0xC1003u);
    EXPECT_EQ(words[3], 0xE6008u + 2);
}

TEST_F(Automixer, CopyCostAndOutputCount) {
    for (auto idx : {ModuleClassIdx::AutomixerSISD, ModuleClassIdx::AutomixerSIMD}) {
        auto base = make(idx, 4, 2);
        tct::consistency_case c;
        c.inputs = 4;
        c.outputs = 2;
        c.inpConsecutive = false;
        auto copied = tct::prepared_module(idx, c, 48000);
        auto moreOutputs = make(idx, 4, 8);
        for (std::uint32_t d = 0; d < tc::NUM_WGHT_DIM; ++d) {
            const std::uint32_t extra = (d == tc::WGHT_CYCLES || d == tc::WGHT_PROG_MEM || d == tc::WGHT_PATCH_POINTS)
                                            ? (d == tc::WGHT_PATCH_POINTS ? 4 : 8)
                                            : 0;
            EXPECT_EQ(copied->weightV[d], base->weightV[d] + extra) << d;
            EXPECT_EQ(moreOutputs->weightV[d], base->weightV[d] + (d == tc::WGHT_PATCH_POINTS ? 6 : 0)) << d;
        }
    }
}

TEST_F(Automixer, UnknownControlFails) {
    struct row {
        ModuleClassIdx idx;
        std::uint32_t ctrlId;
        std::string line;
    };
    const std::vector<row> rows{
        {ModuleClassIdx::AutomixerSISD, 3,
         "AutomixerSISDModule::calc_param_offset: Module Class AutomixerSISD, Parameter Type 3 unknown (or not yet "
         "implemented)."},
        {ModuleClassIdx::AutomixerSISD, 4,
         "AutomixerSISDModule::calc_param_offset: Module Class AutomixerSISD, Parameter Type 4 unknown (or not yet "
         "implemented)."},
        {ModuleClassIdx::AutomixerSIMD, 5,
         "AutomixerSIMDModule::calc_param_offset: Module Class AutomixerSIMD, Parameter Type 5 unknown (or not yet "
         "implemented)."},
        {ModuleClassIdx::AutomixerSIMD, 77,
         "AutomixerSIMDModule::calc_param_offset: Module Class AutomixerSIMD, Parameter Type 77 unknown (or not yet "
         "implemented)."},
    };
    for (const auto& r : rows) {
        auto m = make(r.idx, 2);
        logcap::startCapture();
        try {
            m->calc_param_offset({r.ctrlId, 5, "Address_of_Meter_Data"}, 0, 0);
            ADD_FAILURE() << "no throw for " << r.ctrlId;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        const auto lines = logcap::capturedLines();
        logcap::stopCapture();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, r.line);
    }
}

TEST_F(Automixer, MissingMeterRegionFailsAfterThreeWords) {
    struct row {
        ModuleClassIdx idx;
        std::string line;
    };
    const std::vector<row> rows{
        {ModuleClassIdx::AutomixerSISD,
         "AutomixerSISDModule::writeParamV: MODCLASS_AUTOMIXER_SISD, Module Idx 2 modMeterMemAddrM empty!!!"},
        {ModuleClassIdx::AutomixerSIMD,
         "AutomixerSIMDModule::writeParamV: MODCLASS_AUTOMIXER_SIMD, Module Idx 2 modMeterMemAddrM empty!!!"},
    };
    for (const auto& r : rows) {
        auto m = make(r.idx, 4);
        std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
        dsps.front().modMeterMemAddrM.clear();
        dsps.front().modMeterMemAddrM[kModIdx + 1] = 0xE6000;  // another module's region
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
        EXPECT_EQ(lines[0].message, r.line);
        EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{r.idx == ModuleClassIdx::AutomixerSIMD ? 2u : 4u,
                                                             0xC0000, 0xC1002}));
    }
}

TEST_F(Automixer, MissingAddressesFailWithoutReadingPastTheTable) {
    // A module without outputs has no write address to put in its block.
    auto m = make(ModuleClassIdx::AutomixerSISD, 2, 0);
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    auto it = dsps.begin();
    EXPECT_THROW(m->writeParamV(it, kModIdx, 0, 0), std::runtime_error);
    EXPECT_TRUE(it->paramMemV.empty());
}

}  // namespace
