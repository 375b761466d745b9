// Tests of the Mixer classes: weights, offsets, parameter blocks, failures.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/mixer.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;

namespace {

// The fixture builds modules straight from the factory, without preparation.
class Mixer : public ::testing::Test {
protected:
    // Writers and failures write to the logger, so it is started before each test.
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    // Only the counts and the copy flag are set, so weights stay empty until a calc_ method runs.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t m,
                                            bool consecutive = true) {
        auto mod = tc::moduleFactory(idx);
        mod->nrOfInputs = n;
        mod->nrOfOutputs = m;
        mod->inpConsecutive = consecutive;
        return mod;
    }

    // One DSP holds four read and four write addresses under module index 0, and the writer is
    // called for that index.
    static Words block(const tc::Module& m, std::uint32_t rate, std::uint32_t inpIdx = 0, std::uint32_t outIdx = 0) {
        std::list<tc::dsp_t> dsps(1);
        auto it = dsps.begin();
        it->sampleRate = rate;
        it->modReadAddrVV = {{0xC0010, 0xC0011, 0xC0012, 0xC0013}};
        it->modWriteAddrVV = {{0xC1010, 0xC1011, 0xC1012, 0xC1013}};
        m.writeParamV(it, 0, inpIdx, outIdx);
        return it->paramMemV;
    }
};

TEST_F(Mixer, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, m;
        bool consecutive;
        Words weights;
    };
    for (const Case& c : {
             // The parameter words are 5 + n × m + m, so 2×2 gives 11, 3×1 gives 9 and 4×4 gives
             // 25. Single-instruction modulo words are 4 × (n × m + m): 24 and 16. Paired mixers
             // need half of that: 12 and 40. Copied inputs add 2 cycles and 2 program words per
             // input and raise the patch points from m to n + m.
             Case{ModuleClassIdx::MixerSISD, 2, 2, true, {64, 26, 11, 24, 0, 0, 2, 0, 0}},
             Case{ModuleClassIdx::MixerSISD, 2, 2, false, {68, 30, 11, 24, 0, 0, 4, 0, 0}},
             Case{ModuleClassIdx::MixerSISD, 3, 1, true, {49, 26, 9, 16, 0, 0, 1, 0, 0}},
             Case{ModuleClassIdx::MixerSIMD, 2, 2, true, {47, 28, 11, 12, 0, 0, 2, 0, 0}},
             Case{ModuleClassIdx::MixerSIMD, 2, 2, false, {51, 32, 11, 12, 0, 0, 4, 0, 0}},
             Case{ModuleClassIdx::MixerSIMD, 4, 4, true, {82, 28, 25, 40, 0, 0, 4, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.m, c.consecutive);
        SCOPED_TRACE(m->modClassName + " " + std::to_string(c.n) + "x" + std::to_string(c.m) +
                     (c.consecutive ? "" : " copied"));
        // Each calculator is run once here, and these runs are what fill weightV before it is
        // compared.
        const Words returned{m->calc_cycles(),      m->calc_prog_mem(),   m->calc_param_mem(),
                             m->calc_modulo_mem(),  m->calc_delay_mem(),  m->calc_meter_mem(),
                             m->calc_patch_points(), m->calc_algo_inputs(), m->calc_algo_outputs()};
        EXPECT_EQ(returned, c.weights);
        EXPECT_EQ(m->weightV, c.weights);
    }
}

TEST_F(Mixer, ControlsAndTemplates) {
    for (auto idx : {ModuleClassIdx::MixerSISD, ModuleClassIdx::MixerSIMD}) {
        auto m = tc::moduleFactory(idx);
        ASSERT_EQ(m->controlV.size(), 3u);
        // Each row is a relation and a name, and the control ids follow row order.
        const std::pair<std::uint32_t, const char*> rows[] = {{0, "Fade"}, {3, "Gain_Matrix"}, {2, "Gain_Out"}};
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(m->controlV[i].ctrl_id, i);
            EXPECT_EQ(m->controlV[i].ctrl_relation, rows[i].first);
            EXPECT_EQ(m->controlV[i].ctrl_name, rows[i].second);
        }
    }
    // The template lengths of 26 and 28 equal the program weights of consecutive inputs.
    const auto sisd = tc::moduleFactory(ModuleClassIdx::MixerSISD)->progTemplateV;
    ASSERT_EQ(sisd.size(), 26u);
    EXPECT_EQ(sisd[0], 0x140200400000u);
    EXPECT_EQ(sisd[14], 0x13e0059c0c9u);
    EXPECT_EQ(sisd[23], 0x142200400000u);
    const auto simd = tc::moduleFactory(ModuleClassIdx::MixerSIMD)->progTemplateV;
    ASSERT_EQ(simd.size(), 28u);
    EXPECT_EQ(simd[8], 0x140200600000u);
    EXPECT_EQ(simd[23], 0x513f8408110du);
    EXPECT_EQ(simd[25], 0x142200600000u);
}

