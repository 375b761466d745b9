// AGC modules: the kind description (fields with their defaults, header
// recipes, program templates, weight factors) and class registration.
#include "tavrinocompiler/modules/agc.h"

#include <tavrinocompilerinterface/dsp_overlay.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace overlay = lumeko::devices::tavrinocompilerinterface::dsp_overlay;

// The SISD program, handed to AGC_DYNAMICS as the first member of its SISD entry; each element is
// one program word.
constexpr std::uint64_t SISD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x59be05881a7f,
    0x49fe1002abb0, 0xd0200000027, 0x2984f0800000, 0x299b60130111, 0x59be06082110, 0x13e00130112,
    0x13e00081001, 0x5b3f8013010c, 0x13e000c1510, 0x13e00029250, 0x597e0206135b, 0x59be04062356,
    0x703f9086122b, 0x13e00062226, 0x703f11022550, 0x487e048bd115, 0x13e000821a1, 0x48be06593843,
    0x13e00082438, 0x13e00130114, 0x583e0108299c, 0x687e29130119, 0x687fe208111c, 0x59be0188a014,
    0x700381000000, 0x29876008a00d, 0x70450102a300, 0x704580821360, 0x594001000000, 0x29ab61930112,
    0x13e00130242, 0x707f00082112, 0x1020002a060, 0x12400029060, 0x51bf04881141, 0x13e000a5110,
    0x13e00001110, 0x59be01130019, 0x39a2b082a220, 0x100000a1090, 0x53bf80000000, 0x0,
};

// The SIMD program, used by the second entry of AGC_DYNAMICS; it is not derived from the SISD
// words, so a change to one program does not carry over to the other.
constexpr std::uint64_t SIMD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x140200200000,
    0x0, 0x593e05881a7f, 0x48fe1002abb0, 0xd0200000030, 0x2904e0800000, 0x291b60130111,
    0x593e06082110, 0x13e00130112, 0x13e00081001, 0x5b3f8013010c, 0x13e000c1510, 0x13e00029250,
    0x597e0206135b, 0x593e04062356, 0x703f9086122b, 0x13e00062226, 0x703f11022550, 0x487e048bd115,
    0x753f908821a1, 0x48be06593843, 0x753f11082438, 0x43f00130114, 0x142200200000, 0x0,
    0x487e2c800000, 0x48be2e000000, 0x140200200000, 0x0, 0x583e0108299c, 0x687e61130119,
    0x687fb208111c, 0x593e0188a014, 0x700381000000, 0x29076008a00d, 0x70450102a300, 0x704580821360,
    0x594001000000, 0x292b61930112, 0x13e00130242, 0x707f00082112, 0x1020002a060, 0x12400029060,
    0x290424881141, 0x13e000a5110, 0x13e00001110, 0x753e8182a220, 0x100000e1113, 0x753f81930019,
    0x593e01000000, 0x3926a082a220, 0x100000a1090, 0x533f80000000, 0x142200200000, 0x0,
    0x0,
};

// Serves both as the word count of the "Look-up Table" field and as the table length written into
// each header, so changing it resizes the table and its header word together.
constexpr std::uint32_t LUT_LENGTH = 34;

// Time constants are the same at both rates: 1 ms for the detector
// (1 - e^(-1/48) at 48 kHz, 1 - e^(-1/96) otherwise), 0.3 s for attack and
// release (1 - e^(-1/14400), 1 - e^(-1/28800)), 50 ms hold in samples.
constexpr dyn_word RMS{0x3ca8e6b3, 0x3c29c7e6};
// One word shared by Attack increase, Attack decrease and Release, so all three get the same time
// constant; a field needs its own dyn_word to differ.
constexpr dyn_word SLOPE{0x3891a168, 0x3811a20e};
// At 48 kHz 0x960 is 2400 samples, and 2400 / 48000 = 0.05 s; at 96 kHz 0x12c0 is 4800 samples,
// and 4800 / 96000 is again 50 ms.
constexpr dyn_word HOLD{0x960, 0x12c0};

// Each row gives two names, a word count, a lane layout and a per-rate default; every field is one
// interleaved word except "Look-up Table", which takes LUT_LENGTH words with split lanes, each
// defaulting to DYN_FLOAT_ONE.
constexpr dyn_field FIELDS[] = {
    {"RMS", "RMS", 1, dyn_lanes::interleaved, RMS},
    {"THR2", "THR2", 1, dyn_lanes::interleaved, dyn_same(0x35a891e1)},  // 10^(-5.6) / 2
    {"Look-up Table Offset", "Look-up Table Offset", 1, dyn_lanes::interleaved, dyn_same(0x4c800000)},  // 2^26
    {"A_Factor", "A_Factor", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_HALF)},
    {"Look-up Table", "Look-up Table", LUT_LENGTH, dyn_lanes::split, dyn_same(DYN_FLOAT_ONE)},
    {"Attack increase", "Attack increase", 1, dyn_lanes::interleaved, SLOPE},
    {"Attack decrease", "Attack decrease", 1, dyn_lanes::interleaved, SLOPE},
    {"Hold", "Hold", 1, dyn_lanes::interleaved, HOLD},
    {"Release", "Release", 1, dyn_lanes::interleaved, SLOPE},
    {nullptr, "Link", 1, dyn_lanes::interleaved, dyn_same(0)},
    {"Bypass", "Bypass", 1, dyn_lanes::interleaved, dyn_same(0)},
    {"Gain Redution", "Gain Reduction", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_ONE)},
};
// A table that fails dyn_fields_valid stops the build instead of producing a bad kind at run time.
static_assert(dyn_fields_valid(FIELDS));

// The SISD header carries a single LUT_LENGTH word for its one lane.
constexpr auto SISD_HEADER = dyn_side_chain_header(std::array{dyn_same(LUT_LENGTH)});
// One table length per lane.
constexpr auto SIMD_HEADER = dyn_side_chain_header(std::array{dyn_same(LUT_LENGTH), dyn_same(LUT_LENGTH)});

}  // namespace

// constinit makes this object be initialized before any dynamic initialization, so code run during
// static initialization, such as the registration below, never finds it unset.
constinit const dyn_kind AGC_DYNAMICS{
    FIELDS,
    overlay::per_output,
    overlay::output_meter,
    error_sink::log,
    {SISD_TEMPLATE, SISD_HEADER, 40, 19, 0, 8, false, "(): ", "(): MODCLASS_AGC_SISD, Module Idx "},
    {SIMD_TEMPLATE, SIMD_HEADER, 50, 25, 0, 4, false, "(): ", ": MODCLASS_AGC_SIMD, Module Idx "},
};

AGCSISDModule::~AGCSISDModule() = default;
AGCSIMDModule::~AGCSIMDModule() = default;

namespace {
// Registration runs during static initialization of this file; the bool only holds the call's
// result and is never read, hence [[maybe_unused]].
[[maybe_unused]] const bool registered = register_module_classes<AGCSISDModule, AGCSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
