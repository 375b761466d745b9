// Tests of the helpers the module classes share: words, offsets, control
// tables, failure lines and the checked address look-ups.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "tavrinocompiler/modules/module_helpers.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace logt = lumeko::common::log::testing;

namespace {

class ModuleHelpers : public ::testing::Test {
protected:
    // Each test captures the log from its start, so only_line sees only that test's messages.
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
        // The class name becomes part of the logged failure lines.
        m.modClassName = "GainSISD";
    }
    void TearDown() override { logt::stopCapture(); }

    // The single captured message, or "" when there is not exactly one.
    static std::string only_line() {
        const auto lines = logt::capturedLines();
        return lines.size() == 1 ? lines[0].message : std::string();
    }

    // A bare module that put_weight and copy_cost change, and whose name the failure lines use.
    tc::Module m;
};

TEST_F(ModuleHelpers, RateWordPicksExactly48k) {
    tc::dsp_t d;
    // Only exactly 48000 gives the first word; 47999, 44100, 96000 and 0 all give the second.
    for (const auto& [rate, word] : {std::pair{48000u, 1u}, {96000u, 2u}, {44100u, 2u}, {47999u, 2u}, {0u, 2u}}) {
        d.sampleRate = rate;
        EXPECT_EQ(tc::rate_word(d, 1, 2), word) << rate;
    }
}

TEST_F(ModuleHelpers, FloatWordRoundsOnce) {
    // The word is the single-precision bit pattern: 0.5 gives 0x3f000000, and -2.0 gives
    // 0xc0000000.
    EXPECT_EQ(tc::float_word(0.5), 0x3f000000u);
    EXPECT_EQ(tc::float_word(0.0), 0u);
    EXPECT_EQ(tc::float_word(-2.0), 0xc0000000u);
    // 0.1 rounded once from double: 0x3dcccccd.
    EXPECT_EQ(tc::float_word(0.1), 0x3dcccccdu);
}

TEST_F(ModuleHelpers, AppendLanesAndChannels) {
    tc::dsp_t d;
    // A single-instruction lane value is one word, a paired one is two copies, and channels repeat
    // the value once per channel: 3 channels give three 9s.
    tc::append_word(d, 7);
    tc::append_lanes(d, false, 1);
    tc::append_lanes(d, true, 2);
    tc::append_channels(d, 3, 9);
    EXPECT_EQ(d.paramMemV, (std::vector<std::uint32_t>{7, 1, 2, 2, 9, 9, 9}));
}

TEST_F(ModuleHelpers, LaneOffsets) {
    // SISD: runs of 3 words per channel from 5.
    EXPECT_EQ(tc::lane_offset(false, 5, 3, 0, 0), 5u);
    // Single-instruction offset is base + channel × run + word: 5 + 2 × 3 + 1 = 12.
    EXPECT_EQ(tc::lane_offset(false, 5, 3, 2, 1), 12u);
    // SIMD: pair runs of 6 words, lanes interleaved.
    EXPECT_EQ(tc::lane_offset(true, 5, 3, 0, 0), 5u);
    // Paired offset is base + (channel / 2) × 2 × run + channel % 2 + 2 × word. For channel 3,
    // word 2 that is 5 + 6 + 1 + 4 = 16.
    EXPECT_EQ(tc::lane_offset(true, 5, 3, 1, 0), 6u);
    EXPECT_EQ(tc::lane_offset(true, 5, 3, 1, 2), 10u);
    EXPECT_EQ(tc::lane_offset(true, 5, 3, 2, 0), 11u);
    EXPECT_EQ(tc::lane_offset(true, 5, 3, 3, 2), 16u);
}

TEST_F(ModuleHelpers, ControlsFromRowsNumberedInOrder) {
    // The first item of each row is the control's relation, and ids are given by position.
    const auto controls = tc::make_controls({{0, "Fade"}, {3, "Gain_Matrix"}, {2, "Gain_Out"}});
    ASSERT_EQ(controls.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(controls[i].ctrl_id, i);
    EXPECT_EQ(controls[1].ctrl_relation, 3u);
    EXPECT_EQ(controls[2].ctrl_name, "Gain_Out");
}

TEST_F(ModuleHelpers, PutWeightAndCopyCost) {
    // put_weight stores the value and also returns it. Index 9 is past the nine weights and
    // throws.
    EXPECT_EQ(tc::put_weight(m, tc::WGHT_MODULO_MEM, 12), 12u);
    EXPECT_EQ(m.weightV[3], 12u);
    EXPECT_THROW(tc::put_weight(m, 9, 1), std::out_of_range);
    m.nrOfInputs = 5;
    // Consecutive inputs cost nothing; copying costs 2 per input, so 5 inputs cost 10.
    EXPECT_EQ(tc::copy_cost(m), 0u);
    m.inpConsecutive = false;
    EXPECT_EQ(tc::copy_cost(m), 10u);
}

TEST_F(ModuleHelpers, UnknownParamLineAndThrow) {
    try {
        // The logged line joins the qualified name, the class name and the parameter id, and the
        // exception carries only the fixed text.
        tc::throw_unknown_param(m, tc::qualified_name(m, "calc_param_offset"), 7);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "No such param!");
    }
    EXPECT_EQ(only_line(),
              "GainSISDModule::calc_param_offset(): Module Class GainSISD, Parameter Type 7 unknown (or not yet "
              "implemented).");
}

