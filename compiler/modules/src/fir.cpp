// FIR modules: control table, program templates, weights, control offsets
// and parameter block of FirSISD and FirSIMD.
#include "tavrinocompiler/modules/fir.h"

#include <sstream>

#include <lumeko/checked.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

// Words that come before the first channel run. The parameter-memory size in sizes and the base
// passed to lane_offset in calc_param_offset both count them, so the two must change together.
constexpr std::uint32_t HEADER_WORDS = 4;
// Per channel: N coefficients, then the unit word and the bypass word.
constexpr std::uint32_t EXTRA_CHANNEL_WORDS = 2;
constexpr std::uint32_t UNIT_WORD = 0x3f800000;  // 1.0
constexpr std::uint32_t BYPASS_ON = 1;           // an integer word
// The DSP program takes the order less three as its loop count.
constexpr std::uint32_t ORDER_BIAS = 3;

// Per-variant constants, picked by variant(simd). sizes reads cyclesBase and moduloPerChannel, and
// the constructor hands progTemplate to the base class.
struct fir_variant {
    std::uint32_t cyclesBase;       // Cycles = units * (N + 8) + cyclesBase + copy cost
    std::uint32_t moduloPerChannel; // ModuloMem = moduloPerChannel * n * (N + 1)
    std::vector<std::uint64_t> progTemplate;
};

// Only class index 18 takes the SIMD variant, and 17 takes the SISD one. Every method picks its
// constants, word counts and lane handling through this test.
constexpr bool simd_idx(std::uint32_t idx) { return idx == 18; }

// Both tables are function-local statics, built on the first call. The returned reference stays
// valid after that.
const fir_variant& variant(bool simd) {
    static const fir_variant sisd{
        15, 2,
        {0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be02800000, 0xd020000000b, 0x298162000000,
         0x298162130804, 0x298162130c04, 0xd0500000001,  0x29816258c800, 0x29803258c800, 0x29a16258c800,
         0x13e0008188c,  0x13e0002a000,  0x122000a1840,  0x53bf84000000, 0x0}};
    static const fir_variant simdV{
        21, 1,
        {0x140200200000, 0x0,            0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be02800000,
         0xd020000000b,  0x290162000000, 0x290162130804, 0x290162130c04, 0xd0500000001,  0x29016258c800,
         0x29002258c800, 0x29216258c800, 0x13e0008188c,  0x13e0002a000,  0x122000a1840,  0x533f84000000,
         0x142200200000, 0x0,            0x0}};
    return simd ? simdV : sisd;
}

// The three sizes are worked out in 64 bits so that checked_count can see when one would not fit
// 32. Example: SISD with n = 2 and N = 16 gives 2 * 24 + 15 + copy cost cycles, 2 * 18 + 4 = 40
// parameter words and 2 * 2 * 17 = 68 modulo words. SIMD with n = 2 has one unit, so cycles = 24 +
// 21 + copy cost.
wide_sizes sizes(bool simd, const Module& m, std::uint64_t firOrder) {
    const fir_variant& v = variant(simd);
    const std::uint64_t n = m.nrOfInputs;
    const std::uint64_t units = simd ? n / 2 : n;
    return {units * (firOrder + 8) + v.cyclesBase + copy_cost(m), n * (firOrder + EXTRA_CHANNEL_WORDS) + HEADER_WORDS,
            v.moduloPerChannel * n * (firOrder + 1)};
}

}  // namespace

// make_controls numbers the rows in order, so Bypass is ctrl_id 0 and Coef is ctrl_id 1. These are
// the ids that calc_param_offset switches on.
template <std::uint32_t Idx>
FirModule<Idx>::FirModule()
    : SizedFamilyModule<Idx>(make_controls({{1, "Bypass"}, {1, "Coef"}}), variant(simd_idx(Idx)).progTemplate) {}

// Reads the filter order N from the first parameter and checks that the sizes it implies fit 32
// bits. It returns N only when they fit.
template <std::uint32_t Idx>
std::uint32_t FirModule<Idx>::checked_count(const char* op) const {
    const std::uint32_t firOrder = lumeko::checked::at_index(this->paramsV, 0);
    // On failure the line goes to the module's log, and throw_fatal raises std::runtime_error,
    // which ends the compile.
    if (!sizes(simd_idx(Idx), *this, firOrder).fit_32_bits()) {
        std::ostringstream line;
        line << qualified_name(*this, op) << "(): Module Class " << this->modClassName << ", Module "
             << this->modName << ", filter order " << firOrder << " makes the module too large for the DSP!!!";
        throw_fatal(*this, line.str());
    }
    return firOrder;
}

template <std::uint32_t Idx>
wide_sizes FirModule<Idx>::sizes_of(std::uint64_t count) const {
    return sizes(simd_idx(Idx), *this, count);
}

template <std::uint32_t Idx>
std::uint32_t FirModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                std::uint32_t) const {
    // Any id above 1 leaves through throw_unknown_param as std::out_of_range, before N is read.
    if (control.ctrl_id > 1) throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    const std::uint32_t firOrder = checked_count("calc_param_offset");
    // "Bypass" is the last word of the channel's run, "Coef" its first.
    const std::uint32_t word = control.ctrl_id == 0 ? firOrder + 1 : 0;
    return lane_offset(simd_idx(Idx), HEADER_WORDS, firOrder + EXTRA_CHANNEL_WORDS, inpIdx, word);
}

template <std::uint32_t Idx>
void FirModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                 std::uint32_t) const {
    // Writes the channel head, then the loop-count word, then each unit's run. The order N is
    // checked only after the head has gone out.
    dsp_t& dsp = *dspIt;
    constexpr bool simd = simd_idx(Idx);
    const channel_block_head head = channel_head(*this, dsp, modIdx, inpIdx, simd);
    append_head(dsp, head);
    // N is read only after the words above: a failure leaves them behind.
    const std::uint32_t firOrder = checked_count("writeParamV");
    // With N = 16 the loop-count word is 13.
    append_word(dsp, firOrder - ORDER_BIAS);
    for (std::uint32_t u = 0; u < head.units; ++u) {
        // Each unit gets N zero coefficients, then the unit word, then BYPASS_ON. That is the N +
        // 2 run length that calc_param_offset indexes, with both lanes filled when simd is set.
        for (std::uint32_t j = 0; j < firOrder; ++j) append_lanes(dsp, simd, 0);
        append_lanes(dsp, simd, UNIT_WORD);
        append_lanes(dsp, simd, BYPASS_ON);
    }
}

// The member templates are defined only in this source, so these explicit instantiations are what
// emit code for both class indices.
template class FirModule<17>;
template class FirModule<18>;

FirSISDModule::~FirSISDModule() = default;
FirSIMDModule::~FirSIMDModule() = default;

namespace {
// Runs during static initialization and registers both classes with the factory. The bool itself
// is never read.
[[maybe_unused]] const bool registered = register_module_classes<FirSISDModule, FirSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
