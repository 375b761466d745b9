// Tests of the hardware record, the channel limits and the physical I/O modules.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "tavrinocompiler/modules/io.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace logt = lumeko::common::log::testing;

namespace {

// Fixture that initialises the logger and captures its lines for every test; the capture stops in
// TearDown.
class IoModules : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }

    // The module keeps only a pointer to hw, so the record must outlive every call that reads the
    // hardware setting, such as set_io_mask.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, tc::hw_setting_t& hw, std::uint32_t in,
                                            std::uint32_t out) {
        auto m = tc::moduleFactory(idx);
        m->hwSettingP = &hw;
        m->nrOfInputs = in;
        m->nrOfOutputs = out;
        return m;
    }
};

// A default record is variant 0 at 48 kHz. The channel limit is 40, 144 and 80 for variants 0, 1
// and 2, the same for inputs and outputs. maxAlgoInputs is 256 for each variant.
TEST_F(IoModules, HardwareRecordAndLimits) {
    const tc::hw_setting_t fresh{};
    EXPECT_EQ(fresh.hwVariant, 0u);
    EXPECT_EQ(fresh.sampleRateKHz, 48u);
    EXPECT_EQ(tc::max_input_channels(fresh), 40u);
    EXPECT_EQ(tc::max_output_channels(fresh), 40u);
    const std::uint32_t limits[] = {40, 144, 80};
    for (std::uint32_t v = 0; v < 3; ++v) {
        // Aggregate order is variant, then sample rate in kHz.
        const tc::hw_setting_t hw{v, 96};
        EXPECT_EQ(tc::max_input_channels(hw), limits[v]);
        EXPECT_EQ(tc::max_output_channels(hw), limits[v]);
        EXPECT_EQ(tc::maxAlgoInputs[v], 256u);
    }
}

// The physical I/O classes carry no controls, no program template and no class parameter.
TEST_F(IoModules, ClassesCarryNoTableNoTemplate) {
    for (auto idx : {ModuleClassIdx::Input, ModuleClassIdx::Output}) {
        auto m = tc::moduleFactory(idx);
        EXPECT_TRUE(m->controlV.empty());
        EXPECT_TRUE(m->progTemplateV.empty());
        EXPECT_TRUE(m->paramsV.empty());
    }
    EXPECT_EQ(tc::moduleFactory(ModuleClassIdx::Input)->modClassName, "Input");
    EXPECT_EQ(tc::moduleFactory(ModuleClassIdx::Output)->modClassName, "Output");
}

// Limit pass and fail per hardware variant, both classes.
TEST_F(IoModules, ChannelLimitsPerVariant) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t variant, channels;
        bool ok;
        std::uint32_t mask;
    };
    // Each limit is tried at its value and at one above it. The last row shows that zero channels
    // pass.
    for (const Case& c : {Case{ModuleClassIdx::Input, 1, 144, true, 0x0E}, Case{ModuleClassIdx::Input, 1, 145, false, 0x0E},
                          Case{ModuleClassIdx::Output, 0, 40, true, 0x15}, Case{ModuleClassIdx::Output, 0, 41, false, 0x15},
                          Case{ModuleClassIdx::Output, 2, 80, true, 0x15}, Case{ModuleClassIdx::Output, 2, 81, false, 0x15},
                          Case{ModuleClassIdx::Input, 2, 81, false, 0x0E}, Case{ModuleClassIdx::Input, 0, 0, true, 0x0E}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.idx)) + " variant " + std::to_string(c.variant) + " channels " +
                     std::to_string(c.channels));
        tc::hw_setting_t hw{c.variant, 48};
        const bool input = c.idx == ModuleClassIdx::Input;
        // An Input module's channels are its outputs and an Output module's channels are its
        // inputs. The count under test therefore goes to that side, and the other side stays zero.
        auto m = make(c.idx, hw, input ? 0 : c.channels, input ? c.channels : 0);
        if (c.ok) {
            EXPECT_NO_THROW(m->set_io_mask());
        } else {
            EXPECT_THROW(m->set_io_mask(), std::runtime_error);
        }
        // The mask is checked in the failing rows too. It holds 0x0E for Input and 0x15 for Output
        // even after the limit check has thrown.
        EXPECT_EQ(m->ioMask, c.mask);
    }
}

