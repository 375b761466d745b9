// Tests of the temperature limiter (plain and with biquad filter), peak-amplitude
// limiter (plain and side-chain), dynamic equaliser and pilot detection
// classes: identity, control tables, templates, weights, golden parameter
// blocks, control offsets and every failure with the words written before it.
#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "tavrinocompiler/modules/module.h"
#include "tavrinocompiler/modules/module_helpers.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;
using Idx = ModuleClassIdx;

namespace {

constexpr std::uint32_t MOD = 1;          // module index used on the test DSP
constexpr std::uint32_t METER = 0xE6020;  // its meter address
constexpr std::uint32_t R0 = 0xC0010;     // read address of input i: R0 + i
constexpr std::uint32_t W0 = 0xC1010;     // write address of output o: W0 + o

// Joins the parts, in order, into one word vector.
Words cat(std::initializer_list<Words> parts) {
    Words all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// Appends times copies of w; times 0 gives an empty vector.
Words repeat(const Words& w, std::uint32_t times) {
    Words all;
    for (std::uint32_t i = 0; i < times; ++i) all.insert(all.end(), w.begin(), w.end());
    return all;
}
// Every word twice in a row: the two lanes of a SIMD pair.
Words doubled(const Words& w) {
    Words all;
    for (auto x : w) all.insert(all.end(), {x, x});
    return all;
}

// Default words of one channel as the class descriptions give them.
const Words kTempLimChannel{0x43f4c93a, 0x3f7fff51, 0x372ec2c6, 0x00000000, 0x00000000, 0x00000010, 0x00000000,
                            0x0b7407f0, 0x7ffffff7, 0x0d59cc00, 0x00000000, 0x00000000, 0x00000000, 0x0b7407f0,
                            0x7ffffff7, 0x0d59cc00, 0x00000000, 0x00000000, 0xfffffff0, 0x00000000, 0x47480000,
                            0x40000000, 0x3f000000, 0x3f7ab8ca, 0x3ca8e6b3, 0x44000000, 0x44000000, 0x3f7fffdd,
                            0x360bcf5b, 0x44000000, 0x3f7fffdd, 0x360bcf5b, 0x3f800000, 0x00000001};
// One biquad section of five words. The filter limiter writes F of them per channel, and the
// equaliser writes three per band.
const Words kSection{0, 0, 0x3f800000, 0, 0};
// One PA limiter channel: Threshold, Attack, Release and Bypass at positions 0 to 3, then one word
// that no control reaches.
const Words kPaLimChannel{0x3f800000, 0x3b883fd1, 0x3aa3bcd6, 1, 0x3f800000};
// The ten filter words of one pilot channel: notch coefficients at 0 and bandpass at 5. The
// rate-dependent RMS word follows at 10, which makes 11 words per channel.
const Words kPilotFilters{0x3f7a146e, 0x3fc666d2, 0x3f7a146e, 0x3f7428db, 0x3fc666d2,
                          0xbcbd724d, 0,          0x3cbd724d, 0x3f7428db, 0x3fc666d2};

class Limiters : public ::testing::Test {
protected:
    // Every test captures log lines, so failures can be checked line by line and a test that
    // expects none can say so.
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }

    // The rate is set on the module as well as on the DSP. The PA limiter's Cycles and ModuloMem
    // follow this module rate.
    static std::shared_ptr<tc::Module> make(Idx idx, std::uint32_t in, std::uint32_t out, Words params = {},
                                            bool consecutive = true, std::uint32_t rate = 48000) {
        auto m = tc::moduleFactory(idx);
        m->nrOfInputs = in;
        m->nrOfOutputs = out;
        m->paramsV = std::move(params);
        m->inpConsecutive = consecutive;
        m->sampleRate = rate;
        return m;
    }

    // The nine weights, computed in slot order.
    static Words weights(tc::Module& m) {
        // Each calc_ call also stores its result in its slot of weightV, so a test can compare
        // either the vector returned here or weightV.
        return {m.calc_cycles(),      m.calc_prog_mem(),     m.calc_param_mem(),
                m.calc_modulo_mem(),  m.calc_delay_mem(),    m.calc_meter_mem(),
                m.calc_patch_points(), m.calc_algo_inputs(), m.calc_algo_outputs()};
    }

    // A DSP at the rate holding eight read and write addresses for module MOD
    // and, unless told otherwise, its meter address.
    static std::list<tc::dsp_t> dsp(std::uint32_t rate, bool withMeter = true) {
        // Rows 0 and MOD of both address tables exist, and row 0 stays empty. The meter map gets
        // an entry only for MOD, so withMeter false leaves the writer with no meter entry at all.
        std::list<tc::dsp_t> dsps(1);
        auto& d = dsps.front();
        d.sampleRate = rate;
        d.modReadAddrVV.resize(MOD + 1);
        d.modWriteAddrVV.resize(MOD + 1);
        for (std::uint32_t i = 0; i < 8; ++i) {
            d.modReadAddrVV[MOD].push_back(R0 + i);
            d.modWriteAddrVV[MOD].push_back(W0 + i);
        }
        if (withMeter) d.modMeterMemAddrM[MOD] = METER;
        return dsps;
    }

    // Writes MOD's block on a fresh DSP. inpIdx and outIdx choose the channel for the SISD writers
    // that use them; the SIMD writers shown ignore both.
    static Words block(const tc::Module& m, std::uint32_t rate, std::uint32_t inpIdx = 0, std::uint32_t outIdx = 0) {
        auto dsps = dsp(rate);
        auto it = dsps.begin();
        m.writeParamV(it, MOD, inpIdx, outIdx);
        return it->paramMemV;
    }

    static std::uint32_t offset(const tc::Module& m, std::uint32_t ctrlId, std::uint32_t first, std::uint32_t second) {
        // Only the id is filled in; relation 0 and an empty name stand for every control passed
        // here.
        return m.calc_param_offset(tc::module_control_t{ctrlId, 0, ""}, first, second);
    }

    // Runs a call that must throw Exception with the text what.
    template <class Exception, class Call>
    static void expect_throw_text(Call&& call, const std::string& what) {
        // Compares what() exactly. An exception of another type is not caught here, so gtest
        // reports it as an error in the test.
        try {
            call();
            ADD_FAILURE() << "no throw";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), what);
        }
    }

    // Runs a writer that must fail; returns the words it left behind.
    template <class Exception>
    static Words failing_block(const tc::Module& m, std::list<tc::dsp_t> dsps, const std::string& what) {
        // The DSP list arrives by value, so each call writes into its own DSP. The words written
        // before the throw are returned for comparison.
        auto it = dsps.begin();
        expect_throw_text<Exception>([&] { m.writeParamV(it, MOD, 0, 0); }, what);
        return it->paramMemV;
    }

    static std::vector<std::string> lines() {
        // Keeps only the message of each captured line, in capture order.
        std::vector<std::string> out;
        for (const auto& l : logt::capturedLines()) out.push_back(l.message);
        return out;
    }
};

// ---- identity, controls, templates -------------------------------------------

