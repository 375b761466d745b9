// Per-channel block engine shared by the limiter, dynamic-equaliser and pilot
// detection kinds: a header of addresses and settings followed by one block per
// channel (SISD) or per channel pair (SIMD). A kind is a table (channel_block_kind);
// the weights, control offsets and the parameter block all come from that table.
//
// SIMD doubling: every per-channel word is written for lane 0 and then lane 1
// (interleaved), except segments marked whole_lane, which are written whole
// for lane 0 and then whole for lane 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <list>
#include <vector>

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// A parameter word: the 48 kHz word and the word for any other DSP rate.
struct rate_word_t {
    std::uint32_t word48k;
    std::uint32_t wordOther;
};
constexpr rate_word_t fixed_word(std::uint32_t word) { return {word, word}; }

// Words that are the same at every rate.
inline std::vector<rate_word_t> fixed_words(std::initializer_list<std::uint32_t> words) {
    std::vector<rate_word_t> v;
    for (auto w : words) v.push_back(fixed_word(w));
    return v;
}
template <std::size_t N>
std::vector<rate_word_t> fixed_words(const std::uint32_t (&words)[N]) {
    std::vector<rate_word_t> v;
    for (auto w : words) v.push_back(fixed_word(w));
    return v;
}

// A program template: the class's own words, then closing words it shares
// with a related kind's template.
template <std::size_t N>
std::vector<std::uint64_t> program_with_tail(std::initializer_list<std::uint64_t> own,
                                             const std::uint64_t (&shared)[N]) {
    std::vector<std::uint64_t> words(own);
    words.insert(words.end(), std::begin(shared), std::end(shared));
    return words;
}

// The pass-through biquad section (b0 = 1.0) the filter kinds start with.
inline constexpr std::uint32_t PASS_THROUGH_SECTION[5]{0x00000000, 0x00000000, 0x3f800000, 0x00000000,
                                                       0x00000000};

enum class lane_order : std::uint8_t {
    interleaved,  // word w of lane b at 2w + b
    whole_lane,   // word w of lane b at b * length + w
};

// A run of per-channel words.
struct block_segment {
    std::vector<rate_word_t> words;
    bool perClassParam = false;  // repeated paramsV[0] times (filter sections)
    lane_order lanes = lane_order::interleaved;
};

enum class header_item : std::uint8_t {
    channel_count,    // channels (SISD) or pairs (SIMD)
    read_addr,        // read address of the SISD channel index, entry 0 for SIMD
    side_chain_addr,  // that read address plus the output count
    write_addr,       // write address of the SISD channel index, entry 0 for SIMD
    meter_addr,       // meter address plus the SISD channel index; a missing entry is fatal
    class_param,      // paramsV[0], bounds-tested
    word,             // a fixed or rate-dependent word
};

struct header_word {
    header_item item;
    rate_word_t word{};
};

// Which writer or offset argument names the channel.
enum class index_arg : std::uint8_t { first, second };

// (perUnit + perUnitParam * X + perUnitRate * s) * units + constant, with
// units the channel count (or, perPair, the pair count), X = paramsV[0] and
// s = sampleRate / 48000. Unsigned 32-bit like every weight.
struct weight_formula {
    bool perPair = false;
    std::uint32_t perUnit = 0;
    std::uint32_t perUnitParam = 0;
    std::uint32_t perUnitRate = 0;
    std::uint32_t constant = 0;
};

// What differs between the SISD and the SIMD class of a kind.
struct block_variant {
    std::vector<std::uint64_t> progTemplate;
    weight_formula cycles;  // plus the copy cost
    weight_formula paramMem;
    weight_formula moduloMem;
    weight_formula meterMem;
    const char* meterTag;         // "(): MODCLASS_..., Module Idx " of the meter failure line
    const char* offsetSeparator;  // between the qualified name and "Module Class " in the offset failure line
};

struct control_entry {
    std::uint32_t id;
    std::uint32_t relation;
    const char* name;
};

// Where a control's word lies within a channel (band) block: segment and word.
struct control_place {
    std::uint32_t ctrlId;
    std::uint32_t segment;
    std::uint32_t word;
};

struct channel_block_kind {
    std::vector<control_entry> controls;  // constructor order
    bool outputChannels = false;          // the block is sized by nrOfOutputs, else nrOfInputs
    index_arg readIndex = index_arg::first;   // SISD writer: entry of the read addresses
    index_arg writeIndex = index_arg::first;  // SISD writer: entry of the write addresses
    index_arg meterIndex = index_arg::first;  // SISD writer: added to the meter address
    index_arg offsetChannel = index_arg::first;  // calc_param_offset: which index is the channel
    bool bandsPerChannel = false;  // the channel block repeats paramsV[0] times; band = first index
    const char* paramName = nullptr;  // what paramsV[0] counts, for the size failure line; null: not read
    std::vector<header_word> header;
    std::vector<block_segment> segments;
    std::vector<control_place> places;
    block_variant sisd;
    block_variant simd;

    const block_variant& variant(bool simdClass) const { return simdClass ? simd : sisd; }
    std::vector<module_control_t> control_table() const;
};

// The shared operations; the class templates below only forward to them.
namespace channel_block {
std::uint32_t calc_weight(Module& m, const channel_block_kind& kind, std::uint32_t dim, const char* op);
std::uint32_t calc_prog_mem(Module& m);
std::uint32_t param_offset(const Module& m, const channel_block_kind& kind, std::uint32_t ctrlId,
                           std::uint32_t first, std::uint32_t second);
void write_block(const Module& m, const channel_block_kind& kind, dsp_t& dsp, std::uint32_t modIdx,
                 std::uint32_t inpIdx, std::uint32_t outIdx);
// Words the writer appends, counted without wrap-around.
std::uint64_t block_words(const Module& m, const channel_block_kind& kind, std::uint64_t classParam);
}  // namespace channel_block

// The code of every class built on the engine; each kind gives its table
// through kind(), defined in the kind's source for both of its indices.
template <std::uint32_t Idx>
class ChannelBlockModule : public FamilyModule<Idx> {
public:
    ChannelBlockModule()
        : FamilyModule<Idx>(kind().control_table(), kind().variant(family_of(Idx).isSimd).progTemplate) {}
    ~ChannelBlockModule() override = default;

    static const channel_block_kind& kind();

    std::uint32_t calc_cycles() override {
        return channel_block::calc_weight(*this, kind(), WGHT_CYCLES, "calc_cycles");
    }
    std::uint32_t calc_prog_mem() override { return channel_block::calc_prog_mem(*this); }
    std::uint32_t calc_param_mem() override {
        return channel_block::calc_weight(*this, kind(), WGHT_PARAM_MEM, "calc_param_mem");
    }
    std::uint32_t calc_modulo_mem() override {
        return channel_block::calc_weight(*this, kind(), WGHT_MODULO_MEM, "calc_modulo_mem");
    }
    std::uint32_t calc_meter_mem() override {
        return channel_block::calc_weight(*this, kind(), WGHT_METER_MEM, "calc_meter_mem");
    }
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override {
        return channel_block::param_offset(*this, kind(), control.ctrl_id, inpIdx, outIdx);
    }
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override {
        channel_block::write_block(*this, kind(), *dspIt, modIdx, inpIdx, outIdx);
    }
};

}  // namespace lumeko::devices::tavrinocompiler
