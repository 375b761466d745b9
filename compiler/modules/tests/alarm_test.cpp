// Tests of the Alarm module class: class data, weights over tone-record counts,
// control offsets per channel and tone record, the parameter block, the
// failures, and the refusal of tone-record counts no DSP can hold.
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
#include "tavrinocompiler/modules/alarm.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace logcap = lumeko::common::log::testing;

namespace {

constexpr std::uint32_t kModIdx = 2;
const std::vector<std::uint32_t> kSineCoefficients{0x3fc90fdb, 0xbf255de7, 0x3da335e3, 0xbb996966, 0x39283c1a};

class Alarm : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    static std::shared_ptr<tc::Module> make(std::uint32_t m, std::uint32_t tones, std::uint32_t n = 1,
                                            bool consecutive = true) {
        tct::consistency_case c;
        c.inputs = n;
        c.outputs = m;
        c.params = {tones};
        c.inpConsecutive = consecutive;
        return tct::prepared_module(ModuleClassIdx::AlarmSISD, c, 48000);
    }

    static std::vector<std::uint32_t> block(const tc::Module& m, std::uint32_t rate = 48000) {
        std::list<tc::dsp_t> dsps{tct::prepared_dsp(m, kModIdx, rate)};
        auto it = dsps.begin();
        m.writeParamV(it, kModIdx, 0, 0);
        return it->paramMemV;
    }
};

std::uint32_t offset(const tc::Module& m, std::uint32_t ctrlId, std::uint32_t tone, std::uint32_t out) {
    return m.calc_param_offset(m.controlV.at(ctrlId), tone, out);
}

TEST_F(Alarm, ClassData) {
    auto m = tc::moduleFactory(ModuleClassIdx::AlarmSISD);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->modClassIdx, ModuleClassIdx::AlarmSISD);
    EXPECT_EQ(m->modClassName, "AlarmSISD");
    EXPECT_FALSE(m->is_simd());
    EXPECT_EQ(m->get_sisd_class_idx(), ModuleClassIdx::AlarmSISD);
    EXPECT_EQ(m->get_simd_class_idx(), ModuleClassIdx::AlarmSISD);
    const std::vector<std::string> names{"Start stop flag", "relative address to next tone storage",
                                         "time counter",    "increment for angle increment",
                                         "angle increment", "offset",
                                         "rectification gain", "output gain"};
    ASSERT_EQ(m->controlV.size(), names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m->controlV[i].ctrl_id, i);
        EXPECT_EQ(m->controlV[i].ctrl_relation, i == 0 ? 2u : 8u);
        EXPECT_EQ(m->controlV[i].ctrl_name, names[i]);
    }
    ASSERT_EQ(m->progTemplateV.size(), 49u);
    EXPECT_EQ(m->progTemplateV[0], 0x59be01000000u);
    EXPECT_EQ(m->progTemplateV[18], 0xa803fffffffcu);
    EXPECT_EQ(m->progTemplateV[47], 0x282270000000u);
    EXPECT_EQ(m->progTemplateV[48], 0u);
}

TEST_F(Alarm, ConsistentOverChannelsToneRecordsAndRates) {
    const auto defaults = tct::defaults_by_rate(
        {{0, 0, 0}, {1, 12, 12}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}});
    for (std::uint32_t tones : {0u, 1u, 3u, 8u}) {
        for (auto c : tct::channel_grid(false, {tones})) tct::expect_consistent(ModuleClassIdx::AlarmSISD, c, defaults);
    }
    tct::consistency_case copied;
    copied.inputs = 3;
    copied.outputs = 2;
    copied.params = {2};
    copied.inpConsecutive = false;
    tct::expect_consistent(ModuleClassIdx::AlarmSISD, copied, defaults);
}

TEST_F(Alarm, OneOutputOneToneRecord) {
    auto m = make(1, 1);
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{63, 49, 23, 4, 0, 0, 1, 0, 0}));
    std::vector<std::uint32_t> expected{1, 0xC1002, 12, 0, 12, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), kSineCoefficients.begin(), kSineCoefficients.end());
    for (std::uint32_t w : {12u, 0u, 0u, 0u, 0u, 0u, 0u}) expected.push_back(w);
    EXPECT_EQ(block(*m), expected);
    EXPECT_EQ(block(*m, 96000), expected) << "the rate changes nothing";
    EXPECT_EQ(offset(*m, 0, 0, 0), 3u);
    for (std::uint32_t id = 1; id <= 7; ++id) EXPECT_EQ(offset(*m, id, 0, 0), 15u + id);
}

