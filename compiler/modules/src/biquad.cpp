// Biquad modules: control table, program templates, weights, control offsets
// and parameter block of BiquadSISD and BiquadSIMD.
#include "tavrinocompiler/modules/biquad.h"

#include <array>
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

wide_sizes sizes(bool simd, const Module& m, std::uint64_t sectionCount) {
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
    : SizedFamilyModule<Idx>(make_controls({{1, "Biquad_Parameters"}}), variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::checked_count(const char* op) const {
    const std::uint32_t count = lumeko::checked::at_index(this->paramsV, 0);
    std::string fault;
    if (count == 0) {
        // Without sections every channel's address would point past the block,
        // into the next module's parameters.
        fault = " has no sections!!!";
    } else {
        if (!sizes(simd_idx(Idx), *this, count).fit_32_bits()) {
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
wide_sizes BiquadModule<Idx>::sizes_of(std::uint64_t count) const {
    return sizes(simd_idx(Idx), *this, count);
}

template <std::uint32_t Idx>
std::uint32_t BiquadModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                   std::uint32_t) const {
    if (control.ctrl_id != 0) throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    // The first coefficient of the channel's first section (its lane in SIMD).
    const std::uint32_t count = checked_count("calc_param_offset");
    return lane_offset(simd_idx(Idx), HEADER_WORDS, SECTION_WORDS * count, inpIdx, 0);
}

template <std::uint32_t Idx>
void BiquadModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                    std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    constexpr bool simd = simd_idx(Idx);
    const auto [units, readAddr, writeAddr] = channel_head(*this, dsp, modIdx, inpIdx, simd);
    append_word(dsp, units);
    // N is read only after the count: a failure leaves that word behind.
    const std::uint32_t count = checked_count("writeParamV");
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
