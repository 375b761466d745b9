// Expander modules: the kind description (fields with their defaults, header
// recipes, program templates, weight factors) and class registration.
#include "tavrinocompiler/modules/expander.h"

#include <tavrinocompilerinterface/dsp_overlay.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace overlay = lumeko::devices::tavrinocompilerinterface::dsp_overlay;

// SISD program words; the trailing zero ends the list.
constexpr std::uint64_t SISD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x59be05881a7f,
    0x49fe1002abb0, 0xd0200000026, 0x2984f0800000, 0x5b3f00130111, 0x13e00082110, 0x13e00130112,
    0x13e00081001, 0x5b3f800c1900, 0x707f8680119b, 0x102000a1d60, 0x13e00029210, 0x597e0206131b,
    0x59be04062316, 0x703f9086122b, 0x13e00062226, 0x703f11022990, 0x487e048bd109, 0x13e000821a1,
    0x48be06593843, 0x13e00082438, 0x43f00130114, 0x13e0008299c, 0x59be01930119, 0x687e1908111c,
    0x58fe0213011d, 0x59be0188a003, 0x7025810a1170, 0x707f06882114, 0x1020002ad60, 0x12400029d60,
    0x13e00130112, 0x51bf04881141, 0x13e000a5110, 0x13e0000111d, 0x13e00130019, 0x557f06882371,
    0x59be010e2d3d, 0x39a2b682a220, 0x100000a1090, 0x53bf80000000, 0x0,
};

// SIMD program words, used in the same way as the SISD list.
constexpr std::uint64_t SIMD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x140200200000,
    0x0, 0x593e05881a7f, 0x49fe1002abb0, 0xd020000002e, 0x2904e0800000, 0x5b3f00130111,
    0x13e00082110, 0x13e00130112, 0x13e00081001, 0x5b3f800c1900, 0x707f8680119b, 0x102000a1d60,
    0x13e00029210, 0x597e0206131b, 0x593e04062316, 0x703f9086122b, 0x13e00062226, 0x703f11022990,
    0x487e048bd109, 0x753f908821a1, 0x48be06593843, 0x753f11082438, 0x43f00130114, 0x142200200000,
    0x0, 0x487e2c800000, 0x48be2e000000, 0x140200200000, 0x0, 0x583e0108299c,
    0x593e01930119, 0x687e4108111c, 0x687fd213011d, 0x593e0188a003, 0x7025810a1170, 0x707f06882114,
    0x1020002ad60, 0x12400029d60, 0x13e00130112, 0x290424881141, 0x13e000a5110, 0x13e0000111d,
    0x753e8182a220, 0x100000e1113, 0x753f81930019, 0x557f06882171, 0x593e010e2d1d, 0x3926a682a220,
    0x100000a1090, 0x533f80000000, 0x142200200000, 0x0, 0x0,
};

// Serves as both the table's field length and its header constant, so the two always agree.
constexpr std::uint32_t LUT_LENGTH = 42;

// Time constants are the same at both rates: 0.1 ms for the detector
// (1 - e^(-1/4.8) at 48 kHz, 1 - e^(-1/9.6) otherwise), 5 ms attack
// (1 - e^(-1/240), 1 - e^(-1/480)), 250 ms release (1 - e^(-1/12000),
// 1 - e^(-1/24000)).
constexpr dyn_word RMS{0x3e4093c2, 0x3dca9923};
constexpr dyn_word ATTACK{0x3b883fd1, 0x3b086426};
constexpr dyn_word RELEASE{0x38aec161, 0x382ec250};

// Look-up Table is split, so in SIMD lane 0's 42 words precede lane 1's. Link has no SISD name.
// Counting lengths gives 49 words per SISD channel and 50 per SIMD channel, so a SIMD run is 100
// words. Names are used exactly as written, and they differ between the variants.
constexpr dyn_field FIELDS[] = {
    {"RMS", "RMS", 1, dyn_lanes::interleaved, RMS},
    {"A_Factor", "A_Factor", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_HALF)},
    {"Look-up Table", "Look-up Table", LUT_LENGTH, dyn_lanes::split, dyn_same(DYN_FLOAT_ONE)},
    {"THR2", "THR2", 1, dyn_lanes::interleaved, dyn_same(0x318876ed)},  // 10^(-8.1) / 2
    {"Attack", "Attack increase", 1, dyn_lanes::interleaved, ATTACK},
    {"Release", "Release", 1, dyn_lanes::interleaved, RELEASE},
    {nullptr, "Link", 1, dyn_lanes::interleaved, dyn_same(0)},
    {"Bypass", "Bypass", 1, dyn_lanes::interleaved, dyn_same(0)},
    {"Gain Redution", "Gain Reduction", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_ONE)},
};
static_assert(dyn_fields_valid(FIELDS));

// dyn_side_chain_header receives one extra constant word here.
constexpr auto SISD_HEADER = dyn_side_chain_header(std::array{dyn_same(LUT_LENGTH)});
// One table length per lane.
constexpr auto SIMD_HEADER = dyn_side_chain_header(std::array{dyn_same(LUT_LENGTH), dyn_same(LUT_LENGTH)});

}  // namespace

// Expander failures go to standard output, not to the compiler log.
constinit const dyn_kind EXPANDER_DYNAMICS{
    FIELDS,
    overlay::per_output,
    overlay::output_meter,
    error_sink::stdout_line,
    {SISD_TEMPLATE, SISD_HEADER, 38, 18, 0, 4, false, ": ", ": MODCLASS_EXPANDER_SISD, Module Idx "},
    {SIMD_TEMPLATE, SIMD_HEADER, 48, 24, 0, 2, false, ": ", ": MODCLASS_EXPANDER_SIMD, Module Idx "},
};

// The destructors are defined out of line here.
ExpanderSISDModule::~ExpanderSISDModule() = default;
ExpanderSIMDModule::~ExpanderSIMDModule() = default;

namespace {
// The bool exists only so that both classes register during static initialisation.
[[maybe_unused]] const bool registered = register_module_classes<ExpanderSISDModule, ExpanderSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