// Fade is always word 4. Each output owns a run of n + 1 words from word 5: the matrix gains by
// input, then its output gain. For single-instruction mixers with 2 inputs, gain (1, 1) is 5 + 3 +
// 1 = 9 and output 1 is 5 + 3 + 2 = 10. Paired mixers interleave two outputs lane by lane. Output
// 3's gain is 5 + 6 + 1 + 2 × 2 = 16.
TEST_F(Mixer, Offsets) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t ctrl, i, o, offset;
    };
    for (const Case& c : {Case{ModuleClassIdx::MixerSISD, 0, 1, 1, 4}, Case{ModuleClassIdx::MixerSISD, 1, 1, 1, 9},
                          Case{ModuleClassIdx::MixerSISD, 2, 0, 1, 10}, Case{ModuleClassIdx::MixerSISD, 1, 0, 0, 5},
                          Case{ModuleClassIdx::MixerSIMD, 0, 0, 0, 4}, Case{ModuleClassIdx::MixerSIMD, 1, 1, 1, 8},
                          Case{ModuleClassIdx::MixerSIMD, 2, 0, 1, 10}, Case{ModuleClassIdx::MixerSIMD, 1, 0, 2, 11},
                          Case{ModuleClassIdx::MixerSIMD, 2, 0, 3, 16}}) {
        auto m = make(c.idx, 2, 4);
        EXPECT_EQ(m->calc_param_offset(m->controlV[c.ctrl], c.i, c.o), c.offset)
            << m->modClassName << " ctrl " << c.ctrl << " (" << c.i << ", " << c.o << ")";
    }
}

// Mixers have controls 0 to 2, so id 3 is unknown.
TEST_F(Mixer, UnknownControlFails) {
    logt::startCapture();
    for (auto idx : {ModuleClassIdx::MixerSISD, ModuleClassIdx::MixerSIMD}) {
        logt::clearCaptured();
        auto m = make(idx, 2, 2);
        EXPECT_THROW(
            try { m->calc_param_offset({3, 0, "x"}, 0, 0); } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "No such param!");
                throw;
            },
            std::out_of_range);
        EXPECT_TRUE(logt::captured(m->modClassName + "Module::calc_param_offset(): Module Class " + m->modClassName +
                                   ", Parameter Type 3 unknown (or not yet implemented)."));
    }
    logt::stopCapture();
}

TEST_F(Mixer, GoldenBlocks) {
    // The block starts with the output count (paired mixers count output pairs), the input count,
    // and the addresses for the given indices. Then come a rate word, which is one value at 48000
    // and another at other rates, and zeros for the gains.
    EXPECT_EQ(block(*make(ModuleClassIdx::MixerSISD, 2, 2), 48000),
              (Words{2, 2, 0xC0010, 0xC1010, 0x3a888888, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::MixerSIMD, 2, 2), 48000),
              (Words{1, 2, 0xC0010, 0xC1010, 0x3a888888, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(block(*make(ModuleClassIdx::MixerSISD, 1, 3), 96000),
              (Words{3, 1, 0xC0010, 0xC1010, 0x3a088888, 0, 0, 0, 0, 0, 0}));
    // Four outputs of 3 words each follow the 5 header words.
    EXPECT_EQ(block(*make(ModuleClassIdx::MixerSIMD, 2, 4), 44100).size(), 5u + 4 * 3);
}

TEST_F(Mixer, IndicesNameTheAddresses) {
    // Input index 1 and output index 2 pick the second read address and the third write address.
    // Three outputs of 3 words follow the header, which makes 14 words.
    EXPECT_EQ(block(*make(ModuleClassIdx::MixerSISD, 2, 3), 48000, 1, 2),
              (Words{3, 2, 0xC0011, 0xC1012, 0x3a888888, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const auto simd = block(*make(ModuleClassIdx::MixerSIMD, 2, 4), 48000, 1, 2);
    EXPECT_EQ(Words(simd.begin(), simd.begin() + 4), (Words{2, 2, 0xC0011, 0xC1012}));
}

TEST_F(Mixer, WriterWithoutInputFails) {
    auto m = make(ModuleClassIdx::MixerSISD, 0, 2);
    std::list<tc::dsp_t> dsps(1);
    auto it = dsps.begin();
    it->modReadAddrVV = {{}};
    it->modWriteAddrVV = {{0xC1002, 0xC1003}};
    // The missing read address stops the writer before it writes its first word.
    EXPECT_THROW(m->writeParamV(it, 0, 0, 0), std::runtime_error);
    EXPECT_TRUE(it->paramMemV.empty());
}

TEST_F(Mixer, ConsistentOverTheGrid) {
    // Control 0 takes the rate word as its default, and controls 1 and 2 take zero, as in the
    // golden blocks.
    const auto defaults = tt::defaults_by_rate({{0, 0x3a888888, 0x3a088888}, {1, 0, 0}, {2, 0, 0}});
    for (bool simd : {false, true}) {
        for (auto c : tt::channel_grid(simd)) {
            c.distinctOffsets = true;
            tt::expect_consistent(simd ? ModuleClassIdx::MixerSIMD : ModuleClassIdx::MixerSISD, c, defaults);
        }
    }
}

}  // namespace
