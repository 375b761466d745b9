// Golden parameter blocks and spot values of the dynamics module classes:
// whole blocks word for word at 48 kHz and at another rate, multi-pair
// blocks, empty modules, and the offsets and weights quoted for particular
// configurations.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/module.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;

namespace {

using words = std::vector<std::uint32_t>;

constexpr std::uint32_t ONE = 0x3f800000;
constexpr std::uint32_t HALF = 0x3f000000;

// Addresses of the DSP record the block tests use.
constexpr std::uint32_t READ = 0xC0040;
constexpr std::uint32_t WRITE = 0xC1100;
constexpr std::uint32_t METER = 0xE6020;
// Module index every block is written under; block() sizes both address tables to MOD_IDX + 1 so
// that this slot exists, and keys the meter map with it.
constexpr std::uint32_t MOD_IDX = 4;

// Joins the parts in order, e.g. cat({{1, 2}, {}, {3}}) gives {1, 2, 3}; an empty list gives an
// empty vector.
words cat(std::initializer_list<words> parts) {
    words all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// n copies of w, used for the look-up-table stretches of ONE words.
words rep(std::size_t n, std::uint32_t w) { return words(n, w); }
// Each word twice: lane 0, lane 1.
words lanes(const words& ws) {
    // Doubles each word in place, e.g. {a, b} becomes {a, a, b, b}, which is how a SIMD pair
    // repeats a channel's word for both lanes.
    words out;
    for (auto w : ws) out.insert(out.end(), {w, w});
    return out;
}
// A pair run of a kind whose channel run ends in Bypass: every word twice,
// with the SIMD-only LINK (0) before Bypass.
words linked_pair(const words& channel) {
    // Needs a channel of at least one word, since the insert below steps two words back from the
    // end of the doubled run.
    words pair = lanes(channel);
    // Puts the two LINK words just before the doubled last word, e.g. {x, B} becomes {x, x, B, B}
    // and then {x, x, 0, 0, B, B}.
    pair.insert(pair.end() - 2, {0, 0});
    return pair;
}

// Builds and prepares the module at 48 kHz with the given counts; block() takes its own rate from
// the DSP record, so the prepared rate does not decide the block's words.
std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t in, std::uint32_t out) {
    tt::consistency_case c;
    c.inputs = in;
    c.outputs = out;
    return tt::prepared_module(idx, c, 48000);
}

// The block the module appends on a DSP running at rate; the DSP holds
// addresses for every channel (at least one of each).
words block(ModuleClassIdx idx, std::uint32_t in, std::uint32_t out, std::uint32_t rate) {
    // The weights come from make(), so the size check below always compares against the 48 kHz
    // weight, whatever rate the DSP record has.
    auto m = make(idx, in, out);
    tc::dsp_t dsp;
    dsp.sampleRate = rate;
    // Both address tables need an entry at MOD_IDX before the writer indexes them.
    dsp.modReadAddrVV.resize(MOD_IDX + 1);
    dsp.modWriteAddrVV.resize(MOD_IDX + 1);
    // At least one read and one write address even for a side of zero channels, so the
    // empty-module test still sees READ and WRITE in its header.
    for (std::uint32_t i = 0; i < std::max(in, 1u); ++i) dsp.modReadAddrVV[MOD_IDX].push_back(READ + i);
    for (std::uint32_t o = 0; o < std::max(out, 1u); ++o) dsp.modWriteAddrVV[MOD_IDX].push_back(WRITE + o);
    dsp.modMeterMemAddrM[MOD_IDX] = METER;
    // The writer takes an iterator into a list of DSP records, so the single record is put in a
    // one-element list.
    std::list<tc::dsp_t> dsps{dsp};
    auto it = dsps.begin();
    // Writes with input index 0 and output index 0, so every header names the first read and write
    // addresses.
    m->writeParamV(it, MOD_IDX, 0, 0);
    // Each golden block therefore also checks that the parameter-memory weight matches the words
    // actually written.
    EXPECT_EQ(it->paramMemV.size(), m->weightV[tc::WGHT_PARAM_MEM]);
    return it->paramMemV;
}

// The expected block of a kind with a side-chain input group: the unit count
// (channels, or pairs for SIMD), both read addresses (the second group starts
// units * lanesPerUnit words on), write, meter, the fixed header words, then
// one run per unit.
words side_chain_block(std::uint32_t units, std::uint32_t lanesPerUnit, const words& fixed, const words& run) {
    // E.g. units 2 with lanesPerUnit 2 gives the header {2, READ, READ + 4, WRITE, METER}, then
    // the fixed words, then two copies of run.
    words all = cat({{units, READ, READ + units * lanesPerUnit, WRITE, METER}, fixed});
    for (std::uint32_t u = 0; u < units; ++u) all.insert(all.end(), run.begin(), run.end());
    return all;
}

class DynamicsBlocks : public ::testing::Test {
protected:
    // Every test sets up the logger first, since the writers may log.
    void SetUp() override { lumeko::common::log::initializeLogger(); }