TEST_F(Limiters, FactoryMakesEachClassWithItsFamilyRow) {
    // sisd and simdIdx are the class indices a class reports for its SISD and SIMD form, the same
    // for both rows of a family. The last two fields pin the template's edges.
    struct Row {
        Idx idx;
        const char* name;
        bool simd;
        std::uint32_t sisd, simdIdx;
        std::size_t templateWords, controls;
        std::uint64_t firstWord, lastButOneWord;
    };
    for (const Row& r : {
             Row{Idx::TEMPLimSISD, "TEMPLimSISD", false, 21, 22, 129, 23, 0x59be01000000, 0x5b3f81800000},
             Row{Idx::TEMPLimSIMD, "TEMPLimSIMD", true, 21, 22, 133, 23, 0x59be01000000, 0x0},
             Row{Idx::TempLimScFilterSISD, "TempLimScFilterSISD", false, 50, 51, 148, 25, 0x59be01000000,
                 0x5b3f81800000},
             Row{Idx::TempLimScFilterSIMD, "TempLimScFilterSIMD", true, 50, 51, 151, 25, 0x59be01000000, 0x0},
             Row{Idx::PALimSISD, "PALimSISD", false, 19, 20, 47, 5, 0x59be14000000, 0x53bf85800000},
             Row{Idx::PALimSIMD, "PALimSIMD", true, 19, 20, 53, 5, 0x59be14000000, 0x0},
             Row{Idx::PALimScSISD, "PALimScSISD", false, 48, 49, 51, 5, 0x59be14000000, 0x53bf85800000},
             Row{Idx::PALimScSIMD, "PALimScSIMD", true, 48, 49, 57, 5, 0x59be14000000, 0x0},
             Row{Idx::DEQSISD, "DEQSISD", false, 41, 42, 56, 12, 0x59be01000000, 0x13e000a1e60},
             Row{Idx::DEQSIMD, "DEQSIMD", true, 41, 42, 67, 12, 0x59be01000000, 0x0},
             Row{Idx::PilotDetectionSISD, "PilotDetectionSISD", false, 23, 24, 30, 4, 0x59be01000000,
                 0x55bf800a17f0},
             Row{Idx::PilotDetectionSIMD, "PilotDetectionSIMD", true, 23, 24, 34, 4, 0x59be01000000, 0x0},
         }) {
        SCOPED_TRACE(r.name);
        auto m = tc::moduleFactory(r.idx);
        ASSERT_TRUE(m);
        // Two factory calls give two objects, so a test that changes one module never touches
        // another.
        auto other = tc::moduleFactory(r.idx);
        EXPECT_NE(m.get(), other.get());
        EXPECT_EQ(m->modClassIdx, r.idx);
        EXPECT_EQ(m->modClassName, r.name);
        EXPECT_EQ(m->is_simd(), r.simd);
        EXPECT_EQ(static_cast<std::uint32_t>(m->get_sisd_class_idx()), r.sisd);
        EXPECT_EQ(static_cast<std::uint32_t>(m->get_simd_class_idx()), r.simdIdx);
        EXPECT_EQ(m->progTemplateV.size(), r.templateWords);
        EXPECT_EQ(m->progTemplateV.front(), r.firstWord);
        EXPECT_EQ(m->progTemplateV[m->progTemplateV.size() - 2], r.lastButOneWord);
        // Every template ends in a zero word. For the SIMD classes the word before it is zero as
        // well.
        EXPECT_EQ(m->progTemplateV.back(), 0u);
        EXPECT_EQ(m->controlV.size(), r.controls);
        // The flag is set first so the check below can show whether try_odd_split cleared it. No
        // class here accepts an odd split.
        m->oddChannelSplit = true;
        EXPECT_FALSE(m->try_odd_split());
        // SIMD classes leave the flag alone; SISD classes clear it like Module.
        EXPECT_EQ(m->oddChannelSplit, r.simd);
    }
}

TEST_F(Limiters, TemplatesHoldTheirDistinctiveWords) {
    // A word from the middle of each template, where the SISD and SIMD words differ.
    EXPECT_EQ(tc::moduleFactory(Idx::TEMPLimSISD)->progTemplateV[88], 0x702486000000u);
    EXPECT_EQ(tc::moduleFactory(Idx::TEMPLimSIMD)->progTemplateV[81], 0xa901fffffffcu);
    EXPECT_EQ(tc::moduleFactory(Idx::TempLimScFilterSISD)->progTemplateV[101], 0x23e7800e100u);
    EXPECT_EQ(tc::moduleFactory(Idx::TempLimScFilterSIMD)->progTemplateV[97], 0xa901fffffffcu);
    EXPECT_EQ(tc::moduleFactory(Idx::PALimSISD)->progTemplateV[7], 0xd2800000026u);
    EXPECT_EQ(tc::moduleFactory(Idx::PALimSIMD)->progTemplateV[11], 0xd2800000026u);
    EXPECT_EQ(tc::moduleFactory(Idx::PALimScSISD)->progTemplateV[18], 0x47f58000000u);
    EXPECT_EQ(tc::moduleFactory(Idx::PALimScSIMD)->progTemplateV[22], 0x47f58000000u);
    EXPECT_EQ(tc::moduleFactory(Idx::DEQSISD)->progTemplateV[52], 0x47ef0000000u);
    EXPECT_EQ(tc::moduleFactory(Idx::DEQSIMD)->progTemplateV[61], 0x47ee0000000u);
    EXPECT_EQ(tc::moduleFactory(Idx::PilotDetectionSISD)->progTemplateV[23], 0x5b3f01130811u);
    EXPECT_EQ(tc::moduleFactory(Idx::PilotDetectionSIMD)->progTemplateV[25], 0x5b3f01130811u);
}

TEST_F(Limiters, ControlTablesAreSpelledAndOrderedAsPublished) {
    struct Entry {
        std::uint32_t id, relation;
        std::string name;
    };
    const auto table = [](Idx idx) {
        std::vector<Entry> t;
        const auto m = tc::moduleFactory(idx);
        for (const auto& c : m->controlV) t.push_back({c.ctrl_id, c.ctrl_relation, c.ctrl_name});
        return t;
    };
    // Compares entry by entry, in order, so a swap of two rows or a change of spelling fails at
    // its index.
    const auto expect_table = [&](Idx idx, const std::vector<Entry>& expected) {
        const auto got = table(idx);
        ASSERT_EQ(got.size(), expected.size()) << static_cast<int>(idx);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, expected[i].id) << i;
            EXPECT_EQ(got[i].relation, expected[i].relation) << i;
            EXPECT_EQ(got[i].name, expected[i].name) << i;
        }
    };
    // Ids 19 and 18 are listed in that order: the table keeps Knee before Threshold, like their
    // block positions 25 and 26.
    const std::vector<Entry> tempLim{
        {0, 1, "Linear Gain"},           {1, 1, "RMS Constant a"},          {2, 1, "RMS Constant b"},
        {3, 1, "Voice-Coil Constant 1 MSB"}, {4, 1, "Voice-Coil Constant 1 LSB"}, {5, 1, "Voice-Coil Constant 2 MSB"},
        {6, 1, "Voice-Coil Constant 2 LSB"}, {7, 1, "Magnet Constant 1 MSB"},   {8, 1, "Magnet Constant 1 LSB"},
        {9, 1, "Magnet Constant 2 MSB"},  {10, 1, "Magnet Constant 2 LSB"},   {11, 1, "Max Long-Term Squared Voltage"},
        {12, 1, "Release Constant a"},    {13, 1, "Release Constant b"},      {14, 1, "Attack Constant a"},
        {15, 1, "Attack Constant b"},     {16, 1, "Critical Attack Constant a"}, {17, 1, "Critical Attack Constant b"},
        {19, 1, "Knee temperature"},      {18, 1, "Threshold temperature"},   {20, 1, "Critical temperature"},
        {21, 1, "Bypass"},                {22, 5, "Address_of_Meter_Data"}};
    expect_table(Idx::TEMPLimSISD, tempLim);
    expect_table(Idx::TEMPLimSIMD, tempLim);

    // In the filter variant the ids follow table order, with Biquad_Parameters at 0 and the meter
    // address at 24.
    const std::vector<Entry> tempLimFilter{
        {0, 1, "Biquad_Parameters"},     {1, 1, "Linear Gain"},              {2, 1, "Measured Voltage Scaling"},
        {3, 1, "RMS Constant a"},        {4, 1, "RMS Constant b"},           {5, 1, "Voice-Coil Constant 1 MSB"},
        {6, 1, "Voice-Coil Constant 1 LSB"}, {7, 1, "Voice-Coil Constant 2 MSB"}, {8, 1, "Voice-Coil Constant 2 LSB"},
        {9, 1, "Magnet Constant 1 MSB"}, {10, 1, "Magnet Constant 1 LSB"},   {11, 1, "Magnet Constant 2 MSB"},
        {12, 1, "Magnet Constant 2 LSB"}, {13, 1, "Max Long-Term Squared Voltage"}, {14, 1, "Release Constant a"},
        {15, 1, "Release Constant b"},   {16, 1, "Knee temperature"},        {17, 1, "Threshold temperature"},
        {18, 1, "Attack Constant a"},    {19, 1, "Attack Constant b"},       {20, 1, "Critical temperature"},
        {21, 1, "Critical Attack Constant a"}, {22, 1, "Critical Attack Constant b"}, {23, 1, "Bypass"},
        {24, 5, "Address_of_Meter_Data"}};
    expect_table(Idx::TempLimScFilterSISD, tempLimFilter);
    expect_table(Idx::TempLimScFilterSIMD, tempLimFilter);

    const std::vector<Entry> paLim{
        {0, 1, "Threshold"}, {1, 1, "Attack"}, {2, 1, "Release"}, {3, 1, "Bypass"}, {4, 5, "Address_of_Meter_Data"}};
    expect_table(Idx::PALimSISD, paLim);
    expect_table(Idx::PALimSIMD, paLim);
    // The side-chain tables repeat the plain names, with relation 2 for the controls and 6 for the
    // meter.
    const std::vector<Entry> paLimSc{
        {0, 2, "Threshold"}, {1, 2, "Attack"}, {2, 2, "Release"}, {3, 2, "Bypass"}, {4, 6, "Address_of_Meter_Data"}};
    expect_table(Idx::PALimScSISD, paLimSc);
    expect_table(Idx::PALimScSIMD, paLimSc);

    const std::vector<Entry> deq{
        {0, 2, "SC_Filter_parameters"}, {1, 2, "EQ1_parameters"}, {2, 2, "EQ2_parameters"}, {3, 2, "RMS_Constant"},
        {4, 2, "A_Factor"},             {5, 2, "Look-up_Table"},  {6, 2, "THR2"},           {7, 2, "Attack"},
        {8, 2, "Release"},              {9, 2, "FADE"},           {10, 2, "Bypass"},
        {11, 6, "Address_of_Meter_Data"}};
    expect_table(Idx::DEQSISD, deq);
    expect_table(Idx::DEQSIMD, deq);

    const std::vector<Entry> pilot{{0, 1, "notch filter coefficients"},
                                   {1, 1, "bandpass filter coefficients"},
                                   {2, 1, "RMS time constant"},
                                   {3, 5, "Address_of_Meter_Data"}};
    expect_table(Idx::PilotDetectionSISD, pilot);
    expect_table(Idx::PilotDetectionSIMD, pilot);
}

