// Tests of the Chime module class: class data, weights over tone-record counts,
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
#include "tavrinocompiler/modules/chime.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;
namespace logcap = lumeko::common::log::testing;

namespace {

constexpr std::uint32_t kModIdx = 2;

class Chime : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    static std::shared_ptr<tc::Module> make(std::uint32_t m, std::uint32_t tones, std::uint32_t n = 1,
                                            bool consecutive = true) {
        tct::consistency_case c;
        c.inputs = n;
        c.outputs = m;
        c.params = {tones};
        c.inpConsecutive = consecutive;
        return tct::prepared_module(ModuleClassIdx::ChimeSISD, c, 48000);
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

TEST_F(Chime, ClassData) {
    auto m = tc::moduleFactory(ModuleClassIdx::ChimeSISD);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->modClassIdx, ModuleClassIdx::ChimeSISD);
    EXPECT_EQ(m->modClassName, "ChimeSISD");
    EXPECT_FALSE(m->is_simd());
    EXPECT_EQ(m->get_sisd_class_idx(), ModuleClassIdx::ChimeSISD);
    EXPECT_EQ(m->get_simd_class_idx(), ModuleClassIdx::ChimeSISD);
    std::vector<std::string> names{"Start stop flag", "relative address to next tone storage", "tone counter"};
    for (const char* partial : {"fundamental", "second", "third", "fifth", "seventh"}) {
        for (const char* word : {" freq coef", " freq tap1", " freq tap2"}) {
            names.push_back(std::string(partial) + word);
        }
    }
    names.push_back("gain fading");
    names.push_back("gain");
    ASSERT_EQ(m->controlV.size(), 20u);
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m->controlV[i].ctrl_id, i);
        EXPECT_EQ(m->controlV[i].ctrl_relation, i == 0 ? 2u : 8u);
        EXPECT_EQ(m->controlV[i].ctrl_name, names[i]);
    }
    ASSERT_EQ(m->progTemplateV.size(), 53u);
    EXPECT_EQ(m->progTemplateV[0], 0x59be01000000u);
    EXPECT_EQ(m->progTemplateV[43], 0xa903fffffff8u);
    EXPECT_EQ(m->progTemplateV[51], 0x282470000000u);
    EXPECT_EQ(m->progTemplateV[52], 0u);
}

TEST_F(Chime, ConsistentOverChannelsToneRecordsAndRates) {
    // Every control word defaults to 0.
    const tct::default_word_fn zero = [](const tct::control_point&) -> std::optional<std::uint32_t> { return 0u; };
    for (std::uint32_t tones : {0u, 1u, 2u, 5u}) {
        for (auto c : tct::channel_grid(false, {tones})) tct::expect_consistent(ModuleClassIdx::ChimeSISD, c, zero);
    }
    tct::consistency_case copied;
    copied.inputs = 2;
    copied.outputs = 3;
    copied.params = {1};
    copied.inpConsecutive = false;
    tct::expect_consistent(ModuleClassIdx::ChimeSISD, copied, zero);
}

TEST_F(Chime, OneOutputOneToneRecord) {
    auto m = make(1, 1);
    EXPECT_EQ(m->weightV, (std::vector<std::uint32_t>{73, 53, 60, 0, 0, 0, 1, 0, 0}));
    std::vector<std::uint32_t> expected{1, 0xC1002, 19, 0, 12};
    expected.insert(expected.end(), 55, 0);
    EXPECT_EQ(block(*m), expected);
    EXPECT_EQ(block(*m, 96000), expected) << "the rate changes nothing";
    EXPECT_EQ(offset(*m, 0, 0, 0), 3u);
    EXPECT_EQ(offset(*m, 1, 0, 0), 41u);
    EXPECT_EQ(offset(*m, 3, 0, 0), 43u);
    EXPECT_EQ(offset(*m, 19, 0, 0), 59u);
}