    // One-unit and two-unit blocks (of the given sizes) at 48 kHz and 96 kHz,
    // the module having as many inputs as outputs.
    static void expect_one_and_two_units(ModuleClassIdx idx, std::uint32_t lanesPerUnit, const words& fixed,
                                         words (*run)(bool), std::size_t oneSize, std::size_t twoSize) {
        // Each unit gets lanesPerUnit inputs and as many outputs, so one unit is one channel for
        // SISD and one pair for SIMD.
        for (std::uint32_t rate : {48000u, 96000u}) {
            const bool at48k = rate == 48000;
            const words one = side_chain_block(1, lanesPerUnit, fixed, run(at48k));
            // The size checks guard the expected vector itself; e.g. AGC SIMD: 5 header words + 2
            // fixed + 90 pair words = 97, and 5 + 2 + 2 * 90 = 187.
            ASSERT_EQ(one.size(), oneSize);
            EXPECT_EQ(block(idx, lanesPerUnit, lanesPerUnit, rate), one) << rate;
            const words two = side_chain_block(2, lanesPerUnit, fixed, run(at48k));
            ASSERT_EQ(two.size(), twoSize);
            EXPECT_EQ(block(idx, 2 * lanesPerUnit, 2 * lanesPerUnit, rate), two) << rate;
        }
    }
};

// ---- AGC ---------------------------------------------------------------------

words agc_channel(bool at48k) {
    // The same slope word stands at three places in the channel run, and takes a different bit
    // pattern at the second rate.
    const std::uint32_t slope = at48k ? 0x3891a168 : 0x3811a20e;
    // 4 head words, 34 table words and 6 tail words: a 44-word channel run, which with the 6-word
    // header gives the 50 words checked below.
    return cat({{at48k ? 0x3ca8e6b3u : 0x3c29c7e6u, 0x35a891e1, 0x4c800000, HALF}, rep(34, ONE),
                {slope, slope, at48k ? 2400u : 4800u, slope, 0, ONE}});
}

words agc_pair(bool at48k) {
    const std::uint32_t slope = at48k ? 0x3891a168 : 0x3811a20e;
    // 8 + 68 + 14 = 90 words per pair; the tail gains one more 0 before the last word than the
    // SISD run has.
    return cat({lanes({at48k ? 0x3ca8e6b3u : 0x3c29c7e6u, 0x35a891e1, 0x4c800000, HALF}), rep(68, ONE),
                lanes({slope, slope, at48k ? 2400u : 4800u, slope, 0, 0, ONE})});
}

TEST_F(DynamicsBlocks, AgcSisdOneChannel) {
    // 44100 is expected to give the same words as 96000, since only 48000 selects the first set of
    // values.
    for (std::uint32_t rate : {48000u, 96000u, 44100u}) {
        const bool at48k = rate == 48000;
        const words expected = side_chain_block(1, 1, {34}, agc_channel(at48k));
        ASSERT_EQ(expected.size(), 50u);
        EXPECT_EQ(block(ModuleClassIdx::AGCSISD, 1, 1, rate), expected) << rate;
    }
    // Three channels: the second read group starts at READ + 3 and the block is 6 + 3 * 44 = 138
    // words.
    EXPECT_EQ(block(ModuleClassIdx::AGCSISD, 3, 3, 48000), side_chain_block(3, 1, {34}, agc_channel(true)));
}

TEST_F(DynamicsBlocks, AgcSimdPairs) {
    expect_one_and_two_units(ModuleClassIdx::AGCSIMD, 2, {34, 34}, agc_pair, 97, 187);
}

// ---- Expander ----------------------------------------------------------------

words expander_channel(bool at48k) {
    // 2 + 42 + 5 = 49 words per channel; with the 6-word header that is 55 for one channel and 104
    // for two.
    return cat({{at48k ? 0x3e4093c2u : 0x3dca9923u, HALF}, rep(42, ONE),
                {0x318876ed, at48k ? 0x3b883fd1u : 0x3b086426u, at48k ? 0x38aec161u : 0x382ec250u, 0, ONE}});
}

words expander_pair(bool at48k) {
    // 4 + 84 + 12 = 100 words per pair; with 7 header words, 107 for one pair and 207 for two.
    return cat({lanes({at48k ? 0x3e4093c2u : 0x3dca9923u, HALF}), rep(84, ONE),
                lanes({0x318876ed, at48k ? 0x3b883fd1u : 0x3b086426u, at48k ? 0x38aec161u : 0x382ec250u, 0, 0,
                       ONE})});
}

TEST_F(DynamicsBlocks, ExpanderSisdChannels) {
    expect_one_and_two_units(ModuleClassIdx::ExpanderSISD, 1, {42}, expander_channel, 55, 104);
}

TEST_F(DynamicsBlocks, ExpanderSimdPairs) {
    expect_one_and_two_units(ModuleClassIdx::ExpanderSIMD, 2, {42, 42}, expander_pair, 107, 207);
}

// ---- Noise gate --------------------------------------------------------------

words gate_channel(bool at48k) {
    // Eight words per channel and no fixed header words, so one channel gives 5 + 8 = 13 and four
    // give 5 + 32 = 37.
    return {at48k ? 0x3e4093c2u : 0x3dca9923u, at48k ? 6000u : 12000u, at48k ? 0x3b883fd1u : 0x3b086426u,
            0x320876ed, at48k ? 0x38aec161u : 0x382ec250u, 0, ONE, 0};
}

TEST_F(DynamicsBlocks, NoiseGateBlocks) {
    for (std::uint32_t rate : {48000u, 96000u}) {
        const bool at48k = rate == 48000;
        const words sisd = side_chain_block(1, 1, {}, gate_channel(at48k));
        ASSERT_EQ(sisd.size(), 13u);
        EXPECT_EQ(block(ModuleClassIdx::NoiseGateSISD, 1, 1, rate), sisd) << rate;
        EXPECT_EQ(block(ModuleClassIdx::NoiseGateSISD, 4, 4, rate).size(), 37u);
        // The SIMD pair run is 16 doubled words plus the two LINK words, 18 in all; two pairs give
        // 5 + 36 = 41.
        const words pair = linked_pair(gate_channel(at48k));
        const words simd = side_chain_block(2, 2, {}, pair);
        ASSERT_EQ(simd.size(), 41u);
        EXPECT_EQ(block(ModuleClassIdx::NoiseGateSIMD, 4, 4, rate), simd) << rate;
    }
}

// ---- Ducker ------------------------------------------------------------------

words ducker_channel(bool at48k) {
    return {at48k ? 0x3dca9923u : 0x3d4fdf7cu, at48k ? 2400u : 4800u, 0x3c23d70a, at48k ? 0x3b086426u : 0x3a887656u,
            0x3a82c542, at48k ? 0x395a6e3au : 0x38da7124u, ONE, 0};
}

TEST_F(DynamicsBlocks, DuckerBlocks) {
    for (std::uint32_t rate : {48000u, 96000u}) {
        const bool at48k = rate == 48000;
        // Two input groups of m channels: the second starts m words on.
        const words sisd = side_chain_block(1, 1, {}, ducker_channel(at48k));
        ASSERT_EQ(sisd.size(), 13u);
        // Two inputs and one output make one unit, so the unit count follows the outputs and the
        // second read group starts at READ + 1.
        EXPECT_EQ(block(ModuleClassIdx::DuckerSISD, 2, 1, rate), sisd) << rate;
        const words three = side_chain_block(3, 1, {}, ducker_channel(at48k));
        // Six inputs, three outputs: three channels, second group at READ + 3.
        EXPECT_EQ(block(ModuleClassIdx::DuckerSISD, 6, 3, rate), three) << rate;
        const words pair = linked_pair(ducker_channel(at48k));
        // Four inputs, two outputs: one pair, second group at READ + 2 (one pair of two lanes).
        EXPECT_EQ(block(ModuleClassIdx::DuckerSIMD, 4, 2, rate), side_chain_block(1, 2, {}, pair));
        const words simd = side_chain_block(2, 2, {}, pair);
        ASSERT_EQ(simd.size(), 41u);
        EXPECT_EQ(block(ModuleClassIdx::DuckerSIMD, 8, 4, rate), simd) << rate;
    }
}

// ---- RMS compressor ----------------------------------------------------------

// Hold, Release, Attack, LUT_OFFSET, A_Factor.
words rms_head(bool at48k) {
    // Hold is a plain integer that doubles at the second rate; the other four are float words.
    return {at48k ? 16u : 32u, at48k ? 0x38aec161u : 0x382ec250u, at48k ? 0x3b883fd1u : 0x3b086426u, 0x49800000,
            HALF};
}

TEST_F(DynamicsBlocks, RmsCompressorBlocks) {
    for (std::uint32_t rate : {48000u, 96000u, 44100u}) {
        const bool at48k = rate == 48000;
        // Fixed header word that doubles away from 48 kHz, like Hold; it sits before the 33.
        const std::uint32_t samples = at48k ? 32 : 64;
        // 5 head words, 33 table words and a closing 0: 39 words, so one channel gives 5 + 2 + 39
        // = 46 and three give 7 + 3 * 39 = 124.
        const words channel = cat({rms_head(at48k), rep(33, ONE), {0}});
        const words sisd = side_chain_block(1, 1, {samples, 33}, channel);
        ASSERT_EQ(sisd.size(), 46u);
        EXPECT_EQ(block(ModuleClassIdx::RmsCompSISD, 2, 1, rate), sisd) << rate;
        EXPECT_EQ(block(ModuleClassIdx::RmsCompSISD, 6, 3, rate).size(), 124u);
        // 10 + 66 + 4 = 80 words per pair; with the header {1, reads, WRITE, METER, samples, 33,
        // 33} that is 88.
        const words pair = cat({lanes(rms_head(at48k)), rep(66, ONE), {0, 0, 0, 0}});
        const words simd = side_chain_block(1, 2, {samples, 33, 33}, pair);
        ASSERT_EQ(simd.size(), 88u);
        EXPECT_EQ(block(ModuleClassIdx::RmsCompSIMD, 4, 2, rate), simd) << rate;
        EXPECT_EQ(block(ModuleClassIdx::RmsCompSIMD, 8, 4, rate), side_chain_block(2, 2, {samples, 33, 33}, pair));
    }
}

// ---- De-esser ----------------------------------------------------------------

words deesser_tail(bool at48k) {
    // The same word opens the tail's second place and the channel's RMS-constant word, so both
    // follow the rate together.
    const std::uint32_t tenMs = at48k ? 0x3b086426 : 0x3a887656;
    return {0x3b82248a, tenMs, at48k ? 0x38aec161u : 0x382ec250u, ONE, 0};
}

TEST_F(DynamicsBlocks, DeEsserBlocks) {
    for (std::uint32_t rate : {48000u, 96000u}) {
        const bool at48k = rate == 48000;
        const std::uint32_t tenMs = at48k ? 0x3b086426 : 0x3a887656;
        // Each filter block is five words; two of them start the channel.
        const words filter{0, 0, ONE, 0, 0};
        // 5 + 5 + 2 + 26 + 5 = 43 words, so one channel gives 5 + 43 = 48.
        const words channel = cat({filter, filter, {tenMs, HALF}, rep(26, ONE), deesser_tail(at48k)});
        // Sized by the inputs; one read address, no second group.
        const words sisd = cat({{1, READ, WRITE, METER, 26}, channel});
        ASSERT_EQ(sisd.size(), 48u);
        EXPECT_EQ(block(ModuleClassIdx::DeEsserSISD, 1, 1, rate), sisd) << rate;
        // Three inputs with one output give three channels, so the de-esser's count follows its
        // inputs.
        EXPECT_EQ(block(ModuleClassIdx::DeEsserSISD, 3, 1, rate),
                  cat({{3, READ, WRITE, METER, 26}, channel, channel, channel}));
        // The pair form of the filter block: ten words with the lane-doubled ONE in the middle.
        const words filterPair{0, 0, 0, 0, ONE, ONE, 0, 0, 0, 0};
        // 10 + 10 + 4 + 52 + 10 = 86 words per pair; with the 5-word header that is 91.
        const words pair =
            cat({filterPair, filterPair, lanes({tenMs, HALF}), rep(52, ONE), lanes(deesser_tail(at48k))});
        const words simd = cat({{1, READ, WRITE, METER, 26}, pair});
        ASSERT_EQ(simd.size(), 91u);
        EXPECT_EQ(block(ModuleClassIdx::DeEsserSIMD, 2, 2, rate), simd) << rate;
        // Four inputs, two outputs: two pairs, again counted by the inputs.
        EXPECT_EQ(block(ModuleClassIdx::DeEsserSIMD, 4, 2, rate), cat({{2, READ, WRITE, METER, 26}, pair, pair}));
    }
}

// ---- Empty modules -------------------------------------------------------------

TEST_F(DynamicsBlocks, NoChannelsLeaveTheHeaderAlone) {
    // One module per row with zero channels on the side that sizes it, and the header its writer
    // should still produce.
    struct row {
        ModuleClassIdx idx;
        std::uint32_t in, out;
        words header;
    };
    // The count word is 0 and no runs follow; both read words are READ because the second group
    // starts zero words on.
    const std::vector<row> rows{
        {ModuleClassIdx::AGCSISD, 1, 0, {0, READ, READ, WRITE, METER, 34}},
        {ModuleClassIdx::AGCSIMD, 2, 0, {0, READ, READ, WRITE, METER, 34, 34}},
        {ModuleClassIdx::ExpanderSISD, 1, 0, {0, READ, READ, WRITE, METER, 42}},
        {ModuleClassIdx::ExpanderSIMD, 2, 0, {0, READ, READ, WRITE, METER, 42, 42}},
        {ModuleClassIdx::NoiseGateSISD, 1, 0, {0, READ, READ, WRITE, METER}},
        {ModuleClassIdx::NoiseGateSIMD, 2, 0, {0, READ, READ, WRITE, METER}},
        {ModuleClassIdx::DuckerSISD, 2, 0, {0, READ, READ, WRITE, METER}},
        {ModuleClassIdx::DuckerSIMD, 2, 0, {0, READ, READ, WRITE, METER}},
        {ModuleClassIdx::RmsCompSISD, 2, 0, {0, READ, READ, WRITE, METER, 32, 33}},
        {ModuleClassIdx::RmsCompSIMD, 2, 0, {0, READ, READ, WRITE, METER, 32, 33, 33}},
        {ModuleClassIdx::DeEsserSISD, 0, 1, {0, READ, WRITE, METER, 26}},
        {ModuleClassIdx::DeEsserSIMD, 0, 2, {0, READ, WRITE, METER, 26}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<std::uint32_t>(r.idx));
        // block() still gives one address per side, so the header's addresses are present even
        // with zero channels.
        EXPECT_EQ(block(r.idx, r.in, r.out, 48000), r.header);
        // The parameter-memory weight must equal the bare header length, here between 4 and 7
        // words.
        EXPECT_EQ(make(r.idx, r.in, r.out)->weightV[tc::WGHT_PARAM_MEM], r.header.size());
    }
}

// ---- Spot offsets and weights ----------------------------------------------------

TEST_F(DynamicsBlocks, QuotedOffsets) {
    // ctrl is the control index; channel goes into whichever index argument the class addresses
    // channels by; offset is the expected word.
    struct row {
        ModuleClassIdx idx;
        std::uint32_t in, out, ctrl, channel, offset;
    };
    const std::vector<row> rows{
        {ModuleClassIdx::AGCSISD, 3, 3, 7, 2, 134},       {ModuleClassIdx::AGCSISD, 3, 3, 8, 2, 135},
        {ModuleClassIdx::AGCSIMD, 2, 2, 0, 0, 7},         {ModuleClassIdx::AGCSIMD, 2, 2, 0, 1, 8},
        {ModuleClassIdx::AGCSIMD, 2, 2, 4, 1, 49},        {ModuleClassIdx::AGCSIMD, 2, 2, 11, 0, 95},
        {ModuleClassIdx::AGCSIMD, 2, 2, 11, 1, 96},       {ModuleClassIdx::AGCSIMD, 4, 4, 7, 3, 178},
        {ModuleClassIdx::ExpanderSISD, 2, 2, 3, 1, 99},   {ModuleClassIdx::ExpanderSISD, 2, 2, 7, 1, 103},
        {ModuleClassIdx::ExpanderSIMD, 2, 2, 0, 1, 8},    {ModuleClassIdx::ExpanderSIMD, 2, 2, 2, 1, 53},
        {ModuleClassIdx::ExpanderSIMD, 2, 2, 8, 0, 105},  {ModuleClassIdx::ExpanderSIMD, 2, 2, 8, 1, 106},
        {ModuleClassIdx::ExpanderSIMD, 4, 4, 3, 3, 196},  {ModuleClassIdx::NoiseGateSISD, 4, 4, 3, 3, 32},
        {ModuleClassIdx::NoiseGateSISD, 4, 4, 7, 3, 36},  {ModuleClassIdx::NoiseGateSIMD, 2, 2, 3, 0, 11},
        {ModuleClassIdx::NoiseGateSIMD, 2, 2, 3, 1, 12},  {ModuleClassIdx::NoiseGateSIMD, 2, 2, 8, 1, 22},
        {ModuleClassIdx::NoiseGateSIMD, 4, 4, 3, 3, 30},  {ModuleClassIdx::DuckerSISD, 6, 3, 7, 2, 28},
        {ModuleClassIdx::DuckerSISD, 6, 3, 1, 0, 6},      {ModuleClassIdx::DuckerSIMD, 4, 2, 8, 0, 21},
        {ModuleClassIdx::DuckerSIMD, 8, 4, 7, 3, 38},     {ModuleClassIdx::DuckerSIMD, 8, 4, 8, 3, 40},
        {ModuleClassIdx::RmsCompSISD, 6, 3, 6, 2, 123},   {ModuleClassIdx::RmsCompSISD, 6, 3, 5, 1, 51},
        {ModuleClassIdx::RmsCompSIMD, 4, 2, 0, 1, 9},     {ModuleClassIdx::RmsCompSIMD, 4, 2, 5, 1, 51},
        {ModuleClassIdx::RmsCompSIMD, 4, 2, 6, 1, 85},    {ModuleClassIdx::RmsCompSIMD, 4, 2, 7, 0, 86},
        {ModuleClassIdx::RmsCompSIMD, 8, 4, 5, 3, 131},   {ModuleClassIdx::RmsCompSIMD, 8, 4, 7, 3, 167},
        {ModuleClassIdx::DeEsserSISD, 3, 1, 9, 2, 133},   {ModuleClassIdx::DeEsserSISD, 3, 1, 4, 1, 60},
        {ModuleClassIdx::DeEsserSIMD, 2, 2, 0, 1, 6},     {ModuleClassIdx::DeEsserSIMD, 2, 2, 1, 0, 15},
        {ModuleClassIdx::DeEsserSIMD, 2, 2, 1, 1, 16},    {ModuleClassIdx::DeEsserSIMD, 2, 2, 4, 1, 55},
        {ModuleClassIdx::DeEsserSIMD, 2, 2, 8, 1, 88},    {ModuleClassIdx::DeEsserSIMD, 2, 2, 9, 1, 90},
        {ModuleClassIdx::DeEsserSIMD, 4, 2, 4, 3, 141},   {ModuleClassIdx::DeEsserSIMD, 4, 2, 9, 3, 176},
    };
    for (const auto& r : rows) {
        auto m = make(r.idx, r.in, r.out);
        // De-esser controls have relation 1 and are addressed by the first index; all other
        // classes here use relation 2 and the second index.
        const bool perInput = m->controlV[0].ctrl_relation == 1;
        // Worked example: AGCSISD 3/3, control 7, channel 2 gives header 6 + run 44 * 2 + 40 =
        // 134; AGCSIMD 2/2, control 4, lane 1 reads the split table at 7 + 42 = 49.
        const auto offset = m->calc_param_offset(m->controlV[r.ctrl], perInput ? r.channel : 0,
                                                 perInput ? 0 : r.channel);
        EXPECT_EQ(offset, r.offset) << m->modClassName << " " << m->controlV[r.ctrl].ctrl_name << " ch "
                                    << r.channel;
    }
}

TEST_F(DynamicsBlocks, QuotedWeights) {
    // Expected weights per configuration; consecutive selects whether the inputs need copying,
    // which adds cycles and program words.
    struct row {
        ModuleClassIdx idx;
        std::uint32_t in, out, rate;
        bool consecutive;
        std::uint32_t cycles, progMem, paramMem, modulo, meter;
    };
    const std::vector<row> rows{
        {ModuleClassIdx::AGCSISD, 1, 1, 48000, true, 59, 48, 50, 8, 1},
        {ModuleClassIdx::AGCSISD, 2, 1, 48000, false, 63, 52, 50, 8, 1},
        {ModuleClassIdx::ExpanderSISD, 1, 1, 48000, true, 56, 47, 55, 4, 1},
        {ModuleClassIdx::ExpanderSIMD, 4, 4, 48000, false, 128, 67, 207, 8, 4},
        {ModuleClassIdx::NoiseGateSISD, 1, 1, 48000, true, 41, 30, 13, 4, 1},
        {ModuleClassIdx::DuckerSISD, 2, 1, 48000, true, 41, 30, 13, 4, 1},
        {ModuleClassIdx::DuckerSISD, 2, 1, 48000, false, 45, 34, 13, 4, 1},
        {ModuleClassIdx::DuckerSISD, 0, 0, 48000, true, 18, 30, 5, 0, 0},
        {ModuleClassIdx::DuckerSIMD, 8, 4, 48000, true, 74, 36, 41, 8, 4},
        {ModuleClassIdx::DuckerSIMD, 8, 4, 48000, false, 90, 52, 41, 8, 4},
        {ModuleClassIdx::RmsCompSISD, 2, 1, 48000, true, 54, 40, 46, 38, 1},
        {ModuleClassIdx::RmsCompSISD, 2, 1, 96000, false, 58, 44, 46, 70, 1},
        {ModuleClassIdx::RmsCompSISD, 0, 0, 48000, true, 23, 40, 7, 0, 0},
        {ModuleClassIdx::RmsCompSIMD, 8, 4, 48000, true, 111, 52, 168, 76, 4},
        {ModuleClassIdx::RmsCompSIMD, 8, 4, 96000, true, 111, 52, 168, 140, 4},
        {ModuleClassIdx::DeEsserSISD, 1, 1, 48000, true, 70, 49, 48, 24, 1},
        {ModuleClassIdx::DeEsserSISD, 1, 1, 48000, false, 72, 51, 48, 24, 1},
        {ModuleClassIdx::DeEsserSISD, 0, 1, 48000, true, 21, 49, 5, 0, 0},
        {ModuleClassIdx::DeEsserSIMD, 2, 2, 48000, true, 85, 60, 91, 24, 2},
        {ModuleClassIdx::DeEsserSIMD, 4, 2, 48000, true, 142, 60, 177, 48, 4},
    };
    for (const auto& r : rows) {
        tt::consistency_case c;
        c.inputs = r.in;
        c.outputs = r.out;
        c.inpConsecutive = r.consecutive;
        // The module is prepared at the row's rate, so rows at 96000 give rate-dependent modulo
        // memory.
        auto m = tt::prepared_module(r.idx, c, r.rate);
        SCOPED_TRACE(m->modClassName + " " + std::to_string(r.in) + "/" + std::to_string(r.out));
        // E.g. ExpanderSIMD 4/4 copied: 48 * 2 pairs + 24 + 2 * 4 inputs = 128 cycles and 59 + 8 =
        // 67 program words.
        EXPECT_EQ(m->weightV[tc::WGHT_CYCLES], r.cycles);
        EXPECT_EQ(m->weightV[tc::WGHT_PROG_MEM], r.progMem);
        EXPECT_EQ(m->weightV[tc::WGHT_PARAM_MEM], r.paramMem);
        // E.g. RmsCompSISD 2/1 at 96000: (32 * 2 + 6) * 1 channel = 70 words, against 38 at 48000.
        EXPECT_EQ(m->weightV[tc::WGHT_MODULO_MEM], r.modulo);
        EXPECT_EQ(m->weightV[tc::WGHT_METER_MEM], r.meter);
    }
}

}  // namespace