// The derived defaults are the closed forms evaluated in double and rounded once.
TEST_F(Limiters, DerivedDefaultsAreTheirClosedForms) {
    // The first two words are the PA limiter's Attack and Release defaults. The 0.9 and 0.95 words
    // appear in its header at 48000 and at other rates. The rest are the rate-dependent words of
    // the equaliser and of pilot detection.
    EXPECT_EQ(tc::float_word(1.0 - std::exp(-1.0 / 240)), 0x3b883fd1u);
    EXPECT_EQ(tc::float_word(1.0 - std::exp(-1.0 / 800)), 0x3aa3bcd6u);
    EXPECT_EQ(tc::float_word(0.9), 0x3f666666u);
    EXPECT_EQ(tc::float_word(0.95), 0x3f733333u);
    EXPECT_EQ(tc::float_word(1.0 - std::exp(-1.0 / 480)), 0x3b086426u);
    EXPECT_EQ(tc::float_word(1.0 - std::exp(-1.0 / 960)), 0x3a887656u);
    EXPECT_EQ(tc::float_word(1.0 - std::exp(-1.0 / 12000)), 0x38aec161u);
    EXPECT_EQ(tc::float_word(1.0 - std::exp(-1.0 / 24000)), 0x382ec250u);
    EXPECT_EQ(tc::float_word(std::pow(10.0, -2.1) / 2), 0x3b82248au);
    EXPECT_EQ(tc::float_word(std::exp(-1.0 / 48000)), 0x3f7ffea2u);
    EXPECT_EQ(tc::float_word(std::exp(-1.0 / 96000)), 0x3f7fff51u);
}

// ---- weights -------------------------------------------------------------------

TEST_F(Limiters, Weights) {
    struct Case {
        Idx idx;
        std::uint32_t in, out;
        Words params;
        bool consecutive;
        std::uint32_t rate;
        Words expected;  // nine dimensions
    };
    // The temperature limiter rows fit Cycles = 15 + 127 per channel for SISD, or 21 + 127 per
    // pair for SIMD, plus 2 per copied input: 15 + 4·127 + 8 = 531 and 21 + 2·127 + 8 = 283.
    // ProgMem grows by the same 2 per copied input: 129 + 8 = 137.
    for (const Case& c : {
             // Temperature limiter: no rate dependence; copy cost on Cycles and ProgMem.
             Case{Idx::TEMPLimSISD, 0, 0, {}, true, 48000, {15, 129, 4, 0, 0, 0, 0, 0, 0}},
             Case{Idx::TEMPLimSISD, 4, 4, {}, false, 96000, {531, 137, 140, 16, 0, 4, 8, 0, 0}},
             Case{Idx::TEMPLimSIMD, 2, 2, {}, true, 48000, {148, 133, 72, 4, 0, 2, 2, 0, 0}},
             Case{Idx::TEMPLimSIMD, 4, 4, {}, false, 48000, {283, 141, 140, 8, 0, 4, 8, 0, 0}},
             // With filter: F sections per channel.
             Case{Idx::TempLimScFilterSISD, 1, 1, {0}, true, 48000, {162, 148, 40, 6, 0, 1, 1, 0, 0}},
             Case{Idx::TempLimScFilterSISD, 2, 2, {2}, true, 96000, {318, 148, 95, 28, 0, 2, 2, 0, 0}},
             Case{Idx::TempLimScFilterSIMD, 4, 4, {1}, true, 48000, {313, 151, 165, 20, 0, 4, 4, 0, 0}},
             Case{Idx::TempLimScFilterSIMD, 4, 4, {1}, false, 48000, {321, 159, 165, 20, 0, 4, 8, 0, 0}},
             // Peak-amplitude limiter: Cycles and ModuloMem follow the module's rate.
             Case{Idx::PALimSISD, 1, 1, {}, true, 48000, {93, 47, 12, 38, 0, 1, 1, 0, 0}},
             Case{Idx::PALimSISD, 1, 1, {}, true, 96000, {125, 47, 12, 70, 0, 1, 1, 0, 0}},
             Case{Idx::PALimSISD, 4, 4, {}, false, 48000, {314, 55, 27, 152, 0, 4, 8, 0, 0}},
             Case{Idx::PALimSIMD, 2, 2, {}, true, 96000, {133, 53, 17, 70, 0, 2, 2, 0, 0}},
             Case{Idx::PALimSIMD, 4, 4, {}, true, 48000, {172, 53, 27, 76, 0, 4, 4, 0, 0}},
             // Side-chain: sized by outputs, copy cost by inputs.
             Case{Idx::PALimScSISD, 2, 1, {}, true, 48000, {98, 51, 13, 70, 0, 1, 1, 0, 0}},
             Case{Idx::PALimScSISD, 2, 1, {}, false, 48000, {102, 55, 13, 70, 0, 1, 3, 0, 0}},
             Case{Idx::PALimScSIMD, 4, 2, {}, true, 96000, {138, 57, 18, 134, 0, 2, 2, 0, 0}},
             Case{Idx::PALimScSIMD, 4, 2, {}, false, 48000, {114, 65, 18, 70, 0, 2, 6, 0, 0}},
             // Dynamic equaliser: B bands per output channel.
             Case{Idx::DEQSISD, 2, 1, {1}, true, 48000, {88, 56, 55, 34, 0, 1, 1, 0, 0}},
             Case{Idx::DEQSISD, 4, 2, {3}, true, 48000, {387, 56, 295, 204, 0, 6, 2, 0, 0}},
             Case{Idx::DEQSISD, 4, 3, {0}, false, 48000, {45, 64, 7, 0, 0, 0, 7, 0, 0}},
             Case{Idx::DEQSIMD, 4, 2, {2}, true, 96000, {170, 67, 199, 68, 0, 4, 2, 0, 0}},
             Case{Idx::DEQSIMD, 4, 2, {2}, false, 96000, {178, 75, 199, 68, 0, 4, 6, 0, 0}},
             // Pilot detection.
             Case{Idx::PilotDetectionSISD, 1, 1, {}, true, 48000, {49, 30, 15, 24, 0, 1, 1, 0, 0}},
             Case{Idx::PilotDetectionSISD, 3, 3, {}, true, 96000, {97, 30, 37, 72, 0, 3, 3, 0, 0}},
             Case{Idx::PilotDetectionSIMD, 2, 2, {}, true, 48000, {55, 34, 26, 24, 0, 2, 2, 0, 0}},
             Case{Idx::PilotDetectionSIMD, 2, 2, {}, false, 48000, {59, 38, 26, 24, 0, 2, 4, 0, 0}},
             Case{Idx::PilotDetectionSIMD, 4, 4, {}, true, 48000, {79, 34, 48, 48, 0, 4, 4, 0, 0}},
         }) {
        // Across all rows, patch points equal the outputs, plus the inputs when these are copied:
        // PALimScSIMD with 4 in, 2 out and copied inputs gives 2 + 4 = 6. ParamMem is the block
        // length: DEQSISD with 3 bands and 2 outputs gives 7 + 48·6 = 295.
        auto m = make(c.idx, c.in, c.out, c.params, c.consecutive, c.rate);
        SCOPED_TRACE(m->modClassName + " " + std::to_string(c.in) + " in " + std::to_string(c.out) + " out, rate " +
                     std::to_string(c.rate) + (c.consecutive ? "" : ", copied"));
        EXPECT_EQ(weights(*m), c.expected);
        EXPECT_EQ(m->weightV, c.expected);
    }
}

