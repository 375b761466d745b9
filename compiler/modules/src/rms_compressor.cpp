// RMS compressor modules: the kind description (fields with their defaults,
// header recipes, program templates, weight factors) and class registration.
#include "tavrinocompiler/modules/rms_compressor.h"

#include <tavrinocompilerinterface/dsp_overlay.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace overlay = lumeko::devices::tavrinocompilerinterface::dsp_overlay;

// Program for the SISD entry of RMS_COMPRESSOR_DYNAMICS, which pairs it with SISD_HEADER.
constexpr std::uint64_t SISD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x59be14000000,
    0x59be05881a7f, 0x49fe1002abb0, 0xd020000001e, 0x57bf048a1260, 0x298762130199, 0x29936802a440,
    0x708481021460, 0x59be04882110, 0x70a481021430, 0x13e00130112, 0x29a762081001, 0x5b3f80130003,
    0x13e000c1100, 0x13e00029210, 0x597e0206131b, 0x59be04062336, 0x703f9086122b, 0x13e00062226,
    0x703f11022110, 0x487e048bd001, 0x13e000820a0, 0x48be06591803, 0x13e00082418, 0x13e00130104,
    0x28043188299c, 0x5a3f02130119, 0x29a56188111c, 0x13e00130014, 0x557f06882571, 0x13e000e2d5d,
    0x55bf8682a220, 0x100000a1040, 0x53bf80000000, 0x0,
};

// Program for the SIMD entry of RMS_COMPRESSOR_DYNAMICS, which pairs it with SIMD_HEADER.
constexpr std::uint64_t SIMD_TEMPLATE[] = {
    0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000, 0x59be0d000000, 0x59be14000000,
    0x140200200000, 0x0, 0x593e05881a7f, 0x48fe1002abb0, 0xd0200000026, 0x573f048a1260,
    0x290762130199, 0x29136802a440, 0x708481021460, 0x593e04882110, 0x70a481021430, 0x13e00130112,
    0x292762081001, 0x5b3f80130003, 0x13e000c1100, 0x13e00029210, 0x597e0206131b, 0x593e04062336,
    0x703f9086122b, 0x13e00062226, 0x703f11022110, 0x487e048bd001, 0x753f908820a0, 0x48be06591803,
    0x753f11082418, 0x43f00130104, 0x142200200000, 0x0, 0x487e2c800000, 0x48be2e000000,
    0x140200200000, 0x0, 0x28042188299c, 0x5a3f02130119, 0x29256188111c, 0x753e8182a220,
    0x100000e1113, 0x593e01130014, 0x557f06882571, 0x13e000e2d5d, 0x553f8682a220, 0x100000a1040,
    0x533f80000000, 0x142200200000, 0x0, 0x0,
};

// Serves both as the Look-up Table field's word count and as the table length written into the
// header, so the two stay equal.
constexpr std::uint32_t LUT_LENGTH = 33;

// Times are the same at both rates: hold 16 samples at 48 kHz (32 otherwise),
// 250 ms release (1 - e^(-1/12000), 1 - e^(-1/24000)), 5 ms attack
// (1 - e^(-1/240), 1 - e^(-1/480)).
constexpr dyn_word HOLD{0x10, 0x20};
// Each pair is ordered {48 kHz word, other-rate word}, as HOLD's 0x10 = 16 and 0x20 = 32 samples
// show against the comment above.
constexpr dyn_word RELEASE{0x38aec161, 0x382ec250};
constexpr dyn_word ATTACK{0x3b883fd1, 0x3b086426};
// The header's sample count: the same duration at both rates.
constexpr dyn_word SAMPLE_COUNT{32, 64};

// Each entry gives a name, a label, a word count, a lane layout and a default. All entries except
// the Look-up Table are single interleaved words; the table's 33 words use split lanes. The LINK
// entry has a null first name and defaults to 0, as Bypass does. dyn_same gives one value for both
// rates.
constexpr dyn_field FIELDS[] = {
    {"Hold", "Hold", 1, dyn_lanes::interleaved, HOLD},
    {"Release", "Release", 1, dyn_lanes::interleaved, RELEASE},
    {"Attack", "Attack", 1, dyn_lanes::interleaved, ATTACK},
    {"LUT_OFFSET", "LUT_OFFSET", 1, dyn_lanes::interleaved, dyn_same(0x49800000)},  // 2^20
    {"A_Factor", "A_Factor", 1, dyn_lanes::interleaved, dyn_same(DYN_FLOAT_HALF)},
    {"Look-up Table", "Look-up Table", LUT_LENGTH, dyn_lanes::split, dyn_same(DYN_FLOAT_ONE)},
    {nullptr, "LINK", 1, dyn_lanes::interleaved, dyn_same(0)},
    {"Bypass", "Bypass", 1, dyn_lanes::interleaved, dyn_same(0)},
};
// This is checked at compile time, so a malformed table stops the build.
static_assert(dyn_fields_valid(FIELDS));

// The SISD side-chain header carries the sample count and a single table length.
constexpr auto SISD_HEADER = dyn_side_chain_header(std::array{SAMPLE_COUNT, dyn_same(LUT_LENGTH)});
// One table length per lane.
constexpr auto SIMD_HEADER =
    dyn_side_chain_header(std::array{SAMPLE_COUNT, dyn_same(LUT_LENGTH), dyn_same(LUT_LENGTH)});

}  // namespace

// ModuloMem grows with the module's rate: (32s + 6) per channel for SISD,
// (16s + 3) for SIMD.
constinit const dyn_kind RMS_COMPRESSOR_DYNAMICS{
    FIELDS,
    overlay::per_output,
    overlay::output_meter,
    error_sink::log,
    {SISD_TEMPLATE, SISD_HEADER, 31, 23, 32, 6, false, "(): ", "(): MODCLASS_RMS_COMPRESSOR_SISD, Module Idx "},
    {SIMD_TEMPLATE, SIMD_HEADER, 41, 29, 16, 3, false, "(): ", "(): MODCLASS_RMS_COMPRESSOR_SIMD, Module Idx "},
};

// The destructors are defaulted here, out of line.
RmsCompSISDModule::~RmsCompSISDModule() = default;
RmsCompSIMDModule::~RmsCompSIMDModule() = default;

namespace {
// This runs during static initialization; the bool is kept only to force the call.
[[maybe_unused]] const bool registered = register_module_classes<RmsCompSISDModule, RmsCompSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
