// Per-channel block engine: weights, control offsets and the parameter block
// of every kind described by a channel_block_kind table.
#include "tavrinocompiler/modules/channel_block.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>

#include <lumeko/checked.h>

namespace lumeko::devices::tavrinocompiler {

// Builds the table by copying each control's id, relation and name in the order the kind lists
// them, so a control's position in the table matches its position in kind.controls.
std::vector<module_control_t> channel_block_kind::control_table() const {
    std::vector<module_control_t> table;
    table.reserve(controls.size());
    for (const auto& c : controls) table.push_back(module_control_t{c.id, c.relation, c.name});
    return table;
}

namespace channel_block {

namespace {

// The block is sized by the output count when kind.outputChannels is set, otherwise by the input
// count.
std::uint32_t channels(const Module& m, const channel_block_kind& kind) {
    return kind.outputChannels ? m.nrOfOutputs : m.nrOfInputs;
}

// SIMD packs two channels into one unit; integer division drops an odd channel, e.g. 5 channels
// give 2 units.
std::uint32_t units(const Module& m, const channel_block_kind& kind) {
    const std::uint32_t n = channels(m, kind);
    return m.is_simd() ? n / 2 : n;
}

// On overflow the result clamps to the largest uint64 value instead of wrapping, so an oversized
// block always compares above any capacity.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// paramsV[0], bounds-tested (std::out_of_range without a line). A value whose
// block the DSP's parameter memory cannot hold is the class's fatal error, so
// no weight or block wraps around or grows past what a DSP can take.
std::uint32_t class_param(const Module& m, const channel_block_kind& kind, const char* op) {
    const std::uint32_t x = lumeko::checked::at_index(m.paramsV, 0);
    // The size is worked out in 64 bits with saturation before any 32-bit weight math uses x, so
    // an oversized x fails here rather than wrapping later.
    const std::uint64_t words = block_words(m, kind, x);
    const std::uint64_t capacity = DEFAULT_DSP_CAPACITY[WGHT_PARAM_MEM];
    if (words > capacity) {
        std::ostringstream line;
        line << qualified_name(m, op) << "(): Module Class " << m.modClassName << ", " << x << ' '
             << kind.paramName << " for " << channels(m, kind) << (kind.outputChannels ? " Output" : " Input")
             << " Channels need " << words << " parameter words, more than the " << capacity << " of a DSP!!!";
        throw_fatal(m, line.str());
    }
    return x;
}

// Any dimension other than cycles, parameter memory or modulo memory falls through to the meter
// formula.
const weight_formula& formula(const block_variant& v, std::uint32_t dim) {
    switch (dim) {
        case WGHT_CYCLES: return v.cycles;
        case WGHT_PARAM_MEM: return v.paramMem;
        case WGHT_MODULO_MEM: return v.moduloMem;
        default: return v.meterMem;
    }
}

// A segment repeated per class parameter counts x times, e.g. 3 words with x = 4 give 12; with x =
// 0 it contributes nothing.
std::uint32_t segment_words(const block_segment& s, std::uint32_t x) {
    return static_cast<std::uint32_t>(s.words.size()) * (s.perClassParam ? x : 1u);
}

// One channel's (or band's) words, doubled per lane for SIMD.
std::vector<std::uint32_t> band_words(const channel_block_kind& kind, const dsp_t& dsp, bool simd,
                                      std::uint32_t x) {
    std::vector<std::uint32_t> words;
    for (const auto& s : kind.segments) {
        const std::uint32_t reps = s.perClassParam ? x : 1u;
        for (std::uint32_t r = 0; r < reps; ++r) {
            // In SIMD a whole_lane segment is written twice in full (words a,b give a,b,a,b),
            // while any other segment doubles each word in place (a,a,b,b); both lanes get the
            // same default.
            const bool wholeLanes = simd && s.lanes == lane_order::whole_lane;
            for (std::uint32_t lanePass = 0; lanePass < (wholeLanes ? 2u : 1u); ++lanePass) {
                for (const auto& w : s.words) {
                    const std::uint32_t word = rate_word(dsp, w.word48k, w.wordOther);
                    words.push_back(word);
                    if (simd && !wholeLanes) words.push_back(word);
                }
            }
        }
    }
    return words;
}

}  // namespace

// Total = header + units × lanes × words per channel. Example: SISD, 4 channels, header of 4, a
// 5-word per-parameter segment plus a 2-word fixed one, x = 3, no bands: 4 × 17 + 4 = 72.
std::uint64_t block_words(const Module& m, const channel_block_kind& kind, std::uint64_t classParam) {
    std::uint64_t perBand = 0;
    for (const auto& s : kind.segments) {
        perBand += saturating_mul(s.words.size(), s.perClassParam ? classParam : 1u);
    }
    const std::uint64_t perChannel = saturating_mul(perBand, kind.bandsPerChannel ? classParam : 1u);
    const std::uint64_t lanes = m.is_simd() ? 2 : 1;
    const std::uint64_t body = saturating_mul(saturating_mul(units(m, kind), lanes), perChannel);
    // The header is not added when doing so would overflow, leaving the saturated body as the
    // result.
    return body > std::numeric_limits<std::uint64_t>::max() - kind.header.size() ? body : body + kind.header.size();
}

std::uint32_t calc_weight(Module& m, const channel_block_kind& kind, std::uint32_t dim, const char* op) {
    const weight_formula& f = formula(kind.variant(m.is_simd()), dim);
    // x is only read, and class_param's size check only run, when the formula depends on it.
    const std::uint32_t x = f.perUnitParam != 0 ? class_param(m, kind, op) : 0u;
    const std::uint32_t n = channels(m, kind);
    const std::uint32_t count = f.perPair ? n / 2 : n;
    // Integer rate factor: 96000 gives 2, 48000 gives 1, 44100 gives 0.
    const std::uint32_t s = m.sampleRate / 48000;
    std::uint32_t value = (f.perUnit + f.perUnitParam * x + f.perUnitRate * s) * count + f.constant;
    // Only the cycles dimension carries the copy cost.
    if (dim == WGHT_CYCLES) value += copy_cost(m);
    return put_weight(m, dim, value);
}

// Program memory is the template length plus the copy cost.
std::uint32_t calc_prog_mem(Module& m) { return put_weight(m, WGHT_PROG_MEM, template_size(m) + copy_cost(m)); }

std::uint32_t param_offset(const Module& m, const channel_block_kind& kind, std::uint32_t ctrlId,
                           std::uint32_t first, std::uint32_t second) {
    const bool simd = m.is_simd();
    const auto place = std::find_if(kind.places.begin(), kind.places.end(),
                                    [ctrlId](const control_place& p) { return p.ctrlId == ctrlId; });
    if (place == kind.places.end()) {
        std::ostringstream line;
        line << qualified_name(m, "calc_param_offset") << kind.variant(simd).offsetSeparator << "Module Class "
             << m.modClassName << ", Parameter Type " << ctrlId << " unknown (or not yet implemented).";
        throw_no_such_param(m, line.str());
    }
    // With no paramName the kind has no class parameter, and x stays 0.
    const std::uint32_t x = kind.paramName ? lumeko::checked::at_index(m.paramsV, 0) : 0u;
    const std::uint32_t channel = kind.offsetChannel == index_arg::first ? first : second;
    const std::uint32_t band = kind.bandsPerChannel ? first : 0u;
    const std::uint32_t lanes = simd ? 2u : 1u;
    // Example: in SIMD, channel 5 lands in unit 2, lane 1.
    const std::uint32_t lane = simd ? channel % 2 : 0u;
    const std::uint32_t unit = simd ? channel / 2 : channel;

    std::uint32_t bandLen = 0;
    std::uint32_t segStart = 0;
    // One pass sums the band length over all segments and records where the target segment starts;
    // every segment takes lanes times its words.
    for (std::uint32_t k = 0; k < kind.segments.size(); ++k) {
        if (k == place->segment) segStart = bandLen;
        bandLen += lanes * segment_words(kind.segments[k], x);
    }
    const std::uint32_t channelLen = bandLen * (kind.bandsPerChannel ? x : 1u);
    const block_segment& seg = kind.segments[place->segment];
    std::uint32_t pos = place->word;
    // A whole_lane segment puts lane 1 after all of lane 0's words; an interleaved one alternates
    // lanes, so word 3 of lane 1 sits at 7.
    if (simd) pos = seg.lanes == lane_order::whole_lane ? lane * segment_words(seg, x) + pos : 2 * pos + lane;
    // Example: SIMD, header 5, segments of 5 and 1 words, no bands, target word 0 of the second
    // segment, channel 3: bandLen 12, segStart 10, unit 1, pos 1, giving 5 + 12 + 10 + 1 = 28.
    return static_cast<std::uint32_t>(kind.header.size()) + unit * channelLen + band * bandLen + segStart + pos;
}

void write_block(const Module& m, const channel_block_kind& kind, dsp_t& dsp, std::uint32_t modIdx,
                 std::uint32_t inpIdx, std::uint32_t outIdx) {
    const bool simd = m.is_simd();
    const block_variant& v = kind.variant(simd);
    const std::string fn = qualified_name(m, "writeParamV");
    const writer_ctx ctx{fn.c_str(), v.meterTag};
    // The SIMD block always names the first pair; SISD names the channel the
    // pipeline passes.
    const auto pick = [&](index_arg a) { return simd ? 0u : (a == index_arg::first ? inpIdx : outIdx); };

    std::uint32_t readAddr = 0;
    std::uint32_t x = 0;
    // Header items are written in table order; a side_chain_addr item uses the readAddr already
    // set, so it must follow read_addr or it is written as the output count alone.
    for (const auto& h : kind.header) {
        switch (h.item) {
            case header_item::channel_count: append_word(dsp, units(m, kind)); break;
            case header_item::read_addr:
                readAddr = read_addr(m, dsp, modIdx, pick(kind.readIndex), ctx);
                append_word(dsp, readAddr);
                break;
            case header_item::side_chain_addr: append_word(dsp, readAddr + m.nrOfOutputs); break;
            case header_item::write_addr:
                append_word(dsp, write_addr(m, dsp, modIdx, pick(kind.writeIndex), ctx));
                break;
            case header_item::meter_addr:
                append_word(dsp, meter_addr(m, dsp, modIdx, ctx) + pick(kind.meterIndex));
                break;
            case header_item::class_param:
                // Only this item sets x; a header without it leaves x at 0, so per-parameter
                // segments and bands write no words.
                x = class_param(m, kind, "writeParamV");
                append_word(dsp, x);
                break;
            case header_item::word: append_word(dsp, rate_word(dsp, h.word.word48k, h.word.wordOther)); break;
        }
    }
    // The band is built once and copied for every unit and band, so all channels start with
    // identical defaults.
    const std::vector<std::uint32_t> band = band_words(kind, dsp, simd, x);
    const std::uint32_t bands = kind.bandsPerChannel ? x : 1u;
    const std::uint32_t count = units(m, kind);
    for (std::uint32_t u = 0; u < count; ++u) {
        for (std::uint32_t b = 0; b < bands; ++b) dsp.paramMemV.insert(dsp.paramMemV.end(), band.begin(), band.end());
    }
}

}  // namespace channel_block

}  // namespace lumeko::devices::tavrinocompiler