TEST_F(Limiters, ClassParameterIsReadOnlyByTheWeightsThatUseIt) {
    for (Idx idx : {Idx::TempLimScFilterSISD, Idx::TempLimScFilterSIMD, Idx::DEQSISD, Idx::DEQSIMD}) {
        auto m = make(idx, 2, 2);
        SCOPED_TRACE(m->modClassName);
        // Pointers to members let the same module try each of the three weights that read the
        // class parameter.
        for (auto calc : {&tc::Module::calc_cycles, &tc::Module::calc_param_mem, &tc::Module::calc_modulo_mem}) {
            expect_throw_text<std::out_of_range>([&] { ((*m).*calc)(); }, "invalid vector subscript");
        }
        // ProgMem comes from the template and the copy cost alone, so it succeeds without a
        // parameter.
        EXPECT_NO_THROW(m->calc_prog_mem());
        const bool deq = idx == Idx::DEQSISD || idx == Idx::DEQSIMD;
        // The equaliser's meter words count bands; the limiter's count channels.
        if (deq) {
            EXPECT_THROW(m->calc_meter_mem(), std::out_of_range);
        } else {
            EXPECT_EQ(m->calc_meter_mem(), 2u);
        }
        EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], 0u) << "a failed weight stores nothing";
    }
    EXPECT_TRUE(lines().empty()) << "an empty parameter list fails without a log line";
}

// ---- temperature limiter --------------------------------------------------------

TEST_F(Limiters, TempLimiterBlocks) {
    // SISD, no channels: the header alone.
    EXPECT_EQ(block(*make(Idx::TEMPLimSISD, 0, 0), 48000), (Words{0, R0, W0, METER}));
    // SISD, three channels: the same 34 words for each.
    EXPECT_EQ(block(*make(Idx::TEMPLimSISD, 3, 3), 48000),
              cat({{3, R0, W0, METER}, repeat(kTempLimChannel, 3)}));
    // SIMD, one pair: every word for lane 0 and then lane 1.
    const Words pair = cat({{1, R0, W0, METER}, doubled(kTempLimChannel)});
    // The count, address and meter words are 4, plus 2 lanes times 34 words, giving 72.
    ASSERT_EQ(pair.size(), 72u);
    EXPECT_EQ(block(*make(Idx::TEMPLimSIMD, 2, 2), 48000), pair);
    // The same words at any rate.
    EXPECT_EQ(block(*make(Idx::TEMPLimSIMD, 2, 2), 96000), pair);
    // 44100 matches 48000 because no temperature limiter word depends on rate.
    EXPECT_EQ(block(*make(Idx::TEMPLimSISD, 3, 3), 44100), block(*make(Idx::TEMPLimSISD, 3, 3), 48000));
}

TEST_F(Limiters, TempLimiterOffsets) {
    auto sisd = make(Idx::TEMPLimSISD, 4, 4);
    auto simd = make(Idx::TEMPLimSIMD, 4, 4);
    // Threshold (18) lies after Knee (19) in the block although it comes later in the table.
    EXPECT_EQ(offset(*sisd, 18, 0, 0), 4u + 26);
    EXPECT_EQ(offset(*sisd, 19, 0, 0), 4u + 25);
    EXPECT_EQ(offset(*sisd, 16, 0, 0), 34u);
    // Channel 2 starts at 4 + 2·34 = 72 and Bypass is position 33; the second index, 9, plays no
    // part.
    EXPECT_EQ(offset(*sisd, 21, 2, 9), 4u + 68 + 33);
    // SIMD offsets are 4 + 68·(channel / 2) + 2·position + channel % 2. Channel 3's Bypass gives 4
    // + 68 + 66 + 1 = 139.
    EXPECT_EQ(offset(*simd, 21, 3, 0), 139u);
    EXPECT_EQ(offset(*simd, 0, 2, 0), 4u + 68);
    // Control 11 is position 20, so it lands at 2·20 = 40; channel 1 is lane 1 of the first pair,
    // adding 1.
    EXPECT_EQ(offset(*simd, 11, 1, 5), 4u + 40 + 1);
    // Every positioned control, SISD channel 1, against the block's words.
    const Words words = block(*sisd, 48000);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> positions{
        {0, 0},   {1, 1},   {2, 2},   {3, 6},   {4, 7},   {5, 8},   {6, 9},   {7, 12},  {8, 13},  {9, 14},  {10, 15},
        {11, 20}, {12, 23}, {13, 24}, {14, 27}, {15, 28}, {16, 30}, {17, 31}, {18, 26}, {19, 25}, {20, 29}, {21, 33}};
    for (const auto& [id, p] : positions) {
        // Checks both the offset and the block word found there, which ties the offset table to
        // the writer's layout.
        EXPECT_EQ(offset(*sisd, id, 1, 0), 4 + 34 + p) << id;
        EXPECT_EQ(words[4 + 34 + p], kTempLimChannel[p]) << id;
    }
}

TEST_F(Limiters, TempLimiterSisdWriterNamesTheChannelItIsGiven) {
    auto sisd = make(Idx::TEMPLimSISD, 4, 4);
    // inpIdx 3 moves the read, write and meter addresses alike, and outIdx 6 is not used. The
    // meter word is the map entry plus the channel.
    const Words words = block(*sisd, 48000, 3, 6);
    EXPECT_EQ((Words{words[0], words[1], words[2], words[3]}), (Words{4, R0 + 3, W0 + 3, METER + 3}));
    auto simd = make(Idx::TEMPLimSIMD, 4, 4);
    // The SIMD writer ignores both indices and always names the first pair.
    EXPECT_EQ(block(*simd, 48000, 3, 6), block(*simd, 48000, 0, 0));
    EXPECT_EQ(block(*simd, 48000, 3, 6)[3], METER);
}

