// Biquad modules: control table, program templates, weights, control offsets
// and parameter block of BiquadSISD and BiquadSIMD.
#include "tavrinocompiler/modules/biquad.h"

#include <array>
#include <limits>
#include <string>

#include <lumeko/checked.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr std::uint32_t HEADER_WORDS = 4;
constexpr std::uint32_t SECTION_WORDS = 5;  // per channel; a SIMD section holds both lanes

// A section passes the signal unchanged until the host writes coefficients.
constexpr std::array<std::uint32_t, SECTION_WORDS> DEFAULT_SECTION{0, 0, 0x3f800000, 0, 0};

struct biquad_variant {
    std::uint32_t cyclesBase;       // Cycles = units * (5N + 6) + cyclesBase + copy cost
    std::uint32_t moduloPerSection; // ModuloMem = n * (moduloPerSection * N + moduloBase)
    std::uint32_t moduloBase;
    std::vector<std::uint64_t> progTemplate;
};

constexpr bool simd_idx(std::uint32_t idx) { return idx == 5; }

const biquad_variant& variant(bool simd) {
    static const biquad_variant sisd{
        16, 4, 6,
        {0x59be01000000, 0x59be01800000, 0x59be0c000000, 0x59be0c800000, 0xd020000000b, 0x5b3f02000000,
         0x2980338a1960, 0x298162930c04, 0xd0300000005, 0x29816a58c814, 0x29a163d8c830, 0x298162d8c800,
         0x59be0059c810, 0x59be0059c700, 0x29e163800000, 0x29e0738a17f0, 0x0}};
    static const biquad_variant simdV{
        22, 2, 3,
        {0x59be01000000, 0x59be01800000, 0x59be0c000000, 0x59be0c800000, 0x140200200000, 0x0,
         0xd020000000b,  0x5b3f02000000, 0x2900238a1960, 0x290162930c04, 0xd0300000005,  0x29016a58c814,
         0x292163d8c830, 0x290162d8c800, 0x593e0059c810, 0x593e0059c700, 0x28e163800000, 0x28e0638a17f0,
         0x142200200000, 0x0,            0x0}};
    return simd ? simdV : sisd;
}

// The three N-dependent weights, wide enough not to wrap.
struct biquad_sizes {
    std::uint64_t cycles, paramMem, moduloMem;
};

biquad_sizes sizes(bool simd, const Module& m, std::uint64_t sectionCount) {
    const biquad_variant& v = variant(simd);
    const std::uint64_t n = m.nrOfInputs;
    const std::uint64_t units = simd ? n / 2 : n;
    return {units * (SECTION_WORDS * sectionCount + 6) + v.cyclesBase + copy_cost(m),
            SECTION_WORDS * n * sectionCount + HEADER_WORDS,
            n * (v.moduloPerSection * sectionCount + v.moduloBase)};
}

}  // namespace

template <std::uint32_t Idx>
BiquadModule<Idx>::BiquadModule()
    : FamilyModule<Idx>(make_controls({{1, "Biquad_Parameters"}}), variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::sections(const char* op) const {
    const std::uint32_t count = lumeko::checked::at_index(this->paramsV, 0);
    std::string fault;
    if (count == 0) {
        // Without sections every channel's address would point past the block,
        // into the next module's parameters.
        fault = " has no sections!!!";
    } else {
        const biquad_sizes s = sizes(simd_idx(Idx), *this, count);
        constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
        if (s.cycles > limit || s.paramMem > limit || s.moduloMem > limit) {
            fault = ", " + std::to_string(count) + " sections make the module too large for the DSP!!!";
        }
    }
    if (!fault.empty()) {
        throw_fatal(*this, qualified_name(*this, op) + "(): Module Class " + this->modClassName + ", Module " +
                               this->modName + fault);
    }
    return count;
}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::calc_cycles() {
    const auto s = sizes(simd_idx(Idx), *this, sections("calc_cycles"));
    return put_weight(*this, WGHT_CYCLES, static_cast<std::uint32_t>(s.cycles));
}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::calc_param_mem() {
    const auto s = sizes(simd_idx(Idx), *this, sections("calc_param_mem"));
    return put_weight(*this, WGHT_PARAM_MEM, static_cast<std::uint32_t>(s.paramMem));
}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::calc_modulo_mem() {
    const auto s = sizes(simd_idx(Idx), *this, sections("calc_modulo_mem"));
    return put_weight(*this, WGHT_MODULO_MEM, static_cast<std::uint32_t>(s.moduloMem));
}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                   std::uint32_t) const {
    if (control.ctrl_id != 0) throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    // The first coefficient of the channel's first section (its lane in SIMD).
    return lane_offset(simd_idx(Idx), HEADER_WORDS, SECTION_WORDS * sections("calc_param_offset"), inpIdx, 0);
}

template <std::uint32_t Idx>
void BiquadModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                    std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    const writer_ctx ctx{fn.c_str()};
    constexpr bool simd = simd_idx(Idx);
    // The SIMD block names the first pair whatever inpIdx says.
    const std::uint32_t channel = simd ? 0 : inpIdx;
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, channel, ctx);
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, channel, ctx);
    const std::uint32_t units = simd ? this->nrOfInputs / 2 : this->nrOfInputs;
    append_word(dsp, units);
    // N is read only after the count: a failure leaves that word behind.
    const std::uint32_t count = sections("writeParamV");
    append_word(dsp, count);
    append_word(dsp, readAddr);
    append_word(dsp, writeAddr);
    for (std::uint64_t s = 0; s < std::uint64_t{units} * count; ++s) {
        for (std::uint32_t word : DEFAULT_SECTION) append_lanes(dsp, simd, word);
    }
}

template class BiquadModule<4>;
template class BiquadModule<5>;

BiquadSISDModule::~BiquadSISDModule() = default;
BiquadSIMDModule::~BiquadSIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<BiquadSISDModule, BiquadSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
