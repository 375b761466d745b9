// De-esser modules: the kind description (fields with their defaults, header
// recipes, program templates, weight factors) and class registration.
#include "tavrinocompiler/modules/deesser.h"

#include <tavrinocompilerinterface/dsp_overlay.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace overlay = lumeko::devices::tavrinocompilerinterface::dsp_overlay;

constexpr std::uint64_t SISD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000, 0x59be05800000, 0x70bf9002abb0,
    0xd0200000029, 0x51bf02881a7f, 0xc0002000008, 0x2981620a1860, 0x29816258cd06, 0x29816a58c800,
    0x29a162d8c810, 0x29816258c800, 0x13e0059c800, 0x13e0008298c, 0x5b3f84800000, 0x5b3f06130099,
    0x59be0208200c, 0x13e00130004, 0x13e0008100c, 0x5b3f800c1800, 0x13e0000118b, 0x13e00029310,
    0x59be0206133b, 0x13e00062336, 0x703f9106121b, 0x13e00062216, 0x703f10822880, 0x48be060bd108,
    0x13e000821a1, 0x487e04130a14, 0x13e00082447, 0x43f000824a4, 0x13e00130114, 0x13e0008248c,
    0x687e1a130114, 0x687ff608111c, 0x59be0208a004, 0x5944020a1170, 0x59be0008211c, 0x13e00130114,
    0x13e0008111c, 0x39a2b0930019, 0x59be0188110d, 0x13e0002a330, 0x100000a1150, 0x53bf80800000,
    0x0,
};

constexpr std::uint64_t SIMD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000, 0x597e05800000, 0x59be2d800000,
    0x140200200000, 0x0, 0x70bf9002abb0, 0xd020000002f, 0x513f02881a7f, 0xc0002000008,
    0x2901620a1860, 0x29016258cd06, 0x29016a58c800, 0x292162d8c810, 0x29016258c800, 0x13e0059c800,
    0x13e0008298c, 0x5b3f84800000, 0x5b3f06130099, 0x593e0208200c, 0x13e00130004, 0x13e0008100c,
    0x5b3f800c1800, 0x13e0000118b, 0x13e00029310, 0x593e0206133b, 0x13e00062336, 0x703f9106121b,
    0x13e00062216, 0x703f10822880, 0x48be060bd108, 0x753f910821a1, 0x487e04130a14, 0x753f10882447,
    0x43f000824a4, 0x13e00130114, 0x142200200000, 0x0, 0x48be2e000000, 0x487e2c000000,
    0x140200200000, 0x0, 0x43f0008248c, 0x687e32130114, 0x687fe608111c, 0x593e0208a004,
    0x5944020a1170, 0x593e0008211c, 0x13e00130114, 0x13e0008111c, 0x3922a0930019, 0x593e0188110d,
    0x13e0002a330, 0x100000a1150, 0x533f80800000, 0x142200200000, 0x0, 0x0,
};

constexpr std::uint32_t LUT_LENGTH = 26;
constexpr std::uint32_t FILTER_WORDS = 5;

// A filter set starts as a pass-through biquad section: 0, 0, 1.0, 0, 0.
constexpr dyn_word FILTER_SET[FILTER_WORDS] = {
    dyn_same(0), dyn_same(0), dyn_same(DYN_FLOAT_ONE), dyn_same(0), dyn_same(0),
};

// Times are the same at both rates: 10 ms for the detector and the attack
// (1 - e^(-1/480) at 48 kHz, 1 - e^(-1/960) otherwise), 250 ms release
// (1 - e^(-1/12000), 1 - e^(-1/24000)).
constexpr dyn_word TEN_MS{0x3b086426, 0x3a887656};
constexpr dyn_word RELEASE{0x38aec161, 0x382ec250};

// Filter sets interleave their coefficients per lane; the table is split.
constexpr dyn_field FIELDS[] = {
    {"Notch_parameters", "Notch_parameters", FILTER_WORDS, dyn_lanes::interleaved, {}, FILTER_SET},
    {"Bandpass_parameters", "Bandpass_parameters", FILTER_WORDS, dyn_lanes::interleaved, {}, FILTER_SET},
    {"RMS_Constant", "RMS_Constant", 1, dyn_lanes::interleaved, TEN_MS},
    {"A_Factor", "A_Factor", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_HALF)},
    {"Look-up_Table", "Look-up_Table", LUT_LENGTH, dyn_lanes::split, dyn_same(DYN_FLOAT_ONE)},
    {"THR2", "THR2", 1, dyn_lanes::interleaved, dyn_same(0x3b82248a)},  // 0.003971641
    {"Attack", "Attack", 1, dyn_lanes::interleaved, TEN_MS},
    {"Release", "Release", 1, dyn_lanes::interleaved, RELEASE},
    {"Gain_Reduction", "Gain_Reduction", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_ONE)},
    {"Bypass", "Bypass", 1, dyn_lanes::interleaved, dyn_same(0)},
};
static_assert(dyn_fields_valid(FIELDS));

// One input group, so no second read address; one table length for both lanes.
constexpr dyn_header_word HEADER[] = {
    {dyn_head::count}, {dyn_head::read},
    {dyn_head::write}, {dyn_head::meter},
    {dyn_head::constant, dyn_same(LUT_LENGTH)},
};

}  // namespace

// Sized by the input count; ModuloMem counts pairs in the SIMD class.
constinit const dyn_kind DEESSER_DYNAMICS{
    FIELDS,
    overlay::per_input,
    overlay::input_meter,
    error_sink::log,
    {SISD_TEMPLATE, HEADER, 49, 21, 0, 24, false, "(): ", "(): MODCLASS_DEESSER_SISD, Module Idx "},
    {SIMD_TEMPLATE, HEADER, 57, 28, 0, 24, true, "(): ", "(): MODCLASS_DEESSER_SIMD, Module Idx "},
};

DeEsserSISDModule::~DeEsserSISDModule() = default;
DeEsserSIMDModule::~DeEsserSIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<DeEsserSISDModule, DeEsserSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
