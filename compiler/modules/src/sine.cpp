// Sine modules: control table, program templates, weights, control offsets
// and parameter block of SineSISD and SineSIMD.
#include "tavrinocompiler/modules/sine.h"

#include <array>

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr std::uint32_t HEADER_WORDS = 2;
constexpr std::uint32_t FREQUENCY_WORD = 0;

// One output's words: {48 kHz word, word at any other rate}. The default
// phase step is 1/12 per sample at 48 kHz and half that otherwise, so the
// tone keeps its pitch at 96 kHz. Then the phase, 1.0 and the Taylor
// coefficients of sin(pi x / 2), highest power first.
struct rate_pair {
    std::uint32_t at48k, other;
};
constexpr std::array<rate_pair, 8> OUTPUT_WORDS{{
    {0x3daaaaaa, 0x3d2aaaaa},  // "Frequency"
    {0x00000000, 0x00000000},
    {0x3f800000, 0x3f800000},  // 1.0
    {0x39283c1a, 0x39283c1a},  // (pi/2)^9 / 9!
    {0xbb996966, 0xbb996966},  // -(pi/2)^7 / 7!
    {0x3da335e3, 0x3da335e3},  // (pi/2)^5 / 5!
    {0xbf255de7, 0xbf255de7},  // -(pi/2)^3 / 3!
    {0x3fc90fda, 0x3fc90fda},  // pi/2
}};
constexpr std::uint32_t OUTPUT_RUN = OUTPUT_WORDS.size();

struct sine_variant {
    std::uint32_t cyclesBase;  // Cycles = CYCLES_PER_UNIT * units + cyclesBase
    std::vector<std::uint64_t> progTemplate;
};

constexpr std::uint32_t CYCLES_PER_UNIT = 26;

constexpr bool simd_idx(std::uint32_t idx) { return idx == 7; }

const sine_variant& variant(bool simd) {
    static const sine_variant sisd{
        6,
        {0x59be01000000, 0x59be0c800000, 0xd020000001a,  0x59be02000000, 0x59be00000000, 0x59fe01000000,
         0x13e00130424,  0x13e00081804,  0x13e000b0a80,  0x13e00082c7a,  0x13e000e0cc2,  0x13e000e0b72,
         0x13e000829bc,  0x13e0008a0a7,  0x70a484000000, 0x124000a2220,  0x59be84000000, 0x59be81000000,
         0x59be02130088, 0x59be02130c04, 0x59be0608114c, 0x13e00130d01,  0x59be020811cd, 0x13e00130d01,
         0x59be0608114d, 0x13e00130d01,  0x13e000811cd,  0x13e00130c18,  0x53bf86000000, 0x0}};
    static const sine_variant simdV{
        12,
        {0x59be01000000, 0x59be0c800000, 0x140200200000, 0x0,            0xd020000001a,  0x593e02000000,
         0x593e00000000, 0x58fe01000000, 0x13e00130424,  0x13e00081804,  0x13e000b0a80,  0x13e00082c7a,
         0x13e000e0cc2,  0x13e000e0b72,  0x13e000829bc,  0x13e0008a0a7,  0x70a484000000, 0x124000a2220,
         0x593e84000000, 0x593e81000000, 0x593e02130088, 0x593e02130c04, 0x593e0608114c, 0x13e00130d01,
         0x593e020811cd, 0x13e00130d01,  0x593e0608114d, 0x13e00130d01,  0x13e000811cd,  0x13e00130c18,
         0x533f86000000, 0x142200200000, 0x0,            0x0}};
    return simd ? simdV : sisd;
}

// The generator shape of a variant.
generator_shape shape(bool simd) {
    return {CYCLES_PER_UNIT, variant(simd).cyclesBase, OUTPUT_RUN, HEADER_WORDS};
}

}  // namespace

template <std::uint32_t Idx>
SineModule<Idx>::SineModule()
    : GeneratorFamilyModule<Idx>(make_controls({{2, "Frequency"}}), variant(simd_idx(Idx)).progTemplate,
                                 shape(simd_idx(Idx))) {}

template <std::uint32_t Idx>
std::uint32_t SineModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t,
                                                 std::uint32_t outIdx) const {
    if (control.ctrl_id != 0) throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    return lane_offset(simd_idx(Idx), HEADER_WORDS, OUTPUT_RUN, outIdx, FREQUENCY_WORD);
}

template <std::uint32_t Idx>
void SineModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t,
                                  std::uint32_t outIdx) const {
    dsp_t& dsp = *dspIt;
    constexpr bool simd = simd_idx(Idx);
    const auto [units, writeAddr] = generator_head(*this, dsp, modIdx, outIdx, simd);
    append_word(dsp, units);
    append_word(dsp, writeAddr);
    for (std::uint32_t u = 0; u < units; ++u) {
        for (const rate_pair& w : OUTPUT_WORDS) append_lanes(dsp, simd, rate_word(dsp, w.at48k, w.other));
    }
}

template class SineModule<6>;
template class SineModule<7>;

SineSISDModule::~SineSISDModule() = default;
SineSIMDModule::~SineSIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<SineSISDModule, SineSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