TEST_F(Chime, TwoOutputsTwoToneRecords) {
    auto m = make(2, 2);
    EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], 155u);
    EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 139u);
    const auto words = block(*m);
    ASSERT_EQ(words.size(), 155u);
    EXPECT_EQ(words[2], 38u);
    EXPECT_EQ(words[4], 12u);
    EXPECT_EQ(words[80], 12u);
    EXPECT_EQ(offset(*m, 0, 1, 0), 3u) << "the start flag ignores the tone record";
    EXPECT_EQ(offset(*m, 0, 0, 1), 79u);
    EXPECT_EQ(offset(*m, 19, 1, 1), 154u);
    EXPECT_EQ(offset(*m, 2, 1, 0), 61u);
}

TEST_F(Chime, NoToneRecordsAndNoOutputs) {
    auto none = make(2, 0);
    EXPECT_EQ(none->weightV[tc::WGHT_PARAM_MEM], 79u);
    const auto words = block(*none);
    ASSERT_EQ(words.size(), 79u);
    EXPECT_EQ(words[2], 0u);

    auto silent = make(0, 3);
    EXPECT_EQ(silent->weightV[tc::WGHT_PARAM_MEM], 3u);
    EXPECT_EQ(silent->weightV[tc::WGHT_CYCLES], 7u);
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*silent, kModIdx, 48000)};
    dsps.front().modWriteAddrVV[kModIdx].push_back(0xC1500);
    auto it = dsps.begin();
    silent->writeParamV(it, kModIdx, 0, 0);
    EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{0, 0xC1500, 57}));
}

TEST_F(Chime, CopiedInputsAddToCyclesAndProgMem) {
    auto base = make(1, 1, 2);
    auto copied = make(1, 1, 2, false);
    EXPECT_EQ(copied->weightV[tc::WGHT_CYCLES], base->weightV[tc::WGHT_CYCLES] + 4);
    EXPECT_EQ(copied->weightV[tc::WGHT_PROG_MEM], base->weightV[tc::WGHT_PROG_MEM] + 4);
    EXPECT_EQ(copied->weightV[tc::WGHT_PARAM_MEM], base->weightV[tc::WGHT_PARAM_MEM]);
}

TEST_F(Chime, UnknownControlFails) {
    auto m = make(1, 1);
    for (std::uint32_t id : {20u, 4000000000u}) {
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
        EXPECT_EQ(lines[0].message, "ChimeSISDModule::calc_param_offset: Module Class ChimeSISD, Parameter Type " +
                                        std::to_string(id) + " unknown (or not yet implemented).");
    }
}

TEST_F(Chime, MissingToneRecordCountFailsWithoutLine) {
    auto m = tc::moduleFactory(ModuleClassIdx::ChimeSISD);
    m->nrOfOutputs = 1;
    logcap::startCapture();
    try {
        m->calc_param_mem();
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    for (std::uint32_t id = 0; id <= 19; ++id) {
        EXPECT_THROW(m->calc_param_offset(m->controlV[id], 0, 0), std::out_of_range);
    }
    std::list<tc::dsp_t> dsps{tct::prepared_dsp(*m, kModIdx, 48000)};
    auto it = dsps.begin();
    EXPECT_THROW(m->writeParamV(it, kModIdx, 0, 0), std::out_of_range);
    EXPECT_TRUE(logcap::capturedLines().empty());
    logcap::stopCapture();
    EXPECT_EQ(it->paramMemV, (std::vector<std::uint32_t>{1, 0xC1002}));
}

TEST_F(Chime, ToneRecordCountBeyondParameterMemoryIsRefused) {
    // 19 (P + 2) + 3 words for one output: P = 2153 gives 40948 of the 40960.
    EXPECT_EQ(make(1, 2153)->weightV[tc::WGHT_PARAM_MEM], 40948u);
    // 0xFFFFFFFF records would wrap 19 (P + 2) round to 19.
    for (std::uint32_t tones : {2154u, 0xFFFFFFFFu}) {
        auto m = tc::moduleFactory(ModuleClassIdx::ChimeSISD);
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
        EXPECT_EQ(lines[0].message.rfind("ChimeSISDModule::calc_param_mem(): Module Class ChimeSISD, " +
                                             std::to_string(tones) + " tone records",
                                         0),
                  0u)
            << lines[0].message;
        EXPECT_THROW(m->calc_param_offset(m->controlV[19], 0, 0), std::runtime_error);
    }
}

}  // namespace
