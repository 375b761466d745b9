// Tests over all twelve dynamics module classes (AGC, expander, noise gate,
// ducker, RMS compressor, de-esser; SISD and SIMD): factory facts, control
// tables, weights, control offsets, block consistency over a channel grid and
// rates, failure lines and throws, and the guarded address look-ups.
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/agc.h"
#include "tavrinocompiler/modules/deesser.h"
#include "tavrinocompiler/modules/ducker.h"
#include "tavrinocompiler/modules/expander.h"
#include "tavrinocompiler/modules/noise_gate.h"
#include "tavrinocompiler/modules/rms_compressor.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;

namespace {

// Same single-precision bit patterns of 1.0 and 0.5 as in the block tests.
constexpr std::uint32_t ONE = 0x3f800000;
constexpr std::uint32_t HALF = 0x3f000000;

// Where a control word lies, written from the per-class offset tables:
// SISD header + run * c + sisd; SIMD header + run * p + simd + lane, or, for a
// look-up table, header + run * p + simd (lane 0) / simdLane1 (lane 1).
struct offset_row {
    std::uint32_t ctrl_id;
    // Word of the control within one channel or pair run; for SIMD the lane is added, or, with a
    // split table, this is lane 0's start.
    std::uint32_t r;
    std::uint32_t rLane1 = 0;  // non-zero: split table, lane 1 starts here
};

// Everything the tests assert about a class, transcribed from its description.
struct class_facts {
    ModuleClassIdx idx;
    const char* name;
    bool simd;
    // Expected integer values of get_sisd_class_idx() and get_simd_class_idx(), the same for both
    // classes of a family.
    std::uint32_t sisdIdx;
    std::uint32_t simdIdx;
    // Length of the program template, which is also the program-memory weight when inputs are
    // consecutive.
    std::uint32_t templateWords;
    std::uint64_t lastNonZeroWord;  // the last word of the template that is not 0
    std::vector<std::pair<std::uint32_t, std::string>> controls;  // relation, name in id order
    bool perInput;             // sized by inputs and addressed by the first index (de-esser)
    // Words before the first run; the parameter-memory weight is headerWords + runWords * units.
    std::uint32_t headerWords;
    std::uint32_t runWords;    // per channel (SISD) or pair (SIMD)
    std::vector<offset_row> offsets;
    // Cycles = a * units + b + k; ModuloMem = (ms * s + mb) * (units or channels)
    std::uint32_t cyclesA, cyclesB, moduloS, moduloB;
    // When true the modulo memory scales with pairs (channels / 2) instead of channels; only the
    // de-esser SIMD row sets it.
    bool moduloPerPair;
    std::vector<tt::rate_default> defaults;  // the word at each control's offset
    // Picks where a failure line must appear: standard output when true, otherwise the compiler
    // log at error level.
    bool toStdout;
    std::string offsetLinePrefix;  // up to "Module Class "
    std::string writerLinePrefix;  // up to the module index
    // Words the writer appends before looking up the meter address: count, reads and write, so 4
    // with a second read group and 3 for the de-esser.
    std::uint32_t wordsBeforeMeter;
};

// Relation and name of each control in id order; names are compared as spelt here, and the last
// entry is the meter address.
const std::vector<std::pair<std::uint32_t, std::string>> AGC_SISD_CONTROLS{
    {2, "RMS"},     {2, "THR2"},          {2, "Look-up Table Offset"}, {2, "A_Factor"},
    {2, "Look-up Table"}, {2, "Attack increase"}, {2, "Attack decrease"}, {2, "Hold"},
    {2, "Release"}, {2, "Bypass"},        {2, "Gain Redution"},        {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> AGC_SIMD_CONTROLS{
    {2, "RMS"},     {2, "THR2"},          {2, "Look-up Table Offset"}, {2, "A_Factor"},
    {2, "Look-up Table"}, {2, "Attack increase"}, {2, "Attack decrease"}, {2, "Hold"},
    {2, "Release"}, {2, "Link"},          {2, "Bypass"},               {2, "Gain Reduction"},
    {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> EXPANDER_SISD_CONTROLS{
    {2, "RMS"},    {2, "A_Factor"}, {2, "Look-up Table"}, {2, "THR2"}, {2, "Attack"},
    {2, "Release"}, {2, "Bypass"},  {2, "Gain Redution"}, {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> EXPANDER_SIMD_CONTROLS{
    {2, "RMS"},     {2, "A_Factor"}, {2, "Look-up Table"}, {2, "THR2"},
    {2, "Attack increase"}, {2, "Release"}, {2, "Link"}, {2, "Bypass"},
    {2, "Gain Reduction"}, {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> GATE_SISD_CONTROLS{
    {2, "RMS"},   {2, "Hold"}, {2, "Attack"}, {2, "Threshold"}, {2, "Release"},
    {2, "Depth"}, {2, "Gain"}, {2, "Bypass"}, {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> GATE_SIMD_CONTROLS{
    {2, "RMS"},   {2, "Hold"}, {2, "Attack"}, {2, "Threshold"}, {2, "Release"},
    {2, "Depth"}, {2, "Gain"}, {2, "LINK"},   {2, "Bypass"},    {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> DUCKER_SISD_CONTROLS{
    {2, "RMS"},       {2, "Hold"},    {2, "Depth"}, {2, "Attack"}, {2, "Threshold"},
    {2, "Release"},   {2, "Gain"},    {2, "Bypass"}, {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> DUCKER_SIMD_CONTROLS{
    {2, "RMS"},     {2, "Hold"}, {2, "Depth"}, {2, "Attack"}, {2, "Threshold"},
    {2, "Release"}, {2, "Gain"}, {2, "LINK"},  {2, "Bypass"}, {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> RMS_SISD_CONTROLS{
    {2, "Hold"},     {2, "Release"},       {2, "Attack"}, {2, "LUT_OFFSET"},
    {2, "A_Factor"}, {2, "Look-up Table"}, {2, "Bypass"}, {6, "Address_of_Meter_Data"}};
const std::vector<std::pair<std::uint32_t, std::string>> RMS_SIMD_CONTROLS{
    {2, "Hold"},     {2, "Release"},       {2, "Attack"}, {2, "LUT_OFFSET"},     {2, "A_Factor"},
    {2, "Look-up Table"}, {2, "LINK"},     {2, "Bypass"}, {6, "Address_of_Meter_Data"}};
// Shared by both de-esser classes; relation 1 on each channel control marks the per-input
// addressing.
const std::vector<std::pair<std::uint32_t, std::string>> DEESSER_CONTROLS{
    {1, "Notch_parameters"}, {1, "Bandpass_parameters"}, {1, "RMS_Constant"}, {1, "A_Factor"},
    {1, "Look-up_Table"},    {1, "THR2"},                {1, "Attack"},       {1, "Release"},
    {1, "Gain_Reduction"},   {1, "Bypass"},              {5, "Address_of_Meter_Data"}};

// Built once on first call; the returned reference stays valid for the parameterized suite that
// reads it.
const std::vector<class_facts>& all_classes() {
    // Fields follow class_facts order; e.g. AGCSISD's 1-channel cycles are 40 * 1 + 19 = 59 and
    // its modulo is (0 * s + 8) * 1 = 8, as QuotedWeights also expects.
    static const std::vector<class_facts> facts{
        {ModuleClassIdx::AGCSISD, "AGCSISD", false, 35, 36, 48, 0x53bf80000000, AGC_SISD_CONTROLS, false, 6, 44,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 38}, {6, 39}, {7, 40}, {8, 41}, {9, 42}, {10, 43}},
         40, 19, 0, 8, false,
         {{0, 0x3ca8e6b3, 0x3c29c7e6}, {1, 0x35a891e1, 0x35a891e1}, {2, 0x4c800000, 0x4c800000},
          {3, HALF, HALF}, {4, ONE, ONE}, {5, 0x3891a168, 0x3811a20e}, {6, 0x3891a168, 0x3811a20e},
          {7, 2400, 4800}, {8, 0x3891a168, 0x3811a20e}, {9, 0, 0}, {10, ONE, ONE}},
         false, "AGCSISDModule::calc_param_offset(): Module Class AGCSISD, Parameter Type ",
         "AGCSISDModule::writeParamV(): MODCLASS_AGC_SISD, Module Idx ", 4},
        {ModuleClassIdx::AGCSIMD, "AGCSIMD", true, 35, 36, 61, 0x142200200000, AGC_SIMD_CONTROLS, false, 7, 90,
         {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8, 42}, {5, 76}, {6, 78}, {7, 80}, {8, 82}, {9, 84}, {10, 86},
          {11, 88}},
         50, 25, 0, 4, false,
         {{0, 0x3ca8e6b3, 0x3c29c7e6}, {1, 0x35a891e1, 0x35a891e1}, {2, 0x4c800000, 0x4c800000},
          {3, HALF, HALF}, {4, ONE, ONE}, {5, 0x3891a168, 0x3811a20e}, {6, 0x3891a168, 0x3811a20e},
          {7, 2400, 4800}, {8, 0x3891a168, 0x3811a20e}, {9, 0, 0}, {10, 0, 0}, {11, ONE, ONE}},
         false, "AGCSIMDModule::calc_param_offset(): Module Class AGCSIMD, Parameter Type ",
         "AGCSIMDModule::writeParamV: MODCLASS_AGC_SIMD, Module Idx ", 4},
        {ModuleClassIdx::ExpanderSISD, "ExpanderSISD", false, 37, 38, 47, 0x53bf80000000, EXPANDER_SISD_CONTROLS,
         false, 6, 49, {{0, 0}, {1, 1}, {2, 2}, {3, 44}, {4, 45}, {5, 46}, {6, 47}, {7, 48}}, 38, 18, 0, 4, false,
         {{0, 0x3e4093c2, 0x3dca9923}, {1, HALF, HALF}, {2, ONE, ONE}, {3, 0x318876ed, 0x318876ed},
          {4, 0x3b883fd1, 0x3b086426}, {5, 0x38aec161, 0x382ec250}, {6, 0, 0}, {7, ONE, ONE}},
         true, "ExpanderSISDModule::calc_param_offset: Module Class ExpanderSISD, Parameter Type ",
         "ExpanderSISDModule::writeParamV: MODCLASS_EXPANDER_SISD, Module Idx ", 4},
        {ModuleClassIdx::ExpanderSIMD, "ExpanderSIMD", true, 37, 38, 59, 0x142200200000, EXPANDER_SIMD_CONTROLS,
         false, 7, 100,
         {{0, 0}, {1, 2}, {2, 4, 46}, {3, 88}, {4, 90}, {5, 92}, {6, 94}, {7, 96}, {8, 98}}, 48, 24, 0, 2, false,
         {{0, 0x3e4093c2, 0x3dca9923}, {1, HALF, HALF}, {2, ONE, ONE}, {3, 0x318876ed, 0x318876ed},
          {4, 0x3b883fd1, 0x3b086426}, {5, 0x38aec161, 0x382ec250}, {6, 0, 0}, {7, 0, 0}, {8, ONE, ONE}},
         true, "ExpanderSIMDModule::calc_param_offset: Module Class ExpanderSIMD, Parameter Type ",
         "ExpanderSIMDModule::writeParamV: MODCLASS_EXPANDER_SIMD, Module Idx ", 4},
        {ModuleClassIdx::NoiseGateSISD, "NoiseGateSISD", false, 29, 30, 30, 0x53bf80000000, GATE_SISD_CONTROLS,
         false, 5, 8, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}, 23, 18, 0, 4, false,
         {{0, 0x3e4093c2, 0x3dca9923}, {1, 6000, 12000}, {2, 0x3b883fd1, 0x3b086426}, {3, 0x320876ed, 0x320876ed},
          {4, 0x38aec161, 0x382ec250}, {5, 0, 0}, {6, ONE, ONE}, {7, 0, 0}},
         true, "NoiseGateSISDModule::calc_param_offset: Module Class NoiseGateSISD, Parameter Type ",
         "NoiseGateSISDModule::writeParamV: MODCLASS_NOISE_GATE_SISD, Module Idx ", 4},
        {ModuleClassIdx::NoiseGateSIMD, "NoiseGateSIMD", true, 29, 30, 36, 0x142200200000, GATE_SIMD_CONTROLS,
         false, 5, 18, {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}, {5, 10}, {6, 12}, {7, 14}, {8, 16}}, 25, 24, 0, 2,
         false,
         {{0, 0x3e4093c2, 0x3dca9923}, {1, 6000, 12000}, {2, 0x3b883fd1, 0x3b086426}, {3, 0x320876ed, 0x320876ed},
          {4, 0x38aec161, 0x382ec250}, {5, 0, 0}, {6, ONE, ONE}, {7, 0, 0}, {8, 0, 0}},
         true, "NoiseGateSIMDModule::calc_param_offset: Module Class NoiseGateSIMD, Parameter Type ",
         "NoiseGateSIMDModule::writeParamV: MODCLASS_NOISE_GATE_SIMD, Module Idx ", 4},
        {ModuleClassIdx::DuckerSISD, "DuckerSISD", false, 31, 32, 30, 0x53bf80000000, DUCKER_SISD_CONTROLS, false,
         5, 8, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}, 23, 18, 0, 4, false,
         {{0, 0x3dca9923, 0x3d4fdf7c}, {1, 2400, 4800}, {2, 0x3c23d70a, 0x3c23d70a}, {3, 0x3b086426, 0x3a887656},
          {4, 0x3a82c542, 0x3a82c542}, {5, 0x395a6e3a, 0x38da7124}, {6, ONE, ONE}, {7, 0, 0}},
         false, "DuckerSISDModule::calc_param_offset(): Module Class DuckerSISD, Parameter Type ",
         "DuckerSISDModule::writeParamV(): MODCLASS_DUCKER_SISD, Module Idx ", 4},
        {ModuleClassIdx::DuckerSIMD, "DuckerSIMD", true, 31, 32, 36, 0x142200200000, DUCKER_SIMD_CONTROLS, false,
         5, 18, {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}, {5, 10}, {6, 12}, {7, 14}, {8, 16}}, 25, 24, 0, 2, false,
         {{0, 0x3dca9923, 0x3d4fdf7c}, {1, 2400, 4800}, {2, 0x3c23d70a, 0x3c23d70a}, {3, 0x3b086426, 0x3a887656},
          {4, 0x3a82c542, 0x3a82c542}, {5, 0x395a6e3a, 0x38da7124}, {6, ONE, ONE}, {7, 0, 0}, {8, 0, 0}},
         false, "DuckerSIMDModule::calc_param_offset(): Module Class DuckerSIMD, Parameter Type ",
         "DuckerSIMDModule::writeParamV(): MODCLASS_DUCKER_SIMD, Module Idx ", 4},
        {ModuleClassIdx::RmsCompSISD, "RmsCompSISD", false, 27, 28, 40, 0x53bf80000000, RMS_SISD_CONTROLS, false,
         7, 39, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 38}}, 31, 23, 32, 6, false,
         {{0, 16, 32}, {1, 0x38aec161, 0x382ec250}, {2, 0x3b883fd1, 0x3b086426}, {3, 0x49800000, 0x49800000},
          {4, HALF, HALF}, {5, ONE, ONE}, {6, 0, 0}},
         false, "RmsCompSISDModule::calc_param_offset(): Module Class RmsCompSISD, Parameter Type ",
         "RmsCompSISDModule::writeParamV(): MODCLASS_RMS_COMPRESSOR_SISD, Module Idx ", 4},
        {ModuleClassIdx::RmsCompSIMD, "RmsCompSIMD", true, 27, 28, 52, 0x142200200000, RMS_SIMD_CONTROLS, false, 8,
         80, {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}, {5, 10, 43}, {6, 76}, {7, 78}}, 41, 29, 16, 3, false,
         {{0, 16, 32}, {1, 0x38aec161, 0x382ec250}, {2, 0x3b883fd1, 0x3b086426}, {3, 0x49800000, 0x49800000},
          {4, HALF, HALF}, {5, ONE, ONE}, {6, 0, 0}, {7, 0, 0}},
         false, "RmsCompSIMDModule::calc_param_offset(): Module Class RmsCompSIMD, Parameter Type ",
         "RmsCompSIMDModule::writeParamV(): MODCLASS_RMS_COMPRESSOR_SIMD, Module Idx ", 4},
        {ModuleClassIdx::DeEsserSISD, "DeEsserSISD", false, 43, 44, 49, 0x53bf80800000, DEESSER_CONTROLS, true, 5,
         43, {{0, 0}, {1, 5}, {2, 10}, {3, 11}, {4, 12}, {5, 38}, {6, 39}, {7, 40}, {8, 41}, {9, 42}}, 49, 21, 0,
         24, false,
         {{0, 0, 0}, {1, 0, 0}, {2, 0x3b086426, 0x3a887656}, {3, HALF, HALF}, {4, ONE, ONE},
          {5, 0x3b82248a, 0x3b82248a}, {6, 0x3b086426, 0x3a887656}, {7, 0x38aec161, 0x382ec250}, {8, ONE, ONE},
          {9, 0, 0}},
         false, "DeEsserSISDModule::calc_param_offset(): Module Class DeEsserSISD, Parameter Type ",
         "DeEsserSISDModule::writeParamV(): MODCLASS_DEESSER_SISD, Module Idx ", 3},
        {ModuleClassIdx::DeEsserSIMD, "DeEsserSIMD", true, 43, 44, 60, 0x142200200000, DEESSER_CONTROLS, true, 5,
         86, {{0, 0}, {1, 10}, {2, 20}, {3, 22}, {4, 24, 50}, {5, 76}, {6, 78}, {7, 80}, {8, 82}, {9, 84}}, 57, 28,
         0, 24, true,
         {{0, 0, 0}, {1, 0, 0}, {2, 0x3b086426, 0x3a887656}, {3, HALF, HALF}, {4, ONE, ONE},
          {5, 0x3b82248a, 0x3b82248a}, {6, 0x3b086426, 0x3a887656}, {7, 0x38aec161, 0x382ec250}, {8, ONE, ONE},
          {9, 0, 0}},
         false, "DeEsserSIMDModule::calc_param_offset(): Module Class DeEsserSIMD, Parameter Type ",
         "DeEsserSIMDModule::writeParamV(): MODCLASS_DEESSER_SIMD, Module Idx ", 3},
    };
    return facts;
}

// Used as the test-name suffix, so each class name must stay a valid test name.
std::string label(const class_facts& f) { return f.name; }

// gtest prints the class name for a failing parameter, not the object's bytes.
void PrintTo(const class_facts& f, std::ostream* os) { *os << f.name; }

// inpConsecutive false models inputs that must be copied before the module runs.
std::shared_ptr<tc::Module> make(const class_facts& f, std::uint32_t in, std::uint32_t out,
                                 std::uint32_t rate = 48000, bool consecutive = true) {
    tt::consistency_case c;
    c.inputs = in;
    c.outputs = out;
    c.inpConsecutive = consecutive;
    auto m = tt::prepared_module(f.idx, c, rate);
    // The pipeline keeps a rate it cannot store as a different value, so the module is re-weighed
    // here at the asked rate.
    if (m->sampleRate != rate) {
        // A rate the pipeline never stores (44100): weigh the module at it.
        m->sampleRate = rate;
        // Every weight is recomputed after the rate change so all of them describe the same rate.
        m->calc_cycles();
        m->calc_prog_mem();
        m->calc_param_mem();
        m->calc_modulo_mem();
        m->calc_meter_mem();
    }
    return m;
}

// Runs a call that must throw Exception with standard output captured;
// returns the exception's text and what went to standard output.
template <class Exception, class Call>
std::pair<std::string, std::string> run_failing(Call&& call) {
    ::testing::internal::CaptureStdout();
    std::string what;
    try {
        call();
        // Reached only when the call returns normally; the empty text and the captured output are
        // still returned.
        ADD_FAILURE() << "no throw";
    } catch (const Exception& e) {
        what = e.what();
    }
    // Ends the capture and hands back the exception text with the output.
    return {what, ::testing::internal::GetCapturedStdout()};
}

// A class's failure line goes either to standard output or to the compiler
// log at error level, never to both.
void expect_failure_line(const class_facts& f, const std::string& out, const std::string& line) {
    // Reads the log lines collected since the last clearCaptured() or since the fixture started
    // capturing.
    const auto lines = logt::capturedLines();
    if (f.toStdout) {
        EXPECT_EQ(out, line + "\n");
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(out, "");
        // Exactly one log line is allowed, so a second message from the same failure also fails
        // the test.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, line);
        EXPECT_EQ(lines[0].level, 4);  // spdlog error
    }
}

// Runs each test once per entry of all_classes(), with log capture around every test.
class DynamicsClasses : public ::testing::TestWithParam<class_facts> {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        // Capture starts per test and is stopped in TearDown, so lines do not leak between
        // classes.
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }
};

TEST_P(DynamicsClasses, FactoryMakesTheClassWithItsFamilyAnswers) {
    const auto& f = GetParam();
    auto a = tc::moduleFactory(f.idx);
    // Two calls must give two distinct objects; only the first is inspected.
    auto b = tc::moduleFactory(f.idx);
    ASSERT_TRUE(a);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->modClassIdx, f.idx);
    EXPECT_EQ(a->modClassName, f.name);
    EXPECT_EQ(a->is_simd(), f.simd);
    EXPECT_EQ(static_cast<std::uint32_t>(a->get_sisd_class_idx()), f.sisdIdx);
    EXPECT_EQ(static_cast<std::uint32_t>(a->get_simd_class_idx()), f.simdIdx);
    EXPECT_TRUE(a->paramsV.empty());
    // Every class starts with the same five words; the last non-zero word
    // and the length pin the rest of the transcription's ends.
    ASSERT_EQ(a->progTemplateV.size(), f.templateWords);
    // Every class's template must open with this word.
    EXPECT_EQ(a->progTemplateV[0], 0x59be01000000u);
    std::uint64_t last = 0;
    for (auto w : a->progTemplateV) {
        if (w != 0) last = w;
        // Template words are 64-bit but must fit in 48 bits, so the top 16 must be zero.
        EXPECT_EQ(w >> 48, 0u) << "program words are 48 bits";
    }
    EXPECT_EQ(last, f.lastNonZeroWord);
    // The template must end in a zero word; lastNonZeroWord checks the word before the trailing
    // zeros.
    EXPECT_EQ(a->progTemplateV.back(), 0u);
    // SIMD classes never touch the odd-split flag; SISD ones clear it.
    a->oddChannelSplit = true;
    EXPECT_FALSE(a->try_odd_split());
    EXPECT_EQ(a->oddChannelSplit, f.simd);
}

TEST_P(DynamicsClasses, ControlTableIsExactlyAsPublished) {
    const auto& f = GetParam();
    auto m = tc::moduleFactory(f.idx);
    ASSERT_EQ(m->controlV.size(), f.controls.size());
    for (std::size_t i = 0; i < f.controls.size(); ++i) {
        // Control ids must equal their position in controlV.
        EXPECT_EQ(m->controlV[i].ctrl_id, i);
        EXPECT_EQ(m->controlV[i].ctrl_relation, f.controls[i].first) << f.controls[i].second;
        EXPECT_EQ(m->controlV[i].ctrl_name, f.controls[i].second);
    }
}

TEST_P(DynamicsClasses, WeightsFollowTheClassFormulas) {
    const auto& f = GetParam();
    // SIMD counts are even so that ch / 2 pairs covers every channel.
    const std::vector<std::uint32_t> counts = f.simd ? std::vector<std::uint32_t>{0, 2, 4, 6, 16}
                                                     : std::vector<std::uint32_t>{0, 1, 2, 3, 7, 16};
    for (std::uint32_t rate : {48000u, 96000u, 44100u}) {
        for (std::uint32_t ch : counts) {
            for (bool consecutive : {true, false}) {
                // The sizing side gets ch channels; the other side a different count.
                const std::uint32_t in = f.perInput ? ch : ch + 2;
                const std::uint32_t out = f.perInput ? ch + 2 : ch;
                auto m = make(f, in, out, rate, consecutive);
                SCOPED_TRACE(std::to_string(ch) + " channels, rate " + std::to_string(rate) +
                             (consecutive ? "" : ", copied"));
                const std::uint32_t units = f.simd ? ch / 2 : ch;
                // Copying costs two cycles and two program words per input, e.g. 3 inputs add 6.
                const std::uint32_t k = consecutive ? 0 : 2 * in;
                // Integer division: 96000 gives 2 and 44100 gives 0, so at 44100 the modulo term
                // drops to moduloB per unit.
                const std::uint32_t s = rate / 48000;
                EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], f.cyclesA * units + f.cyclesB + k);
                EXPECT_EQ(m->weightV[tc::WGHT_PROG_MEM], f.templateWords + k);
                EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], f.headerWords + f.runWords * units);
                // E.g. RmsCompSIMD with 4 channels at 96000: (16 * 2 + 3) * 4 = 140.
                EXPECT_EQ(m->weightV[tc::WGHT_MODULO_MEM],
                          (f.moduloS * s + f.moduloB) * (f.moduloPerPair ? ch / 2 : ch));
                EXPECT_EQ(m->weightV[tc::WGHT_DELAY_MEM], 0u);
                EXPECT_EQ(m->weightV[tc::WGHT_METER_MEM], ch);
                // One patch point per output, plus one per input when the inputs are copied.
                EXPECT_EQ(m->weightV[tc::WGHT_PATCH_POINTS], out + (consecutive ? 0 : in));
                EXPECT_EQ(m->weightV[tc::WGHT_ALGO_INPUTS], 0u);
                EXPECT_EQ(m->weightV[tc::WGHT_ALGO_OUTPUTS], 0u);
                // Each calc returns what it stores.
                EXPECT_EQ(m->calc_param_mem(), m->weightV[tc::WGHT_PARAM_MEM]);
                EXPECT_EQ(m->calc_cycles(), m->weightV[tc::WGHT_CYCLES]);
            }
        }
    }
}

TEST_P(DynamicsClasses, OffsetsFollowTheClassTables) {
    const auto& f = GetParam();
    // Six channels give three SIMD pairs, enough to see both lanes and the per-pair stride.
    const std::uint32_t ch = 6;
    auto m = make(f, ch, ch);
    for (const auto& row : f.offsets) {
        const auto& control = m->controlV.at(row.ctrl_id);
        for (std::uint32_t c = 0; c < ch; ++c) {
            std::uint32_t expected = 0;
            if (!f.simd) {
                expected = f.headerWords + f.runWords * c + row.r;
            } else if (row.rLane1 != 0) {
                // E.g. AGCSIMD look-up table, channel 3: 7 + 90 * 1 + 42 = 139.
                expected = f.headerWords + f.runWords * (c / 2) + (c % 2 == 0 ? row.r : row.rLane1);
            } else {
                // E.g. AGCSIMD control 1, channel 3: 7 + 90 * 1 + 2 + 1 = 100.
                expected = f.headerWords + f.runWords * (c / 2) + row.r + c % 2;
            }
            // The channel comes from one index; the other is ignored.
            const std::uint32_t first = f.perInput ? c : 5;
            const std::uint32_t second = f.perInput ? 9 : c;
            EXPECT_EQ(m->calc_param_offset(control, first, second), expected) << control.ctrl_name << " ch " << c;
        }
    }
    // The meter address control is the only one without an offset row.
    EXPECT_EQ(f.offsets.size() + 1, m->controlV.size()) << "every control but the meter has an offset";
}

TEST_P(DynamicsClasses, ConsistentOverChannelGridAndRates) {
    const auto& f = GetParam();
    // The helper's channel grid plus one copy of its first case with copied inputs.
    auto cases = tt::channel_grid(f.simd);
    auto copied = cases.front();
    copied.inpConsecutive = false;
    cases.push_back(copied);
    // Each case is checked against the default words listed per control and rate in the facts.
    for (const auto& c : cases) tt::expect_consistent(f.idx, c, tt::defaults_by_rate(f.defaults));
}

TEST_P(DynamicsClasses, UnknownControlFailsWithItsLine) {
    const auto& f = GetParam();
    auto m = make(f, 2, 2);
    // The meter control's id is one of the failing ids, since it has no parameter offset.
    const std::uint32_t meterId = static_cast<std::uint32_t>(f.controls.size() - 1);
    // Three ids past the last offset control, including one near the 32-bit limit.
    for (std::uint32_t id : {meterId, meterId + 1, 4000000000u}) {
        // Cleared per id so each pass sees only its own failure line.
        logt::clearCaptured();
        // The offset lookup is expected to go by id; relation 2 and the name "x" are not used to
        // find the control.
        tc::module_control_t control{id, 2, "x"};
        const auto [what, out] = run_failing<std::out_of_range>([&] { m->calc_param_offset(control, 0, 0); });
        EXPECT_EQ(what, "No such param!");
        expect_failure_line(f, out, f.offsetLinePrefix + std::to_string(id) + " unknown (or not yet implemented).");
    }
}

TEST_P(DynamicsClasses, MissingMeterEntryFailsAfterTheAddressWords) {
    const auto& f = GetParam();
    // Zero and two channels: the writer must stop at the meter lookup either way.
    for (std::uint32_t ch : {0u, 2u}) {
        logt::clearCaptured();
        auto m = make(f, 2, 2);
        // Set after make(), so the counts the writer reads differ from those the module was
        // prepared with.
        m->nrOfInputs = f.perInput ? ch : 2;
        m->nrOfOutputs = f.perInput ? 2 : ch;
        const std::uint32_t modIdx = 17;
        tc::dsp_t dsp;
        dsp.modReadAddrVV.assign(modIdx + 1, {0xC0100, 0xC0101});
        dsp.modWriteAddrVV.assign(modIdx + 1, {0xC1100, 0xC1101});
        // The map holds an entry for modIdx - 1 only, so the lookup for modIdx finds nothing.
        dsp.modMeterMemAddrM[modIdx - 1] = 0xE6000;  // a neighbour's entry only
        // Two words already present show that the writer appends rather than replacing the vector.
        dsp.paramMemV = {7, 7};
        std::list<tc::dsp_t> dsps{dsp};
        auto it = dsps.begin();
        const auto [what, out] = run_failing<std::runtime_error>([&] { m->writeParamV(it, modIdx, 0, 0); });
        EXPECT_EQ(what, "FATAL DSP Compiler ERROR, exiting!!!");
        // Only the address words are appended before the throw: 2 + 4 for two-group classes, 2 + 3
        // for the de-esser.
        ASSERT_EQ(it->paramMemV.size(), 2 + f.wordsBeforeMeter);
        // The count word follows the counts set above, as pairs for SIMD.
        EXPECT_EQ(it->paramMemV[2], f.simd ? ch / 2 : ch);
        EXPECT_EQ(it->paramMemV[3], 0xC0100u);
        expect_failure_line(f, out, f.writerLinePrefix + "17 modMeterMemAddrM empty!!!");
    }
}

// A writer asked for an input or output the module does not have fails with
// the class's fatal error instead of reading past the address list.
TEST_P(DynamicsClasses, MissingAddressEntryIsAFatalErrorNotAnOverread) {
    const auto& f = GetParam();
    auto m = make(f, 2, 2);
    const std::uint32_t modIdx = 3;
    // Read and write address tables to install, the index arguments for the writer, and the name
    // the failure line must carry.
    struct probe {
        std::vector<std::vector<std::uint32_t>> reads, writes;
        std::uint32_t inpIdx, outIdx;
        const char* what;
    };
    // The three probes fail at the first lookup in turn: no table entry, an empty read list, an
    // empty write list.
    std::vector<probe> probes{
        {{}, {}, 0, 0, "read address 0"},                                   // no entry for the module at all
        {std::vector<std::vector<std::uint32_t>>(modIdx + 1), std::vector<std::vector<std::uint32_t>>(modIdx + 1, {1}),
         0, 0, "read address 0"},                                           // module without inputs
        {std::vector<std::vector<std::uint32_t>>(modIdx + 1, {1}), std::vector<std::vector<std::uint32_t>>(modIdx + 1),
         0, 0, "write address 0"},                                          // module without outputs
    };
    if (!f.simd) {
        // SISD writers name inpIdx and outIdx; SIMD writers always take entry 0.
        probes.push_back({std::vector<std::vector<std::uint32_t>>(modIdx + 1, {1, 2}),
                          std::vector<std::vector<std::uint32_t>>(modIdx + 1, {1, 2}), 2, 0, "read address 2"});
        probes.push_back({std::vector<std::vector<std::uint32_t>>(modIdx + 1, {1, 2}),
                          std::vector<std::vector<std::uint32_t>>(modIdx + 1, {1, 2}), 0, 5, "write address 5"});
    }
    for (const auto& p : probes) {
        SCOPED_TRACE(p.what);
        logt::clearCaptured();
        tc::dsp_t dsp;
        dsp.modReadAddrVV = p.reads;
        dsp.modWriteAddrVV = p.writes;
        // The meter entry exists, so only the address lookup can fail.
        dsp.modMeterMemAddrM[modIdx] = 0xE6000;
        std::list<tc::dsp_t> dsps{dsp};
        auto it = dsps.begin();
        const auto out =
            run_failing<std::runtime_error>([&] { m->writeParamV(it, modIdx, p.inpIdx, p.outIdx); }).second;
        expect_failure_line(f, out,
                            std::string(f.name) + "Module::writeParamV(): Module Class " + f.name +
                                ", Module Idx 3 has no " + p.what + "!!!");
    }
}

// SISD headers name input inpIdx, output outIdx and shift the meter word by
// inpIdx; SIMD headers always name the first ones.
TEST_P(DynamicsClasses, HeaderAddressesFollowTheIndexArguments) {
    const auto& f = GetParam();
    auto m = make(f, 3, 3);
    const std::uint32_t modIdx = 1;
    tc::dsp_t dsp;
    dsp.modReadAddrVV.assign(modIdx + 1, {0xC0200, 0xC0201, 0xC0202});
    dsp.modWriteAddrVV.assign(modIdx + 1, {0xC1200, 0xC1201, 0xC1202});
    dsp.modMeterMemAddrM[modIdx] = 0xE6010;
    std::list<tc::dsp_t> dsps{dsp};
    auto it = dsps.begin();
    // Input index 2 and output index 1, so SISD and SIMD headers differ in every address word.
    m->writeParamV(it, modIdx, 2, 1);
    const auto& w = it->paramMemV;
    // The block must match the parameter-memory weight before its words are checked by position.
    ASSERT_EQ(w.size(), m->weightV[tc::WGHT_PARAM_MEM]);
    // Only the de-esser has one read group; the others carry a second read word.
    const bool twoGroups = !f.perInput;
    const std::uint32_t readIdx = f.simd ? 0 : 2;
    const std::uint32_t writeIdx = f.simd ? 0 : 1;
    const std::uint32_t meter = 0xE6010 + (f.simd ? 0 : 2);
    EXPECT_EQ(w[1], 0xC0200 + readIdx);
    std::size_t i = 2;
    if (twoGroups) {
        // The second group lies three words past the chosen read address, the module having three
        // channels, so for SISD it is 0xC0205.
        EXPECT_EQ(w[i++], 0xC0200 + readIdx + 3);
    }
    EXPECT_EQ(w[i++], 0xC1200 + writeIdx);
    // SISD writers add the input index to the meter address, e.g. 0xE6010 + 2.
    EXPECT_EQ(w[i++], meter);
}

// ValuesIn copies the facts into the suite, and label() names each instance after its class.
INSTANTIATE_TEST_SUITE_P(AllClasses, DynamicsClasses, ::testing::ValuesIn(all_classes()),
                         [](const auto& info) { return label(info.param); });

// Every closed form behind a default word, evaluated in double and rounded
// once, gives the stored bits.
TEST(DynamicsDefaults, ClosedFormsGiveTheStoredBits) {
    struct row {
        double value;
        std::uint32_t bits;
    };
    // coeff(n) is 1 - e^(-1/n), e.g. coeff(48) is about 0.0206.
    auto coeff = [](double n) { return 1.0 - std::exp(-1.0 / n); };
    const std::vector<row> rows{
        {coeff(48), 0x3ca8e6b3},    {coeff(96), 0x3c29c7e6},    {coeff(14400), 0x3891a168},
        {coeff(28800), 0x3811a20e}, {coeff(4.8), 0x3e4093c2},   {coeff(9.6), 0x3dca9923},
        {coeff(19.2), 0x3d4fdf7c},  {coeff(240), 0x3b883fd1},   {coeff(480), 0x3b086426},
        {coeff(960), 0x3a887656},   {coeff(4800), 0x395a6e3a},  {coeff(9600), 0x38da7124},
        {coeff(12000), 0x38aec161}, {coeff(24000), 0x382ec250}, {std::pow(10.0, -5.6) / 2, 0x35a891e1},
        {std::pow(10.0, -8.1) / 2, 0x318876ed}, {std::pow(10.0, -8.1), 0x320876ed}, {0.01, 0x3c23d70a},
        {67108864.0, 0x4c800000},   {1048576.0, 0x49800000},
    };
    // Each value is rounded to single precision once by float_word and must match the stored bits
    // exactly.
    for (const auto& r : rows) EXPECT_EQ(tc::float_word(r.value), r.bits) << r.value;
}

}  // namespace