TEST_F(Limiters, TempLimiterFilterBlocks) {
    // A filter channel's tail is one 0x43f4c93a word ahead of the plain limiter's 34 words, 35 in
    // all.
    const auto tail = cat({{0x43f4c93a}, kTempLimChannel});
    ASSERT_EQ(tail.size(), 35u);
    // No sections: the tail alone after a header whose fifth word is F = 0.
    EXPECT_EQ(block(*make(Idx::TempLimScFilterSISD, 1, 1, {0}), 48000), cat({{1, R0, W0, METER, 0}, tail}));
    // Two sections, two channels.
    const Words two = cat({{2, R0, W0, METER, 2}, repeat(cat({repeat(kSection, 2), tail}), 2)});
    // 5 header words plus 2 channels of 2·5 section words and 35 tail words: 5 + 2·45 = 95.
    ASSERT_EQ(two.size(), 95u);
    EXPECT_EQ(block(*make(Idx::TempLimScFilterSISD, 2, 2, {2}), 48000), two);
    EXPECT_EQ(block(*make(Idx::TempLimScFilterSISD, 2, 2, {2}), 96000), two);
    // SIMD, one section, two pairs: the section's words doubled, then the tail's.
    const Words simd = cat({{2, R0, W0, METER, 1}, repeat(cat({doubled(kSection), doubled(tail)}), 2)});
    // 5 header words plus 2 pairs of 2·5 section words and 2·35 tail words: 5 + 2·80 = 165.
    ASSERT_EQ(simd.size(), 165u);
    EXPECT_EQ(block(*make(Idx::TempLimScFilterSIMD, 4, 4, {1}), 48000), simd);
}

TEST_F(Limiters, TempLimiterFilterOffsets) {
    auto sisd = make(Idx::TempLimScFilterSISD, 2, 2, {2});
    // With F = 2, a channel takes 10 + 35 = 45 words after the 5-word header. Bypass of channel 1
    // is 5 + 45 + 10 + 34 = 94.
    EXPECT_EQ(offset(*sisd, 23, 1, 0), 94u);
    // Biquad_Parameters of channel 1 is its first section word: 5 + 45 = 50.
    EXPECT_EQ(offset(*sisd, 0, 1, 0), 50u);
    EXPECT_EQ(offset(*sisd, 16, 0, 0), 5u + 10 + 26);
    auto simd = make(Idx::TempLimScFilterSIMD, 4, 4, {2});
    // SIMD pairs take 2·45 = 90 words. Channel 3 is lane 1 of pair 1, so Bypass is 5 + 90 + 20 +
    // 2·34 + 1 = 184.
    EXPECT_EQ(offset(*simd, 23, 3, 0), 184u);
    EXPECT_EQ(offset(*simd, 1, 0, 0), 25u);
    // Lane 1's first section word directly follows lane 0's: 5 + 1 = 6.
    EXPECT_EQ(offset(*simd, 0, 1, 0), 6u);
    // Without sections "Biquad_Parameters" shares the word of "Linear Gain".
    auto none = make(Idx::TempLimScFilterSISD, 3, 3, {0});
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(offset(*none, 0, i, 0), 5 + 35 * i);
        EXPECT_EQ(offset(*none, 1, i, 0), 5 + 35 * i);
    }
}

// ---- peak-amplitude limiters ---------------------------------------------------------

TEST_F(Limiters, PaLimiterBlocks) {
    // At 48000 the header carries 16 and float_word(0.9), 0x3f666666; each channel then appends
    // its five words.
    EXPECT_EQ(block(*make(Idx::PALimSISD, 1, 1), 48000),
              (Words{1, R0, W0, METER, 16, 0x3f666666, 0x40000000, 0x3f800000, 0x3b883fd1, 0x3aa3bcd6, 1,
                     0x3f800000}));
    // With no channels, the 7-word header stands alone.
    EXPECT_EQ(block(*make(Idx::PALimSISD, 0, 0), 48000), (Words{0, R0, W0, METER, 16, 0x3f666666, 0x40000000}));
    EXPECT_EQ(block(*make(Idx::PALimSIMD, 2, 2), 96000),
              cat({{1, R0, W0, METER, 32, 0x3f733333, 0x40000000}, doubled(kPaLimChannel)}));
    // Any rate other than exactly 48000 takes the other header words.
    EXPECT_EQ(block(*make(Idx::PALimSISD, 2, 2), 44100),
              cat({{2, R0, W0, METER, 32, 0x3f733333, 0x40000000}, repeat(kPaLimChannel, 2)}));
    // SISD names the channel it is given; SIMD always the first pair.
    EXPECT_EQ(block(*make(Idx::PALimSISD, 4, 4), 48000, 2, 5)[3], METER + 2);
    EXPECT_EQ(block(*make(Idx::PALimSISD, 4, 4), 48000, 2, 5)[1], R0 + 2);
    EXPECT_EQ(block(*make(Idx::PALimSISD, 4, 4), 48000, 2, 5)[2], W0 + 2);
    EXPECT_EQ(block(*make(Idx::PALimSIMD, 4, 4), 48000, 2, 5), block(*make(Idx::PALimSIMD, 4, 4), 48000));
}

TEST_F(Limiters, PaLimiterScBlocks) {
    // The side-chain header has two read addresses, the second one output count further on. Word 0
    // counts the outputs, which size the block.
    EXPECT_EQ(block(*make(Idx::PALimScSISD, 2, 1), 48000),
              (Words{1, R0, R0 + 1, W0, METER, 16, 0x3f666666, 0x40000000, 0x3f800000, 0x3b883fd1, 0x3aa3bcd6, 1,
                     0x3f800000}));
    // With no outputs, both read addresses are R0.
    EXPECT_EQ(block(*make(Idx::PALimScSISD, 2, 0), 48000),
              (Words{0, R0, R0, W0, METER, 16, 0x3f666666, 0x40000000}));
    EXPECT_EQ(block(*make(Idx::PALimScSIMD, 4, 2), 96000),
              cat({{1, R0, R0 + 2, W0, METER, 32, 0x3f733333, 0x40000000}, doubled(kPaLimChannel)}));
    // The SISD writer takes its channel from outIdx and ignores inpIdx.
    const Words sisd = block(*make(Idx::PALimScSISD, 4, 3), 48000, 2, 1);
    // outIdx 1 picks R0 + 1, then R0 + 1 + 3 outputs = R0 + 4, W0 + 1 and METER + 1; inpIdx 2 is
    // not used.
    EXPECT_EQ((Words{sisd[0], sisd[1], sisd[2], sisd[3], sisd[4]}), (Words{3, R0 + 1, R0 + 4, W0 + 1, METER + 1}));
    EXPECT_EQ(block(*make(Idx::PALimScSIMD, 4, 4), 48000, 2, 1), block(*make(Idx::PALimScSIMD, 4, 4), 48000));
}

TEST_F(Limiters, PaLimiterOffsets) {
    // Plain SISD offsets are 7 + 5·channel + position, and plain SIMD offsets are 7 + 10·pair +
    // 2·position + lane, both taking the channel from the first index. The side-chain classes take
    // it from the second index and start at 8, after their extra read address.
    struct Case {
        Idx idx;
        std::uint32_t first, second;
        Words offsets;  // Threshold, Attack, Release, Bypass
    };
    for (const Case& c : {
             Case{Idx::PALimSISD, 3, 0, {22, 23, 24, 25}},
             Case{Idx::PALimSIMD, 3, 0, {18, 20, 22, 24}},
             Case{Idx::PALimSIMD, 2, 7, {17, 19, 21, 23}},
             Case{Idx::PALimScSISD, 0, 3, {23, 24, 25, 26}},
             Case{Idx::PALimScSISD, 7, 3, {23, 24, 25, 26}},
             Case{Idx::PALimScSIMD, 0, 3, {19, 21, 23, 25}},
             Case{Idx::PALimScSIMD, 5, 0, {8, 10, 12, 14}},
         }) {
        auto m = make(c.idx, 4, 4);
        SCOPED_TRACE(m->modClassName + " (" + std::to_string(c.first) + ", " + std::to_string(c.second) + ")");
        const Words got{offset(*m, 0, c.first, c.second), offset(*m, 1, c.first, c.second),
                        offset(*m, 2, c.first, c.second), offset(*m, 3, c.first, c.second)};
        EXPECT_EQ(got, c.offsets);
    }
}

// ---- dynamic equaliser ------------------------------------------------------------