TEST_F(Alarm, TwoOutputsThreeToneRecords) {
    auto m = make(2, 3);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 71u);
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 117u);
    EXPECT_EQ(m->weightV[tc::WGHT_MODULO_MEM], 8u);
    const auto words = block(*m);
    ASSERT_EQ(words.size(), 71u);
    EXPECT_EQ(words[2], 26u);
    EXPECT_EQ(offset(*m, 0, 0, 0), 3u);
    EXPECT_EQ(offset(*m, 0, 2, 1), 37u) << "the start flag ignores the tone record";
    EXPECT_EQ(offset(*m, 4, 2, 1), 67u);
    // Second channel's header repeats the first one's.
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin() + 3, words.begin() + 16),
              std::vector<std::uint32_t>(words.begin() + 37, words.begin() + 50));
}

TEST_F(Alarm, NoToneRecords) {
    auto m = make(2, 0);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 29u);
    const auto words = block(*m);
    ASSERT_EQ(words.size(), 29u);
    EXPECT_EQ(words[2], 5u);
    EXPECT_EQ(offset(*m, 0, 0, 1), 16u);
}

TEST_F(Alarm, NoOutputsWritesTheHeaderOnly) {
    auto m = make(0, 4);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 3u);
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 9u);
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    dsps.front().modWriteAddrVV[kModIdx].push_back(0xC1500);
    auto it = dsps.begin();
    m->writeParamV(it, kModIdx, 0, 0);
    EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{0, 0xC1500, 33}));
}

TEST_F(Alarm, WriterReadsTheNamedOutput) {
    auto m = make(3, 1);
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    auto it = dsps.begin();
    m->writeParamV(it, kModIdx, 9, 2);
    EXPECT_EQ(it->paramMemV[1], 0xC1004u);
}

TEST_F(Alarm, CopiedInputsAddToCyclesAndProgMem) {
    auto base = make(2, 1, 3);
    auto copied = make(2, 1, 3, false);
    EXPECT_EQ(copied->weightV[tc::WGHT_CYCLES], base->weightV[tc::WGHT_CYCLES] + 6);
    EXPECT_EQ(copied->weightV[tc::WGHT_PROG_MEM], base->weightV[tc::WGHT_PROG_MEM] + 6);
    EXPECT_EQ(copied->weightV[tc::WGHT_PARAM_MEM], base->weightV[tc::WGHT_PARAM_MEM]);
}

TEST_F(Alarm, UnknownControlFails) {
    auto m = make(1, 1);
    for (std::uint32_t id : {8u, 123u}) {
        logcap::startCapture();
        try {
            m->calc_param_offset({id, 8, "?"}, 0, 0);
            ADD_FAILURE() << "no throw for " << id;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        const auto lines = logcap::capturedLines();
        logcap::stopCapture();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "AlarmSISDModule::calc_param_offset(): Module Class AlarmSISD, Parameter Type " +
                                        std::to_string(id) + " unknown (or not yet implemented).");
    }
}

TEST_F(Alarm, MissingToneRecordCountFailsWithoutLine) {
    auto m = tc::moduleFactory(ModuleClassIdx::AlarmSISD);
    m->nrOfOutputs = 1;
    logcap::startCapture();
    try {
        m->calc_param_mem();
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    for (std::uint32_t id = 0; id <= 7; ++id) {
        EXPECT_THROW(m->calc_param_offset(m->controlV[id], 0, 0), std::out_of_range);
    }
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    auto it = dsps.begin();
    EXPECT_THROW(m->writeParamV(it, kModIdx, 0, 0), std::out_of_range);
    EXPECT_TRUE(logcap::capturedLines().empty());
    logcap::stopCapture();
    EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{1, 0xC1002}));
}

TEST_F(Alarm, ToneRecordCountBeyondParameterMemoryIsRefused) {
    // 7P + 16 words for one output: P = 5849 fills 40959 of the 40960 words.
    EXPECT_EQ(make(1, 5849)->weightV[tc::WGHT_PARAM_MEM], 40959u);
    // 613566757 records would wrap 7P + 13 round to 16.
    for (std::uint32_t tones : {5850u, 613566757u, 0xFFFFFFFFu}) {
        auto m = tc::moduleFactory(ModuleClassIdx::AlarmSISD);
        m->nrOfOutputs = 1;
        m->paramsV = {tones};
        logcap::startCapture();
        try {
            m->calc_param_mem();
            ADD_FAILURE() << "no throw for " << tones;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        const auto lines = logcap::capturedLines();
        logcap::stopCapture();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message.rfind("AlarmSISDModule::calc_param_mem(): Module Class AlarmSISD, " +
                                             std::to_string(tones) + " tone records",
                                         0),
                  0u)
            << lines[0].message;
        EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 0u);
        std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, kModIdx, 0, 0), std::runtime_error);
        // The count is read after the first two header words.
        EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{1, 0xC1002}));
    }
    // Many outputs of a modest count overflow the block as well.
    auto wide = tc::moduleFactory(ModuleClassIdx::AlarmSISD);
    wide->nrOfOutputs = 2000;
    wide->paramsV = {3};
    EXPECT_THROW(wide->calc_param_mem(), std::runtime_error);
}

}  // namespace
