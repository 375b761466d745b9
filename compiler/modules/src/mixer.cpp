// Mixer modules: control table, program templates, weights, control offsets
// and parameter block of MixerSISD and MixerSIMD.
#include "tavrinocompiler/modules/mixer.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// The same fade coefficients as the Gain classes.
constexpr std::uint32_t FADE_48K = 0x3a888888;
constexpr std::uint32_t FADE_OTHER = 0x3a088888;

// writeParamV writes five header words: units, n, the read address, the write address and the fade
// coefficient. So Fade sits at word 4 and the gains start at word 5.
constexpr std::uint32_t FADE_OFFSET = 4;
constexpr std::uint32_t FIRST_GAIN_OFFSET = 5;

// Per-variant constants chosen by variant(simd). Cycles and modulo memory read the numbers, and
// the constructor takes progTemplate.
struct mixer_variant {
    std::uint32_t cyclesBase;       // Cycles = (4n + 11) * units + cyclesBase + copy cost
    std::uint32_t moduloPerWord;    // ModuloMem = moduloPerWord * (n + 1) * m
    std::vector<std::uint64_t> progTemplate;
};

const mixer_variant& variant(bool simd) {
    static const mixer_variant sisd{
        26, 4,
        {0x140200400000, 0x0, 0x59be05800000, 0x59be04800000, 0x59be0d000000, 0x59be0c000000, 0xf2a00000004,
         0xf2900000006, 0x59be010a1570, 0xd0b0000000d, 0x71bf0c8a1860, 0x2995518a1ce0, 0x53bf02130d37,
         0xd0900000004, 0x13e0059c0c9, 0x53bf02130002, 0x29955988110d, 0x5a7f80d8d8d0, 0x13e00130838,
         0x5aff018820ad, 0x13e00130002, 0x51bf8408110d, 0x5b3f80800000, 0x142200400000, 0x0, 0x0}};
    static const mixer_variant simdV{
        28, 2,
        {0x59be05800000, 0x59be04800000, 0x59be0d000000, 0x59be0c000000, 0xf2a00000004, 0xf2900000006,
         0x597e01000000, 0x59be29000000, 0x140200600000, 0x0, 0x13e000a1570, 0xd0b0000000d, 0x71bf0c8a1860,
         0x2915518a1ce0, 0x53bf02130d37, 0xd0900000004, 0x13e0059c0c9, 0x53bf02130002, 0x29155988110d,
         0x5a7f80d8d8d0, 0x13e00130838, 0x5aff018820ad, 0x13e00130002, 0x513f8408110d, 0x5b3f80800000,
         0x142200600000, 0x0, 0x0}};
    return simd ? simdV : sisd;
}

// Only class index 11 is the SIMD variant, and 10 is SISD.
constexpr bool simd_idx(std::uint32_t idx) { return idx == 11; }

// Offset of word `word` (input i, or n for the output gain) of output o.
// SISD: output o's run of n + 1 words; SIMD: the pair's runs interleaved by lane.
std::uint32_t gain_offset(bool simd, std::uint32_t n, std::uint32_t word, std::uint32_t o) {
    // Each output owns a run of n + 1 words starting at FIRST_GAIN_OFFSET. Words 0 to n - 1 are
    // the matrix gains and word n is the output gain.
    return lane_offset(simd, FIRST_GAIN_OFFSET, n + 1, o, word);
}

}  // namespace

// The ids follow the row order: Fade is 0, Gain_Matrix is 1 (relation 3) and Gain_Out is 2
// (relation 2).
template <std::uint32_t Idx>
MixerModule<Idx>::MixerModule()
    : FamilyModule<Idx>(make_controls({{0, "Fade"}, {3, "Gain_Matrix"}, {2, "Gain_Out"}}),
                        variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t MixerModule<Idx>::calc_cycles() {
    const std::uint32_t n = this->nrOfInputs;
    // Units here count outputs, or output pairs for SIMD, and each unit costs 4n + 11. SISD with n
    // = 2 and m = 3 gives 19 * 3 + 26 = 83 plus copy cost. SIMD with m = 4 gives 2 units, so 38 +
    // 28 = 66 plus copy cost.
    const std::uint32_t units = simd_idx(Idx) ? this->nrOfOutputs / 2 : this->nrOfOutputs;
    return put_weight(*this, WGHT_CYCLES, (4 * n + 11) * units + variant(simd_idx(Idx)).cyclesBase + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t MixerModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t MixerModule<Idx>::calc_param_mem() {
    // Five header words plus n + 1 gains per output. For n = 2 and m = 3 that is 9 + 5 = 14 words.
    return put_weight(*this, WGHT_PARAM_MEM, (this->nrOfInputs + 1) * this->nrOfOutputs + 5);
}

template <std::uint32_t Idx>
std::uint32_t MixerModule<Idx>::calc_modulo_mem() {
    // Each variant's moduloPerWord multiplies every gain word: 4 for SISD and 2 for SIMD.
    return put_weight(*this, WGHT_MODULO_MEM,
                      variant(simd_idx(Idx)).moduloPerWord * (this->nrOfInputs + 1) * this->nrOfOutputs);
}

template <std::uint32_t Idx>
std::uint32_t MixerModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                  std::uint32_t outIdx) const {
    const std::uint32_t n = this->nrOfInputs;
    switch (control.ctrl_id) {
        // Fade is always word 4. Gain_Matrix uses inpIdx as the word inside the output's run.
        // Gain_Out ignores inpIdx and takes word n. Any other id throws std::out_of_range.
        case 0: return FADE_OFFSET;
        case 1: return gain_offset(simd_idx(Idx), n, inpIdx, outIdx);
        case 2: return gain_offset(simd_idx(Idx), n, n, outIdx);
        default: throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    }
}

template <std::uint32_t Idx>
void MixerModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                   std::uint32_t outIdx) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    const writer_ctx ctx{fn.c_str()};
    constexpr bool simd = simd_idx(Idx);
    const std::uint32_t n = this->nrOfInputs;
    const std::uint32_t m = this->nrOfOutputs;
    // Both addresses are fetched before the first append, so a missing one leaves the block
    // unwritten.
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, inpIdx, ctx);
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, outIdx, ctx);
    // The count word holds outputs in SISD and output pairs in SIMD.
    const std::uint32_t units = simd ? m / 2 : m;
    append_word(dsp, units);
    append_word(dsp, n);
    append_word(dsp, readAddr);
    append_word(dsp, writeAddr);
    append_word(dsp, rate_word(dsp, FADE_48K, FADE_OTHER));
    // All gains start at 0: per output (SISD) or output pair (SIMD, both
    // lanes), n matrix gains and the output gain.
    append_channels(dsp, (simd ? 2 * units : units) * (n + 1), 0);
}

template class MixerModule<10>;
// Explicit instantiations emit the members defined here for both class indices.
template class MixerModule<11>;

MixerSISDModule::~MixerSISDModule() = default;
MixerSIMDModule::~MixerSIMDModule() = default;

namespace {
// Registers both Mixer classes during static initialization; the bool is never read.
[[maybe_unused]] const bool registered = register_module_classes<MixerSISDModule, MixerSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