Words deq_band(bool other) {
    // One equaliser band of 48 words: three sections, the RMS constant, the A factor, 26 look-up
    // words, THR2, Attack, Release, FADE and Bypass. other picks the words used at rates other
    // than 48000.
    const std::uint32_t tenMs = other ? 0x3a887656 : 0x3b086426;
    const std::uint32_t release = other ? 0x382ec250 : 0x38aec161;
    return cat({repeat(kSection, 3), {tenMs, 0x3f000000}, Words(26, 0x3f800000),
                {0x3b82248a, tenMs, release, 0x3f800000, 0}});
}

// The SIMD band: interleaved lanes, but the look-up table whole per lane.
Words deq_simd_band(bool other) {
    const Words b = deq_band(other);
    // Words 0 to 16 and 43 to 47 are doubled lane by lane. The 26 look-up words come whole for
    // lane 0, then for lane 1, giving 34 + 52 + 10 = 96.
    return cat({doubled(Words(b.begin(), b.begin() + 17)), Words(b.begin() + 17, b.begin() + 43),
                Words(b.begin() + 17, b.begin() + 43), doubled(Words(b.begin() + 43, b.end()))});
}

TEST_F(Limiters, DeqBlocks) {
    ASSERT_EQ(deq_band(false).size(), 48u);
    // Header: the output count, R0, a second read address one output count further on, W0, METER,
    // the look-up length 26 and the band count B.
    EXPECT_EQ(block(*make(Idx::DEQSISD, 2, 1, {1}), 48000), cat({{1, R0, R0 + 1, W0, METER, 26, 1}, deq_band(false)}));
    // Two channels of three bands.
    EXPECT_EQ(block(*make(Idx::DEQSISD, 4, 2, {3}), 96000),
              cat({{2, R0, R0 + 2, W0, METER, 26, 3}, repeat(deq_band(true), 6)}));
    // SIMD, one pair of two bands at 96 kHz.
    const Words simd = block(*make(Idx::DEQSIMD, 4, 2, {2}), 96000);
    // 7 header words plus 2 bands of 96 words give 199.
    ASSERT_EQ(simd.size(), 199u);
    EXPECT_EQ(simd, cat({{1, R0, R0 + 2, W0, METER, 26, 2}, repeat(deq_simd_band(true), 2)}));
    // 7 + 94 is Bypass of band 0, lane 0, which is zero.
    EXPECT_EQ(simd[101], 0u);
    EXPECT_EQ(simd[7 + 30], 0x3a887656u);
    EXPECT_EQ(simd[7 + 90], 0x382ec250u);
    // No bands: the header alone, its last word 0.
    EXPECT_EQ(block(*make(Idx::DEQSISD, 2, 2, {0}), 48000), (Words{2, R0, R0 + 2, W0, METER, 26, 0}));
    // SISD reads inpIdx for the read address and the meter, outIdx for the write address.
    const Words sisd = block(*make(Idx::DEQSISD, 4, 4, {1}), 48000, 1, 2);
    // inpIdx 1 gives R0 + 1, then R0 + 1 + 4 outputs, and METER + 1; outIdx 2 gives W0 + 2.
    EXPECT_EQ((Words{sisd[1], sisd[2], sisd[3], sisd[4]}), (Words{R0 + 1, R0 + 5, W0 + 2, METER + 1}));
    EXPECT_EQ(block(*make(Idx::DEQSIMD, 4, 4, {1}), 48000, 1, 2), block(*make(Idx::DEQSIMD, 4, 4, {1}), 48000));
}

TEST_F(Limiters, DeqOffsets) {
    auto sisd = make(Idx::DEQSISD, 2, 2, {3});
    // 7 + 48·(1·3 + 2) + 45 = 292. The first index is the band, the second is the channel, and
    // band blocks run channel by channel.
    EXPECT_EQ(offset(*sisd, 8, 2, 1), 292u);  // Release, band 2 of channel 1
    EXPECT_EQ(offset(*sisd, 5, 0, 0), 24u);   // first look-up entry, band 0 of channel 0
    const Words sisdRows{0, 5, 10, 15, 16, 17, 43, 44, 45, 46, 47};
    // Band 1 of channel 1 is band block 1·3 + 1 = 4.
    for (std::uint32_t id = 0; id <= 10; ++id) EXPECT_EQ(offset(*sisd, id, 1, 1), 7 + 48 * 4 + sisdRows[id]) << id;

    auto simd = make(Idx::DEQSIMD, 4, 4, {2});
    EXPECT_EQ(offset(*simd, 5, 1, 1), 163u);  // lane 1 look-up table of band 1
    // 7 + 96 + 34 = 137 for lane 0. Lane 1's table starts 26 words later, at 163.
    EXPECT_EQ(offset(*simd, 5, 1, 0), 137u);  // lane 0: the lane is in the row, not added
    EXPECT_EQ(offset(*simd, 10, 0, 0), 101u);
    EXPECT_EQ(offset(*simd, 10, 0, 1), 102u);
    const Words simdRows{0, 10, 20, 30, 32, 34, 86, 88, 90, 92, 94};
    for (std::uint32_t id = 0; id <= 10; ++id) {
        // Channel 3 is lane 1 of pair 1, and band 1 makes block 2·1 + 1 = 3. The other controls
        // add the lane as 1, but the look-up table adds 26, so it is skipped here.
        if (id == 5) continue;
        EXPECT_EQ(offset(*simd, id, 1, 3), 7 + 96 * 3 + simdRows[id] + 1) << id;
    }
}

// ---- pilot detection -------------------------------------------------------------

TEST_F(Limiters, PilotDetectionBlocks) {
    const Words channel48 = cat({kPilotFilters, {0x3f7ffea2}});
    const Words channelOther = cat({kPilotFilters, {0x3f7fff51}});
    // Only the last word depends on rate: exp(-1/48000) at 48000, and exp(-1/96000) at both 96000
    // and 44100.
    EXPECT_EQ(block(*make(Idx::PilotDetectionSISD, 1, 1), 48000), cat({{1, R0, W0, METER}, channel48}));
    EXPECT_EQ(block(*make(Idx::PilotDetectionSISD, 1, 1), 96000), cat({{1, R0, W0, METER}, channelOther}));
    EXPECT_EQ(block(*make(Idx::PilotDetectionSISD, 1, 1), 44100), cat({{1, R0, W0, METER}, channelOther}));
    EXPECT_EQ(block(*make(Idx::PilotDetectionSIMD, 2, 2), 48000), cat({{1, R0, W0, METER}, doubled(channel48)}));
    // The input index serves for the read and the write address and the meter.
    const Words sisd = block(*make(Idx::PilotDetectionSISD, 3, 3), 48000, 2, 0);
    EXPECT_EQ((Words{sisd[0], sisd[1], sisd[2], sisd[3]}), (Words{3, R0 + 2, W0 + 2, METER + 2}));
}

TEST_F(Limiters, PilotDetectionOffsets) {
    auto sisd = make(Idx::PilotDetectionSISD, 3, 3);
    // Within a channel the controls sit at 0, 5 and 10 after the 4-word header.
    EXPECT_EQ((Words{offset(*sisd, 0, 0, 0), offset(*sisd, 1, 0, 0), offset(*sisd, 2, 0, 0)}), (Words{4, 9, 14}));
    // Channels are 11 words apart, and the second index is not used.
    EXPECT_EQ((Words{offset(*sisd, 2, 0, 0), offset(*sisd, 2, 1, 0), offset(*sisd, 2, 2, 9)}), (Words{14, 25, 36}));
    auto simd = make(Idx::PilotDetectionSIMD, 4, 4);
    EXPECT_EQ((Words{offset(*simd, 0, 1, 0), offset(*simd, 1, 1, 0), offset(*simd, 2, 1, 0)}), (Words{5, 15, 25}));
    // A SIMD pair takes 22 words, so channels 2 and 3 start at 4 + 22.
    EXPECT_EQ((Words{offset(*simd, 0, 0, 0), offset(*simd, 0, 1, 0), offset(*simd, 0, 2, 0), offset(*simd, 0, 3, 0)}),
              (Words{4, 5, 26, 27}));
}

