// Ducker modules: the kind description (fields with their defaults, header
// recipes, program templates, weight factors) and class registration.
#include "tavrinocompiler/modules/ducker.h"

#include <tavrinocompilerinterface/dsp_overlay.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace overlay = lumeko::devices::tavrinocompilerinterface::dsp_overlay;

// SISD program words, returned as a vector by dyn_template when the module's program is built. The
// trailing zero ends the list.
constexpr std::uint64_t SISD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0xd0200000017,
    0x2984f4800000, 0x298760130199, 0x59be02882110, 0x29856a130112, 0x59be00881001, 0x29a36008a001,
    0x70450102a340, 0x700481021360, 0x704182800000, 0x597e04130152, 0x5b3f81930282, 0x707f05882112,
    0x12400029b60, 0x1020002ab60, 0x51bf04881181, 0x13e000a5110, 0x13e0000111b, 0x59be80930019,
    0x557f05082571, 0x59be010e2a5a, 0x55bf8502a220, 0x100000a1090, 0x53bf80000000, 0x0,
};

// SIMD program words, used in the same way as the SISD list.
constexpr std::uint64_t SIMD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x140200200000,
    0x0, 0xd0200000019, 0x2904e4800000, 0x290760130199, 0x593e02882110, 0x29056a130112,
    0x593e00881001, 0x29236008a001, 0x70450102a340, 0x700481021360, 0x704182800000, 0x593e04130152,
    0x5b3f81930282, 0x707f05882112, 0x12400029b60, 0x1020002ab60, 0x28c424881181, 0x13e000a5110,
    0x13e0000111b, 0x753e8182a220, 0x100000e1113, 0x593ea9930019, 0x2904ad082571, 0x593e010e2a5a,
    0x553f8502a220, 0x100000a1090, 0x533f80000000, 0x142200200000, 0x0, 0x0,
};

// Times are the same at both rates: 0.2 ms for the detector (1 - e^(-1/9.6)
// at 48 kHz, 1 - e^(-1/19.2) otherwise), 50 ms hold in samples, 10 ms attack
// (1 - e^(-1/480), 1 - e^(-1/960)), 100 ms release (1 - e^(-1/4800),
// 1 - e^(-1/9600)).
constexpr dyn_word RMS{0x3dca9923, 0x3d4fdf7c};
// Worked from the comment above: 0x960 is 2400 samples and 0x12c0 is 4800, both 50 ms at their
// rates.
constexpr dyn_word HOLD{0x960, 0x12c0};
constexpr dyn_word ATTACK{0x3b086426, 0x3a887656};
constexpr dyn_word RELEASE{0x395a6e3a, 0x38da7124};

// Field order sets both the control ids and the word order within each channel. LINK has no SISD
// name, so SISD has 8 controls and 8 words per channel, while SIMD has 9 of each. The ids shift as
// a result: Bypass is control 7 in SISD and 8 in SIMD.
constexpr dyn_field FIELDS[] = {
    {"RMS", "RMS", 1, dyn_lanes::interleaved, RMS},
    {"Hold", "Hold", 1, dyn_lanes::interleaved, HOLD},
    {"Depth", "Depth", 1, dyn_lanes::interleaved, dyn_same(0x3c23d70a)},  // 0.01
    {"Attack", "Attack", 1, dyn_lanes::interleaved, ATTACK},
    {"Threshold", "Threshold", 1, dyn_lanes::interleaved, dyn_same(0x3a82c542)},  // 0.0009977
    {"Release", "Release", 1, dyn_lanes::interleaved, RELEASE},
    {"Gain", "Gain", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_ONE)},
    {nullptr, "LINK", 1, dyn_lanes::interleaved, dyn_same(0)},
    {"Bypass", "Bypass", 1, dyn_lanes::interleaved, dyn_same(0)},
};
// The build fails if dyn_fields_valid rejects this table.
static_assert(dyn_fields_valid(FIELDS));

// The side-chain header takes no extra constant words here, unlike the expander's.
constexpr auto HEADER = dyn_side_chain_header();

}  // namespace

// per_output makes the outputs count the channels for every weight, offset and block size. Errors
// go to the compiler log.
constinit const dyn_kind DUCKER_DYNAMICS{
    FIELDS,
    overlay::per_output,
    overlay::output_meter,
    error_sink::log,
    {SISD_TEMPLATE, HEADER, 23, 18, 0, 4, false, "(): ", "(): MODCLASS_DUCKER_SISD, Module Idx "},
    {SIMD_TEMPLATE, HEADER, 25, 24, 0, 2, false, "(): ", "(): MODCLASS_DUCKER_SIMD, Module Idx "},
};

DuckerSISDModule::~DuckerSISDModule() = default;
DuckerSIMDModule::~DuckerSIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<DuckerSISDModule, DuckerSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