// Each failure writes exactly one line at level 4 and throws the generic fatal text. Input refuses
// any input channel, and Output refuses any output channel.
TEST_F(IoModules, FailureLines) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t variant, in, out;
        std::string line;
    };
    const Case cases[] = {
        {ModuleClassIdx::Input, 1, 0, 145,
         "InputModule::set_io_mask(): Number of Output Channels = 145 exceeds maximum value of 144 for Module "
         "\"Input\"!!!  Exiting!"},
        // The limit comes first: too many outputs and some inputs report only the outputs.
        {ModuleClassIdx::Input, 0, 3, 41,
         "InputModule::set_io_mask(): Number of Output Channels = 41 exceeds maximum value of 40 for Module "
         "\"Input\"!!!  Exiting!"},
        {ModuleClassIdx::Input, 0, 2, 0, "InputModule::set_io_mask(): Module \"Input\" must NOT have 2 Input Channels!!!"},
        {ModuleClassIdx::Output, 2, 81, 3,
         "OutputModule::set_io_mask(): Number of Input Channels = 81 exceeds maximum value of 80 for Module "
         "\"Output\"!!!  Exiting!"},
        {ModuleClassIdx::Output, 0, 4, 3,
         "OutputModule::set_io_mask(): Module \"Output\" must NOT have 3 Output Channels!!!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared per case so the line count covers this case alone.
        logt::clearCaptured();
        tc::hw_setting_t hw{c.variant, 48};
        auto m = make(c.idx, hw, c.in, c.out);
        try {
            m->set_io_mask();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
        }
        const auto lines = logt::capturedLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_EQ(lines[0].level, 4);
    }
}

// init runs the same check. Its arguments are name, inputs, outputs, rate, the hardware record and
// an empty list. So 40 outputs pass on variant 0, while 41 inputs on an Output throw, and the mask
// is set in both cases.
TEST_F(IoModules, InitSurfacesTheCheck) {
    tc::hw_setting_t hw{0, 48};
    auto in = tc::moduleFactory(ModuleClassIdx::Input);
    EXPECT_NO_THROW(in->init("Input", 0, 40, 48000, &hw, {}));
    EXPECT_EQ(in->ioMask, 0x0Eu);
    auto out = tc::moduleFactory(ModuleClassIdx::Output);
    EXPECT_THROW(out->init("Output", 41, 0, 48000, &hw, {}), std::runtime_error);
    EXPECT_EQ(out->ioMask, 0x15u);
}

// The I/O classes weigh nothing in any slot, copied inputs included. They report no SIMD, place
// every control at offset 0 and write no words.
TEST_F(IoModules, NoWeightsNoParameters) {
    tc::hw_setting_t hw{};
    for (auto idx : {ModuleClassIdx::Input, ModuleClassIdx::Output}) {
        auto m = make(idx, hw, 8, 8);
        m->inpConsecutive = false;
        EXPECT_EQ(m->calc_cycles() + m->calc_prog_mem() + m->calc_param_mem() + m->calc_modulo_mem() +
                      m->calc_delay_mem() + m->calc_meter_mem() + m->calc_algo_inputs() + m->calc_algo_outputs(),
                  0u);
        EXPECT_EQ(m->calc_patch_points(), 0u);
        EXPECT_EQ(m->weightV, std::vector<std::uint32_t>(9, 0));
        EXPECT_FALSE(m->is_simd());
        EXPECT_EQ(m->calc_param_offset({0, 0, ""}, 1, 1), 0u);
        std::list<tc::dsp_t> dsps(1);
        auto it = dsps.begin();
        // The DSP has no address rows at all, yet the writer returns without throwing and writes
        // nothing.
        m->writeParamV(it, 0, 0, 0);
        EXPECT_TRUE(dsps.front().paramMemV.empty());
    }
}

}  // namespace