// An odd SIMD channel count reaches the weights raised to even, as the netlist
// reader leaves it; the block then covers every pair.
TEST_F(Limiters, OddSimdCountsAreRoundedUpBeforeWeights) {
    for (Idx idx : {Idx::TEMPLimSIMD, Idx::TempLimScFilterSIMD, Idx::PALimSIMD, Idx::PALimScSIMD, Idx::DEQSIMD,
                    Idx::PilotDetectionSIMD}) {
        // The parameter 2 serves as F or B for the classes that read one.
        auto m = make(idx, 3, 3, {2});
        SCOPED_TRACE(m->modClassName);
        // round_up_simd_inputs lifts 3 to 4 and marks the inputs as copied; the outputs are raised
        // here by hand.
        m->round_up_simd_inputs();
        m->nrOfOutputs += m->nrOfOutputs % 2;
        EXPECT_EQ(m->nrOfInputs, 4u);
        EXPECT_FALSE(m->inpConsecutive);
        const Words w = weights(*m);
        // The block must be exactly as long as the ParamMem weight, the rule the consistency suite
        // checks over its grid.
        EXPECT_EQ(block(*m, 48000).size(), w[tc::WGHT_PARAM_MEM]);
        // The copy cost is two words per input: 4·2 = 8.
        EXPECT_EQ(w[tc::WGHT_PROG_MEM], m->progTemplateV.size() + 8) << "copy cost of four inputs";
        EXPECT_EQ(block(*m, 48000)[0], 2u) << "two pairs";
    }
}

// ---- failures ----------------------------------------------------------------------

TEST_F(Limiters, UnknownControlLogsAndThrowsNoSuchParam) {
    // Each refused id is the class's meter control (22, 24, 4, 11 or 3) or an id past the table,
    // up to 4294967295.
    struct Case {
        Idx idx;
        Words params;
        std::uint32_t ctrlId;
        std::string line;
    };
    for (const Case& c : {
             Case{Idx::TEMPLimSISD, {}, 22,
                  "TEMPLimSISDModule::calc_param_offset() Module Class TEMPLimSISD, Parameter Type 22 unknown (or not "
                  "yet implemented)."},
             Case{Idx::TEMPLimSIMD, {}, 40,
                  "TEMPLimSIMDModule::calc_param_offset(): Module Class TEMPLimSIMD, Parameter Type 40 unknown (or not "
                  "yet implemented)."},
             Case{Idx::TempLimScFilterSISD, {2}, 24,
                  "TempLimScFilterSISDModule::calc_param_offset(): Module Class TempLimScFilterSISD, Parameter Type 24 "
                  "unknown (or not yet implemented)."},
             Case{Idx::TempLimScFilterSIMD, {}, 25,
                  "TempLimScFilterSIMDModule::calc_param_offset(): Module Class TempLimScFilterSIMD, Parameter Type 25 "
                  "unknown (or not yet implemented)."},
             Case{Idx::PALimSISD, {}, 4,
                  "PALimSISDModule::calc_param_offset(): Module Class PALimSISD, Parameter Type 4 unknown (or not yet "
                  "implemented)."},
             Case{Idx::PALimSIMD, {}, 4294967295u,
                  "PALimSIMDModule::calc_param_offset(): Module Class PALimSIMD, Parameter Type 4294967295 unknown (or "
                  "not yet implemented)."},
             Case{Idx::PALimScSISD, {}, 4,
                  "PALimScSISDModule::calc_param_offset(): Module Class PALimScSISD, Parameter Type 4 unknown (or not "
                  "yet implemented)."},
             Case{Idx::PALimScSIMD, {}, 5,
                  "PALimScSIMDModule::calc_param_offset(): Module Class PALimScSIMD, Parameter Type 5 unknown (or not "
                  "yet implemented)."},
             // The equaliser refuses the meter control before it needs B.
             Case{Idx::DEQSISD, {}, 11,
                  "DEQSISDModule::calc_param_offset(): Module Class DEQSISD, Parameter Type 11 unknown (or not yet "
                  "implemented)."},
             Case{Idx::DEQSIMD, {}, 11,
                  "DEQSIMDModule::calc_param_offset(): Module Class DEQSIMD, Parameter Type 11 unknown (or not yet "
                  "implemented)."},
             Case{Idx::PilotDetectionSISD, {}, 3,
                  "PilotDetectionSISDModule::calc_param_offset(): Module Class PilotDetectionSISD, Parameter Type 3 "
                  "unknown (or not yet implemented)."},
             Case{Idx::PilotDetectionSIMD, {}, 3,
                  "PilotDetectionSIMDModule::calc_param_offset(): Module Class PilotDetectionSIMD, Parameter Type 3 "
                  "unknown (or not yet implemented)."},
         }) {
        logt::clearCaptured();
        // TempLimScFilterSIMD has an empty parameter list, yet it logs the unknown-id line, so an
        // unknown id is refused before the section count is read.
        auto m = make(c.idx, 4, 4, c.params);
        SCOPED_TRACE(m->modClassName);
        expect_throw_text<std::out_of_range>([&] { offset(*m, c.ctrlId, 0, 0); }, "No such param!");
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
        const auto captured = logt::capturedLines();
        ASSERT_EQ(captured.size(), 1u);
        // Level 4 is the same level the I/O failures log at.
        EXPECT_EQ(captured[0].level, 4) << "error level";
    }
}

