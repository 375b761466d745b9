// Noise modules: control table, program templates, weights, control offsets
// and parameter block of NoiseSISD and NoiseSIMD.
#include "tavrinocompiler/modules/noise.h"

#include <array>

namespace lumeko::devices::tavrinocompiler {

namespace {

// The block opens with these two words, the unit count and then the write address, in the order
// writeParamV appends them.
constexpr std::uint32_t HEADER_WORDS = 2;

// Filter coefficients shared by every output (single precision).
constexpr std::array<std::uint32_t, 9> SHARED_COEFFICIENTS{0x3c39eadd, 0x3ecc49ba, 0x3e014d3c,
                                                           0xbf418740, 0x3f69fbe7, 0xbf795ec8,
                                                           0x3f7e075f, 0xbf7f4c75, 0x3f7fbe76};

// One output's words: two generator-state integers (the same seed for every
// output), "Gain" 1.0 and "Type" 0.
constexpr std::array<std::uint32_t, 4> OUTPUT_WORDS{0x1d872b41, 0x98765432, 0x3f800000, 0x00000000};
// Length of one output's run, four words; each further output's run starts after the previous one.
constexpr std::uint32_t OUTPUT_RUN = OUTPUT_WORDS.size();
// Word within an output's run of the controls "Gain" (ctrl_id 0) and "Type" (1).
constexpr std::array<std::uint32_t, 2> CONTROL_WORD{2, 3};

// Per-variant data: the SISD and SIMD variants differ only in their base cycle count and their
// program template.
struct noise_variant {
    std::uint32_t cyclesBase;  // Cycles = CYCLES_PER_UNIT * units + cyclesBase
    std::vector<std::uint64_t> progTemplate;
};

// Each unit adds 32 cycles, so three units cost 32 * 3 + 20 = 116 for SISD and 32 * 3 + 26 = 122
// for SIMD.
constexpr std::uint32_t CYCLES_PER_UNIT = 32;

// Only index 16 selects the SIMD variant; 15, and any other index, gets SISD.
constexpr bool simd_idx(std::uint32_t idx) { return idx == 16; }

// Words ahead of the first output's run: the header and the shared
// coefficients, each written once per lane.
constexpr std::uint32_t first_output_word(bool simd) {
    // SISD gives 2 + 9 = 11 and SIMD gives 2 + 2 * 9 = 20. This must stay in step with the order
    // in which writeParamV writes the header and the coefficients.
    return HEADER_WORDS + (simd ? 2u : 1u) * static_cast<std::uint32_t>(SHARED_COEFFICIENTS.size());
}

// Both variants are function-local statics, built on the first call and returned by reference, so
// every module of a variant shares one template.
const noise_variant& variant(bool simd) {
    static const noise_variant sisd{
        20,
        {0x59be01000000, 0x59be0c800000, 0x717e09800000, 0x160400000009, 0xf01ffffffe1,  0xd020000001e,
         0x142200002000, 0x0,            0x59be02000000, 0x597e00000000, 0x713f8a801000, 0x10600042004,
         0x13e00001000,  0x10600042004,  0x13e00001000,  0x10600042004,  0x13e00001000,  0x10600042004,
         0x59be800da501, 0x140200002000, 0x0,            0x2b81620a1860, 0x2b816a130c04, 0x2ba162d8c800,
         0x5bbe0058c810, 0x2b816a58c800, 0x2ba16458c800, 0x2b816a58c800, 0x2ba16458c800, 0x2b816a58c800,
         0x29a16458c800, 0x59be0188188c, 0x13e0002a330,  0x120000a1850,  0x5b3f84130b08, 0x53bf85800000,
         0x0}};
    static const noise_variant simdV{
        26,
        {0x59be01000000, 0x59be0c800000, 0x717e09800000, 0x160400000012, 0x140200200000, 0x0,
         0xf01ffffffe1,  0xd020000001e,  0x142200002000, 0x0,            0x593e02000000, 0x597e00000000,
         0x713f8a801000, 0x10600042004,  0x13e00001000,  0x10600042004,  0x13e00001000,  0x10600042004,
         0x13e00001000,  0x10600042004,  0x593e800da501, 0x140200002000, 0x0,            0x2b01620a1860,
         0x2b016a130c04, 0x2b2162d8c800, 0x5b3e0058c810, 0x2b016a58c800, 0x2b216458c800, 0x2b016a58c800,
         0x2b216458c800, 0x2b016a58c800, 0x29216458c800, 0x593e0188188c, 0x13e0002a330,  0x120000a1850,
         0x5b3f84130b08, 0x533f85800000, 0x142200200000, 0x0,            0x0}};
    return simd ? simdV : sisd;
}

// The generator shape of a variant.
generator_shape shape(bool simd) {
    // first_output_word here must agree with the layout writeParamV emits, or control offsets
    // point at the wrong words.
    return {CYCLES_PER_UNIT, variant(simd).cyclesBase, OUTPUT_RUN, first_output_word(simd)};
}

}  // namespace

// The control order fixes ctrl_id: Gain is 0 and Type is 1, which CONTROL_WORD maps to words 2 and
// 3 of each run.
template <std::uint32_t Idx>
NoiseModule<Idx>::NoiseModule()
    : GeneratorFamilyModule<Idx>(make_controls({{2, "Gain"}, {2, "Type"}}), variant(simd_idx(Idx)).progTemplate,
                                 shape(simd_idx(Idx))) {}

template <std::uint32_t Idx>
std::uint32_t NoiseModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t,
                                                  std::uint32_t outIdx) const {
    // Any ctrl_id of 2 or more has no word in the run and is handed to throw_unknown_param.
    if (control.ctrl_id >= CONTROL_WORD.size()) {
        throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    }
    constexpr bool simd = simd_idx(Idx);
    // The input index is ignored; the offset depends only on the variant, the output index and the
    // control's word within the run.
    return lane_offset(simd, first_output_word(simd), OUTPUT_RUN, outIdx, CONTROL_WORD[control.ctrl_id]);
}

template <std::uint32_t Idx>
void NoiseModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t,
                                   std::uint32_t outIdx) const {
    dsp_t& dsp = *dspIt;
    constexpr bool simd = simd_idx(Idx);
    // generator_head supplies the unit count and the write address for this output.
    const auto [units, writeAddr] = generator_head(*this, dsp, modIdx, outIdx, simd);
    append_word(dsp, units);
    append_word(dsp, writeAddr);
    // The coefficients go out once, before any output run, which is why first_output_word counts
    // them ahead of the first output.
    for (std::uint32_t word : SHARED_COEFFICIENTS) append_lanes(dsp, simd, word);
    // Each unit gets its own copy of OUTPUT_WORDS; with zero units the block holds only the header
    // and the coefficients.
    for (std::uint32_t u = 0; u < units; ++u) {
        for (std::uint32_t word : OUTPUT_WORDS) append_lanes(dsp, simd, word);
    }
}

// Index 15 instantiates the SISD variant and index 16 the SIMD one, per simd_idx.
template class NoiseModule<15>;
template class NoiseModule<16>;

NoiseSISDModule::~NoiseSISDModule() = default;
NoiseSIMDModule::~NoiseSIMDModule() = default;

namespace {
// This runs during static initialization; the bool is kept only to force the call.
[[maybe_unused]] const bool registered = register_module_classes<NoiseSISDModule, NoiseSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