TEST_F(ModuleHelpers, FatalLineAndThrow) {
    try {
        // The given line is logged unchanged, and the exception carries the fixed fatal text.
        tc::throw_fatal(m, "Some::op(): broken");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
    }
    EXPECT_EQ(only_line(), "Some::op(): broken");
}

TEST_F(ModuleHelpers, StdoutSinkWritesLineNotLog) {
    ::testing::internal::CaptureStdout();
    // With the stdout sink the line goes to standard output with a newline, and nothing reaches
    // the log.
    EXPECT_THROW(tc::throw_fatal(m, "ExpanderSISDModule::writeParamV: x", tc::error_sink::stdout_line),
                 std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ExpanderSISDModule::writeParamV: x\n");
    EXPECT_TRUE(logt::capturedLines().empty());
}

TEST_F(ModuleHelpers, MeterAndDelayLookups) {
    tc::dsp_t d;
    d.modMeterMemAddrM[4] = 0xE6010;
    d.modDelayMemAddrM[4] = 0x200020;
    // The logged line is the first context part, then the second, then the module index, then the
    // suffix.
    const tc::writer_ctx meterCtx{"MeterPeakSISDModule::writeParamV", "(): MODCLASS_METER_PEAK_SISD, Module Idx "};
    EXPECT_EQ(tc::meter_addr(m, d, 4, meterCtx), 0xE6010u);
    EXPECT_EQ(tc::delay_addr(m, d, 4, meterCtx), 0x200020u);

    // Index 5 has no meter entry, so the look-up logs the default empty-map suffix and throws.
    EXPECT_THROW(tc::meter_addr(m, d, 5, meterCtx), std::runtime_error);
    EXPECT_EQ(only_line(), "MeterPeakSISDModule::writeParamV(): MODCLASS_METER_PEAK_SISD, Module Idx 5 "
                           "modMeterMemAddrM empty!!!");
    logt::clearCaptured();
    const tc::writer_ctx effectCtx{"EffectSISDModule::writeParamV", "(): MODCLASS_EFFECT_SISD, Module Idx "};
    // The optional last argument replaces the suffix, so a delay look-up can report an effect map.
    EXPECT_THROW(tc::delay_addr(m, d, 6, effectCtx, " modEffectMemAddrM empty!!!"), std::runtime_error);
    EXPECT_EQ(only_line(), "EffectSISDModule::writeParamV(): MODCLASS_EFFECT_SISD, Module Idx 6 "
                           "modEffectMemAddrM empty!!!");
}

TEST_F(ModuleHelpers, AddressLookupsAreBoundsChecked) {
    tc::dsp_t d;
    // Addresses are looked up by module index first and address index second. Module 1 has two
    // read addresses but no write address.
    d.modReadAddrVV = {{}, {0xC0000, 0xC0001}};
    d.modWriteAddrVV = {{}, {}};
    const tc::writer_ctx ctx{"GainSISDModule::writeParamV"};
    EXPECT_EQ(tc::read_addr(m, d, 1, 1, ctx), 0xC0001u);

    struct Case {
        bool read;
        std::uint32_t modIdx, idx;
        const char* line;
    };
    for (const Case& c : {
             // Both an address index past the module's list and a module index past the outer list
             // fail with the same line form.
             Case{true, 1, 2,
                  "GainSISDModule::writeParamV(): Module Class GainSISD, Module Idx 1 has no read address 2!!!"},
             Case{true, 7, 0,
                  "GainSISDModule::writeParamV(): Module Class GainSISD, Module Idx 7 has no read address 0!!!"},
             Case{false, 1, 0,
                  "GainSISDModule::writeParamV(): Module Class GainSISD, Module Idx 1 has no write address 0!!!"},
         }) {
        logt::clearCaptured();
        try {
            c.read ? tc::read_addr(m, d, c.modIdx, c.idx, ctx) : tc::write_addr(m, d, c.modIdx, c.idx, ctx);
            ADD_FAILURE() << c.line << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        EXPECT_EQ(only_line(), c.line);
    }
}

}  // namespace