TEST_F(Limiters, EmptyClassParameterFailsOffsetsWithoutALine) {
    for (Idx idx : {Idx::TempLimScFilterSISD, Idx::TempLimScFilterSIMD, Idx::DEQSISD, Idx::DEQSIMD}) {
        auto m = make(idx, 2, 2);
        SCOPED_TRACE(m->modClassName);
        // Control 0 needs the section or band count, so an empty list throws the vector's own
        // out_of_range and nothing is logged.
        expect_throw_text<std::out_of_range>([&] { offset(*m, 0, 0, 0); }, "invalid vector subscript");
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(Limiters, MissingMeterEntryIsFatalAfterTheWordsBeforeIt) {
    struct Case {
        Idx idx;
        std::uint32_t in, out;
        Words params;
        Words wordsBefore;
        std::string line;
    };
    for (const Case& c : {
             // Each writer stops where the meter word would go. The plain classes leave count,
             // read and write words; the side-chain classes and the equaliser also leave their
             // second read address.
             Case{Idx::TEMPLimSISD, 2, 2, {}, {2, R0, W0},
                  "TEMPLimSISDModule::writeParamV(): MODCLASS_TEMP_LIMITER_SISD, Module Idx 1 "
                  "modMeterMemAddrM empty!!!"},
             Case{Idx::TEMPLimSIMD, 2, 2, {}, {1, R0, W0},
                  "TEMPLimSIMDModule::writeParamV(): MODCLASS_TEMP_LIMITER_SIMD, Module Idx 1 "
                  "modMeterMemAddrM empty!!!"},
             Case{Idx::TempLimScFilterSISD, 2, 2, {1}, {2, R0, W0},
                  "TempLimScFilterSISDModule::writeParamV(): MODCLASS_TEMP_LIMITER_SC_SISD, Module Idx 1 "
                  "modMeterMemAddrM empty!!!"},
             Case{Idx::TempLimScFilterSIMD, 2, 2, {1}, {1, R0, W0},
                  "TempLimScFilterSIMDModule::writeParamV(): MODCLASS_TEMP_LIMITER_SC_SIMD, Module Idx 1 "
                  "modMeterMemAddrM empty!!!"},
             Case{Idx::PALimSISD, 0, 0, {}, {0, R0, W0},
                  "PALimSISDModule::writeParamV(): MODCLASS_PA_LIMITER_SISD, Module Idx 1 modMeterMemAddrM empty!!!"},
             Case{Idx::PALimSIMD, 2, 2, {}, {1, R0, W0},
                  "PALimSIMDModule::writeParamV(): MODCLASS_PA_LIMITER_SIMD, Module Idx 1 modMeterMemAddrM empty!!!"},
             // The side-chain classes report with the plain limiter's tags.
             Case{Idx::PALimScSISD, 2, 1, {}, {1, R0, R0 + 1, W0},
                  "PALimScSISDModule::writeParamV(): MODCLASS_PA_LIMITER_SISD, Module Idx 1 modMeterMemAddrM empty!!!"},
             Case{Idx::PALimScSIMD, 2, 0, {}, {0, R0, R0, W0},
                  "PALimScSIMDModule::writeParamV(): MODCLASS_PA_LIMITER_SIMD, Module Idx 1 modMeterMemAddrM empty!!!"},
             Case{Idx::DEQSISD, 2, 1, {1}, {1, R0, R0 + 1, W0},
                  "DEQSISDModule::writeParamV(): MODCLASS_DEQ_SISD, Module Idx 1 modMeterMemAddrM empty!!!"},
             Case{Idx::DEQSIMD, 2, 2, {1}, {1, R0, R0 + 2, W0},
                  "DEQSIMDModule::writeParamV(): MODCLASS_DEQ_SIMD, Module Idx 1 modMeterMemAddrM empty!!!"},
             Case{Idx::PilotDetectionSISD, 1, 1, {}, {1, R0, W0},
                  "PilotDetectionSISDModule::writeParamV(): MODCLASS_PILOT_DETECTION_SISD, Module Idx 1 "
                  "modMeterMemAddrM empty!!!"},
             Case{Idx::PilotDetectionSIMD, 2, 2, {}, {1, R0, W0},
                  "PilotDetectionSIMDModule::writeParamV(): MODCLASS_PILOT_DETECTION_SIMD, Module Idx 1 "
                  "modMeterMemAddrM empty!!!"},
         }) {
        logt::clearCaptured();
        auto m = make(c.idx, c.in, c.out, c.params);
        SCOPED_TRACE(m->modClassName);
        // dsp(48000, false) gives a DSP without a meter entry for MOD. The throw carries the fatal
        // text, and the single log line names the class tag.
        EXPECT_EQ(failing_block<std::runtime_error>(*m, dsp(48000, false), "FATAL DSP Compiler ERROR, exiting!!!"),
                  c.wordsBefore);
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(Limiters, EmptyClassParameterFailsTheWriterAfterTheHeaderBeforeIt) {
    struct Case {
        Idx idx;
        Words wordsBefore;
    };
    for (const Case& c : {
             // The filter limiter stops after METER, where F would go; the equaliser stops after
             // 26, where B would go. Each writer fails at the point where it reads the parameter.
             Case{Idx::TempLimScFilterSISD, {2, R0, W0, METER}},
             Case{Idx::TempLimScFilterSIMD, {1, R0, W0, METER}},
             Case{Idx::DEQSISD, {2, R0, R0 + 2, W0, METER, 26}},
             Case{Idx::DEQSIMD, {1, R0, R0 + 2, W0, METER, 26}},
         }) {
        auto m = make(c.idx, 2, 2);
        SCOPED_TRACE(m->modClassName);
        EXPECT_EQ(failing_block<std::out_of_range>(*m, dsp(48000), "invalid vector subscript"), c.wordsBefore);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(Limiters, ShortWeightVectorFailsBeforeStoring) {
    auto m = make(Idx::PALimSISD, 2, 2);
    // Shrinks weightV to slots 0 and 1, so Cycles still fits in slot 0 while ParamMem, slot 2,
    // does not.
    m->weightV.resize(2);
    EXPECT_NO_THROW(m->calc_cycles());
    expect_throw_text<std::out_of_range>([&] { m->calc_param_mem(); }, "invalid vector subscript");
    // The failed store leaves the vector at two slots instead of growing it.
    EXPECT_EQ(m->weightV.size(), 2u);
}

// ---- refusals beyond what the classes describe -------------------------------------------

// A class parameter whose block no DSP's parameter memory holds (40960 words)
// would otherwise give wrapped weights or an endless writer.
TEST_F(Limiters, ClassParameterTooLargeForADspIsFatal) {
    struct Case {
        Idx idx;
        std::uint32_t channels;
        std::uint32_t param;
        std::string line;  // from calc_param_mem
    };
    for (const Case& c : {
             // 5 + 2·(5·4096 + 35) = 41035 words for 4096 sections on 2 channels.
             Case{Idx::TempLimScFilterSISD, 2, 4096,
                  "TempLimScFilterSISDModule::calc_param_mem(): Module Class TempLimScFilterSISD, 4096 biquad sections "
                  "for 2 Input Channels need 41035 parameter words, more than the 40960 of a DSP!!!"},
             Case{Idx::TempLimScFilterSIMD, 2, 0xFFFFFFFFu,
                  "TempLimScFilterSIMDModule::calc_param_mem(): Module Class TempLimScFilterSIMD, 4294967295 biquad "
                  "sections for 2 Input Channels need 42949673025 parameter words, more than the 40960 of a DSP!!!"},
             Case{Idx::DEQSISD, 1, 854,
                  "DEQSISDModule::calc_param_mem(): Module Class DEQSISD, 854 bands for 1 Output Channels need 40999 "
                  "parameter words, more than the 40960 of a DSP!!!"},
             Case{Idx::DEQSIMD, 2, 0x40000000u,
                  "DEQSIMDModule::calc_param_mem(): Module Class DEQSIMD, 1073741824 bands for 2 Output Channels need "
                  "103079215111 parameter words, more than the 40960 of a DSP!!!"},
         }) {
        logt::clearCaptured();
        auto m = make(c.idx, c.channels, c.channels, {c.param});
        SCOPED_TRACE(m->modClassName);
        expect_throw_text<std::runtime_error>([&] { m->calc_param_mem(); }, "FATAL DSP Compiler ERROR, exiting!!!");
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
        // Cycles and ModuloMem meet the same size check and throw the same way.
        EXPECT_THROW(m->calc_cycles(), std::runtime_error);
        EXPECT_THROW(m->calc_modulo_mem(), std::runtime_error);
        EXPECT_EQ(m->weightV, Words(9, 0)) << "nothing stored";
        // The writer stops where it reads the parameter, before the block.
        const bool deq = c.idx == Idx::DEQSISD || c.idx == Idx::DEQSIMD;
        // By the time it fails, the filter writer has written 4 header words and the equaliser 6.
        EXPECT_EQ(failing_block<std::runtime_error>(*m, dsp(48000), "FATAL DSP Compiler ERROR, exiting!!!").size(),
                  deq ? 6u : 4u);
    }
    // The largest block that fits still passes: 5 + 2 * (5 * 4088 + 35) = 40955 words.
    auto fits = make(Idx::TempLimScFilterSISD, 2, 2, {4088});
    EXPECT_EQ(fits->calc_param_mem(), 40955u);
    EXPECT_EQ(block(*fits, 48000).size(), 40955u);
    // Without channels even a huge parameter makes no block.
    auto none = make(Idx::DEQSISD, 2, 0, {0xFFFFFFFFu});
    // Cycles 25 and ProgMem 56 remain, with no per-channel share and no meter words.
    EXPECT_EQ(weights(*none), (Words{25, 56, 7, 0, 0, 0, 0, 0, 0}));
}

// Address entries a module does not have are not read past its list.
TEST_F(Limiters, MissingAddressEntryIsFatalInsteadOfReadingPastTheList) {
    auto m = make(Idx::PALimScSISD, 2, 2);
    auto dsps = dsp(48000);
    // The read row for MOD keeps only R0, so outIdx 1 names a read address past the row.
    dsps.front().modReadAddrVV[MOD].resize(1);
    auto it = dsps.begin();
    EXPECT_THROW(m->writeParamV(it, MOD, 0, 1), std::runtime_error);
    // Only the output count, 2, was written before the failure.
    EXPECT_EQ(it->paramMemV, Words{2});
    EXPECT_EQ(lines(), std::vector<std::string>{"PALimScSISDModule::writeParamV(): Module Class PALimScSISD, Module "
                                                "Idx 1 has no read address 1!!!"});
    logt::clearCaptured();
    auto other = dsp(48000);
    auto it2 = other.begin();
    // Module index 5 has no row in the address tables, and the writer throws.
    EXPECT_THROW(m->writeParamV(it2, 5, 0, 0), std::runtime_error) << "a module index the DSP has no entry for";
}

}  // namespace
