// Dynamics engine: the layout scheme shared by the level-driven module kinds
// (AGC, expander, noise gate, ducker, RMS compressor, de-esser).
//
// Every such block is a short header (channel or pair count, the module's
// addresses, table lengths and the like) followed by one run of default words
// per channel (SISD) or per channel pair (SIMD). A kind is described by one
// dyn_kind: its per-channel fields in block order (which are also its
// controls, in control-id order, followed by the meter control), and for each
// of its two classes the header recipe, program template and weight factors.
// DynamicsModule turns such a description into a module class; the engine
// functions in dynamics.cpp do the work for all of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// A default word at 48 kHz and at any other DSP rate.
struct dyn_word {
    std::uint32_t at48k;
    std::uint32_t other;
};

// A word that does not change with the rate.
constexpr dyn_word dyn_same(std::uint32_t word) { return dyn_word{word, word}; }

inline constexpr std::uint32_t DYN_FLOAT_ONE = 0x3f800000;   // 1.0
inline constexpr std::uint32_t DYN_FLOAT_HALF = 0x3f000000;  // 0.5

// How a SIMD pair block lays out the two lanes of a field: interleaved word
// by word (lane 0, lane 1, lane 0, ...), or the whole lane 0 run followed by
// the whole lane 1 run (the look-up tables).
enum class dyn_lanes : std::uint8_t { interleaved, split };

// One per-channel field of the block and the control that addresses it.
struct dyn_field {
    const char* sisdName;  // null: the field exists in the SIMD class only
    const char* simdName;
    std::uint32_t length;  // words per channel
    dyn_lanes lanes;
    dyn_word word;                      // the default of every word of the field ...
    std::span<const dyn_word> words{};  // ... unless the field lists its words one by one
};

// What a header word holds.
enum class dyn_head : std::uint8_t {
    count,            // channel count (SISD) or pair count (SIMD)
    read,             // read address of the first input the block names
    read_plus_count,  // that read address plus the channel count: the second input group
    write,            // write address of the first output the block names
    meter,            // the module's meter address (searched here, after the words before it)
    constant,         // a fixed word, possibly rate-dependent
};

struct dyn_header_word {
    dyn_head what;
    dyn_word value{};  // for constant only
};

// The header of a kind with a side-chain input group (it starts m words after
// the first read address): count, both read addresses, write, meter, then the
// kind's fixed words in order.
template <std::size_t N = 0>
constexpr std::array<dyn_header_word, 5 + N> dyn_side_chain_header(const std::array<dyn_word, N>& constants = {}) {
    std::array<dyn_header_word, 5 + N> header{{{dyn_head::count},
                                               {dyn_head::read},
                                               {dyn_head::read_plus_count},
                                               {dyn_head::write},
                                               {dyn_head::meter}}};
    for (std::size_t i = 0; i < N; ++i) header[5 + i] = {dyn_head::constant, constants[i]};
    return header;
}

// What differs between the SISD and the SIMD class of a kind.
struct dyn_variant {
    std::span<const std::uint64_t> progTemplate;
    std::span<const dyn_header_word> header;
    // Cycles = cyclesPerUnit * units + cyclesBase + copy cost, units being
    // channels (SISD) or pairs (SIMD).
    std::uint32_t cyclesPerUnit;
    std::uint32_t cyclesBase;
    // ModuloMem = (moduloPerRate * s + moduloBase) * (channels, or pairs when
    // moduloPerPair), s = floor(module sample rate / 48000).
    std::uint32_t moduloPerRate;
    std::uint32_t moduloBase;
    bool moduloPerPair;
    const char* offsetSep;  // between "...::calc_param_offset" and "Module Class "
    const char* meterTag;   // between "...::writeParamV" and the module index
};

struct dyn_kind {
    std::span<const dyn_field> fields;
    // per_output: the output count sizes the block and the second index names
    // the channel; per_input: the input count and the first index.
    std::uint32_t fieldRelation;
    std::uint32_t meterRelation;
    error_sink sink;  // where failure lines go
    dyn_variant sisd;
    dyn_variant simd;
};

inline constexpr const char* DYN_METER_CONTROL = "Address_of_Meter_Data";

// Checked at compile time by each kind: every field exists in the SIMD class,
// holds at least one word and, when it lists its words, lists all of them.
constexpr bool dyn_fields_valid(std::span<const dyn_field> fields) {
    for (const auto& field : fields) {
        if (field.simdName == nullptr || field.length == 0) return false;
        if (!field.words.empty() && field.words.size() != field.length) return false;
    }
    return !fields.empty();
}

// ---- engine -------------------------------------------------------------------

const dyn_variant& dyn_variant_of(const dyn_kind& kind, bool simd);
std::vector<module_control_t> dyn_controls(const dyn_kind& kind, bool simd);
std::vector<std::uint64_t> dyn_template(const dyn_kind& kind, bool simd);

std::uint32_t dyn_calc_cycles(Module& m, const dyn_kind& kind);
std::uint32_t dyn_calc_prog_mem(Module& m, const dyn_kind& kind);
std::uint32_t dyn_calc_param_mem(Module& m, const dyn_kind& kind);
std::uint32_t dyn_calc_modulo_mem(Module& m, const dyn_kind& kind);
std::uint32_t dyn_calc_meter_mem(Module& m, const dyn_kind& kind);
std::uint32_t dyn_param_offset(const Module& m, const dyn_kind& kind, std::uint32_t ctrlId, std::uint32_t inpIdx,
                               std::uint32_t outIdx);
void dyn_write_params(const Module& m, const dyn_kind& kind, dsp_t& dsp, std::uint32_t modIdx, std::uint32_t inpIdx,
                      std::uint32_t outIdx);

// A module class made from a kind description; Idx picks the class (and with
// it SISD or SIMD) from the family table.
template <std::uint32_t Idx, const dyn_kind& Kind>
class DynamicsModule : public FamilyModule<Idx> {
public:
    DynamicsModule()
        : FamilyModule<Idx>(dyn_controls(Kind, family_of(Idx).isSimd), dyn_template(Kind, family_of(Idx).isSimd)) {}
    ~DynamicsModule() override = default;

    std::uint32_t calc_cycles() override { return dyn_calc_cycles(*this, Kind); }
    std::uint32_t calc_prog_mem() override { return dyn_calc_prog_mem(*this, Kind); }
    std::uint32_t calc_param_mem() override { return dyn_calc_param_mem(*this, Kind); }
    std::uint32_t calc_modulo_mem() override { return dyn_calc_modulo_mem(*this, Kind); }
    std::uint32_t calc_meter_mem() override { return dyn_calc_meter_mem(*this, Kind); }
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override {
        return dyn_param_offset(*this, Kind, control.ctrl_id, inpIdx, outIdx);
    }
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override {
        dyn_write_params(*this, Kind, *dspIt, modIdx, inpIdx, outIdx);
    }
};

}  // namespace lumeko::devices::tavrinocompiler
