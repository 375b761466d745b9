// Pilot generation modules: control table, program templates, weights,
// control offsets and parameter block of PilotGenerationSISD and
// PilotGenerationSIMD.
#include "tavrinocompiler/modules/pilot_generation.h"

#include "tavrinocompiler/modules/signal_kinds_engine.h"

#include <array>

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr std::uint32_t HEADER_WORDS = 3;

// One channel's words: {48 kHz word, word at any other rate}. With
// w = 2 pi 19000 / fs (fs 48000, else 96000) the oscillator words are 2 cos w
// and sin w; then the oscillator state and the pilot tone gain, both 0.
struct rate_pair {
    std::uint32_t at48k, other;
};
constexpr std::array<rate_pair, 4> CHANNEL_WORDS{{
    {0xbfcb1934, 0x3f2493b7},  // 2 cos w: "frequency related coefficients"
    {0x3f1bd7ca, 0x3f726a03},  // sin w
    {0x00000000, 0x00000000},
    {0x00000000, 0x00000000},  // "pilot tone gain"
}};
constexpr std::uint32_t CHANNEL_RUN = CHANNEL_WORDS.size();
// Word within a channel's run of "frequency related coefficients" (ctrl_id 0)
// and "pilot tone gain" (1).
constexpr std::array<std::uint32_t, 2> CONTROL_WORD{0, 3};

constexpr std::uint32_t CYCLES_BASE = 14;  // Cycles = 7 * units + 14 + copy cost

constexpr bool simd_idx(std::uint32_t idx) { return idx == 26; }

const std::vector<std::uint64_t>& prog_template(bool simd) {
    static const std::vector<std::uint64_t> sisd{
        0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x140200010000, 0x0,            0xd0200000007,
        0x59be00000000, 0x59be00800000, 0x59be00130201, 0x298034882320, 0x68bff0930403, 0x68bfe9881194,
        0x53bf80800000, 0x142200010000, 0x0,            0x0};
    static const std::vector<std::uint64_t> simdV{
        0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x140200210000, 0x0,            0xd0200000007,
        0x593e00000000, 0x593e00800000, 0x593e00130201, 0x290024882320, 0x68bfe0930403, 0x68bfd1881194,
        0x533f80800000, 0x142200210000, 0x0,            0x0};
    return simd ? simdV : sisd;
}

}  // namespace

template <std::uint32_t Idx>
PilotGenerationModule<Idx>::PilotGenerationModule()
    : FamilyModule<Idx>(make_controls({{1, "frequency related coefficients"}, {1, "pilot tone gain"}}),
                        prog_template(simd_idx(Idx))) {}

template <std::uint32_t Idx>
std::uint32_t PilotGenerationModule<Idx>::calc_cycles() {
    const std::uint32_t units = simd_idx(Idx) ? this->nrOfInputs / 2 : this->nrOfInputs;
    return put_weight(*this, WGHT_CYCLES, 7 * units + CYCLES_BASE + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t PilotGenerationModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t PilotGenerationModule<Idx>::calc_param_mem() {
    return put_weight(*this, WGHT_PARAM_MEM, CHANNEL_RUN * this->nrOfInputs + HEADER_WORDS);
}

template <std::uint32_t Idx>
std::uint32_t PilotGenerationModule<Idx>::calc_modulo_mem() {
    return put_weight(*this, WGHT_MODULO_MEM, 0);
}

template <std::uint32_t Idx>
std::uint32_t PilotGenerationModule<Idx>::calc_meter_mem() {
    return put_weight(*this, WGHT_METER_MEM, 0);
}

template <std::uint32_t Idx>
std::uint32_t PilotGenerationModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                            std::uint32_t) const {
    if (control.ctrl_id >= CONTROL_WORD.size()) {
        throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
    }
    return lane_offset(simd_idx(Idx), HEADER_WORDS, CHANNEL_RUN, inpIdx, CONTROL_WORD[control.ctrl_id]);
}

template <std::uint32_t Idx>
void PilotGenerationModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx,
                                             std::uint32_t inpIdx, std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    constexpr bool simd = simd_idx(Idx);
    const channel_block_head head = channel_head(*this, dsp, modIdx, inpIdx, simd);
    append_head(dsp, head);
    for (std::uint32_t u = 0; u < head.units; ++u) {
        for (const rate_pair& w : CHANNEL_WORDS) append_lanes(dsp, simd, rate_word(dsp, w.at48k, w.other));
    }
}

template class PilotGenerationModule<25>;
template class PilotGenerationModule<26>;

PilotGenerationSISDModule::~PilotGenerationSISDModule() = default;
PilotGenerationSIMDModule::~PilotGenerationSIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered =
    register_module_classes<PilotGenerationSISDModule, PilotGenerationSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
