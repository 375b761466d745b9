// Gain modules: control table, program templates, weights, control offsets
// and parameter block of GainSISD and GainSIMD.
#include "tavrinocompiler/modules/gain.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Fade coefficient: one unit in the last place below 1/960 (20 ms at 48 kHz)
// and below 1/1920 (20 ms at 96 kHz).
constexpr std::uint32_t FADE_48K = 0x3a888888;
constexpr std::uint32_t FADE_OTHER = 0x3a088888;

// These match writeParamV: word 0 holds the count, words 1 and 2 the read and write addresses,
// word 3 the fade coefficient, and the gains start at word 4.
constexpr std::uint32_t FADE_OFFSET = 3;
constexpr std::uint32_t FIRST_GAIN_OFFSET = 4;

// Per-variant constants, selected by variant(simd). The calc_* methods read cyclesBase and
// moduloPerChannel, and the constructor takes progTemplate.
struct gain_variant {
    std::uint32_t cyclesBase;        // Cycles = 4 * units + cyclesBase + copy cost
    std::uint32_t moduloPerChannel;  // ModuloMem = moduloPerChannel * n
    std::vector<std::uint64_t> progTemplate;
};

const gain_variant& variant(bool simd) {
    static const gain_variant sisd{21, 4,
                                   {0x59be04800000, 0x59be0c000000, 0x59be0c800000, 0xf2a00000004, 0xf2900000006,
                                    0x59be01000000, 0x2995518a1570, 0x51bf02130d37, 0xd0900000004, 0x51bf0259c0c9,
                                    0x53bf86130002, 0x29955988110d, 0x5a7f80930d35, 0x59fe00000000, 0x6b7fe4000000,
                                    0x0}};
    static const gain_variant simdV{28, 2,
                                    {0x59be04800000, 0x59be0c000000, 0x59be0c800000, 0xf2a00000004, 0xf2900000006,
                                     0x597e01000000, 0x59be29000000, 0x140200200000, 0x0, 0x2915518a1570,
                                     0x513f02130d37, 0xd0900000004, 0x513f0259c0c9, 0x533f86130002, 0x29155988110d,
                                     0x5a7f80930d35, 0x58fe05000000, 0x6b7fe4000000, 0x142200200000, 0x0, 0x0}};
    return simd ? simdV : sisd;
}

// Only class index 3 is the SIMD variant, and 2 is SISD.
constexpr bool simd_idx(std::uint32_t idx) { return idx == 3; }

}  // namespace

// Fade becomes ctrl_id 0 with relation 0, and Gain becomes ctrl_id 1 with relation 1.
template <std::uint32_t Idx>
GainModule<Idx>::GainModule()
    : FamilyModule<Idx>(make_controls({{0, "Fade"}, {1, "Gain"}}), variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t GainModule<Idx>::calc_cycles() {
    // Units are channels in SISD and channel pairs in SIMD. Example with n = 4: SISD gives 16 + 21
    // + copy cost, and SIMD gives 2 units, so 8 + 28 + copy cost.
    const std::uint32_t units = simd_idx(Idx) ? this->nrOfInputs / 2 : this->nrOfInputs;
    return put_weight(*this, WGHT_CYCLES, 4 * units + variant(simd_idx(Idx)).cyclesBase + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t GainModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t GainModule<Idx>::calc_param_mem() {
    // Four header words plus one gain per input, which is exactly what writeParamV appends. For n
    // = 4 that is 8 words.
    return put_weight(*this, WGHT_PARAM_MEM, this->nrOfInputs + 4);
}

template <std::uint32_t Idx>
std::uint32_t GainModule<Idx>::calc_modulo_mem() {
    // Four modulo words per input for SISD and two for SIMD.
    return put_weight(*this, WGHT_MODULO_MEM, variant(simd_idx(Idx)).moduloPerChannel * this->nrOfInputs);
}

template <std::uint32_t Idx>
std::uint32_t GainModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                 std::uint32_t) const {
    // Fade is always word 3. The gain of input i is word 4 + i, so input 2 is at word 6, in both
    // variants.
    switch (control.ctrl_id) {
        case 0: return FADE_OFFSET;
        case 1: return FIRST_GAIN_OFFSET + inpIdx;
        default: throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    }
}

template <std::uint32_t Idx>
void GainModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                  std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    const writer_ctx ctx{fn.c_str()};
    constexpr bool simd = simd_idx(Idx);
    // The SIMD block names the first pair whatever inpIdx says.
    const std::uint32_t channel = simd ? 0 : inpIdx;
    // Both addresses are looked up before anything is appended. A missing address throws through
    // throw_fatal and leaves the block untouched.
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, channel, ctx);
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, channel, ctx);
    // For n = 4 this count word is 4 in SISD and 2 in SIMD.
    append_word(dsp, simd ? this->nrOfInputs / 2 : this->nrOfInputs);
    append_word(dsp, readAddr);
    append_word(dsp, writeAddr);
    append_word(dsp, rate_word(dsp, FADE_48K, FADE_OTHER));
    // The n gains start at 0 and sit at words 4 through n + 3, the offsets that calc_param_offset
    // returns.
    append_channels(dsp, this->nrOfInputs, 0);
}

template class GainModule<2>;
// Explicit instantiations emit the members defined here for both class indices.
template class GainModule<3>;

GainSISDModule::~GainSISDModule() = default;
GainSIMDModule::~GainSIMDModule() = default;

namespace {
// Registers both Gain classes during static initialization; the bool is never read.
[[maybe_unused]] const bool registered = register_module_classes<GainSISDModule, GainSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
