// Dynamics engine: control tables, weights, control offsets and parameter
// blocks of every kind described by a dyn_kind (see dynamics.h).
#include "tavrinocompiler/modules/dynamics.h"

#include <sstream>

#include <tavrinocompilerinterface/dsp_overlay.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace overlay = lumeko::devices::tavrinocompilerinterface::dsp_overlay;

// A null name removes the field from that variant entirely: it gets no control id and no words.
const char* field_name(const dyn_field& field, bool simd) { return simd ? field.simdName : field.sisdName; }

std::uint32_t field_word(const dyn_field& field, const dsp_t& dsp, std::uint32_t j) {
    // A non-empty words table gives word j its own default. Otherwise the single word is repeated
    // for every j. rate_word then picks the at48k or other value for the DSP's rate.
    const dyn_word& w = field.words.empty() ? field.word : field.words[j];
    return rate_word(dsp, w.at48k, w.other);
}

bool sized_by_inputs(const dyn_kind& kind) { return kind.fieldRelation == overlay::per_input; }

std::uint32_t channels(const Module& m, const dyn_kind& kind) {
    // This count drives control offsets, block size and the weights alike.
    return sized_by_inputs(kind) ? m.nrOfInputs : m.nrOfOutputs;
}

// Channels (SISD) or channel pairs (SIMD): the number of runs in the block.
std::uint32_t units(const Module& m, const dyn_kind& kind) {
    // Integer halving means an odd count in SIMD drops the last channel. For example, 5 outputs
    // give 2 runs.
    return m.is_simd() ? channels(m, kind) / 2 : channels(m, kind);
}

// Words of one channel, summed over the fields the class has.
std::uint32_t channel_words(const dyn_kind& kind, bool simd) {
    std::uint32_t words = 0;
    for (const auto& field : kind.fields) {
        // Only fields named for this variant count toward the total.
        if (field_name(field, simd) != nullptr) words += field.length;
    }
    return words;
}

// Each SIMD run holds both lanes of a pair. For the ducker, 9 words per channel give 18 words per
// run.
std::uint32_t run_words(const dyn_kind& kind, bool simd) { return (simd ? 2 : 1) * channel_words(kind, simd); }

std::uint32_t header_words(const dyn_kind& kind, bool simd) {
    // Header words come first in the block, before any run.
    return static_cast<std::uint32_t>(dyn_variant_of(kind, simd).header.size());
}

}  // namespace

const dyn_variant& dyn_variant_of(const dyn_kind& kind, bool simd) { return simd ? kind.simd : kind.sisd; }

std::vector<module_control_t> dyn_controls(const dyn_kind& kind, bool simd) {
    std::vector<module_control_t> controls;
    std::uint32_t id = 0;
    for (const auto& field : kind.fields) {
        // Ids are consecutive over named fields only, so they can differ between SISD and SIMD.
        if (const char* name = field_name(field, simd)) controls.push_back({id++, kind.fieldRelation, name});
    }
    // The meter control always takes the id after the last field. Its words are not part of the
    // block.
    controls.push_back({id, kind.meterRelation, DYN_METER_CONTROL});
    return controls;
}

std::vector<std::uint64_t> dyn_template(const dyn_kind& kind, bool simd) {
    const auto words = dyn_variant_of(kind, simd).progTemplate;
    return {words.begin(), words.end()};
}

// Cycles are a fixed cost per unit (channel or pair), plus a base, plus the module's copy cost.
std::uint32_t dyn_calc_cycles(Module& m, const dyn_kind& kind) {
    const dyn_variant& v = dyn_variant_of(kind, m.is_simd());
    return put_weight(m, WGHT_CYCLES, v.cyclesPerUnit * units(m, kind) + v.cyclesBase + copy_cost(m));
}

// The kind is unused: program memory is the template length plus the copy cost.
std::uint32_t dyn_calc_prog_mem(Module& m, const dyn_kind&) {
    return put_weight(m, WGHT_PROG_MEM, template_size(m) + copy_cost(m));
}

std::uint32_t dyn_calc_param_mem(Module& m, const dyn_kind& kind) {
    const bool simd = m.is_simd();
    // For example, ducker SISD with 4 outputs needs the header words plus 8 × 4 = 32.
    return put_weight(m, WGHT_PARAM_MEM, header_words(kind, simd) + run_words(kind, simd) * units(m, kind));
}

std::uint32_t dyn_calc_modulo_mem(Module& m, const dyn_kind& kind) {
    const dyn_variant& v = dyn_variant_of(kind, m.is_simd());
    // Integer division gives 1 at 48 kHz, 2 at 96 kHz, and 0 below 48000.
    const std::uint32_t s = m.sampleRate / 48000;
    const std::uint32_t count = v.moduloPerPair ? channels(m, kind) / 2 : channels(m, kind);
    return put_weight(m, WGHT_MODULO_MEM, (v.moduloPerRate * s + v.moduloBase) * count);
}

std::uint32_t dyn_calc_meter_mem(Module& m, const dyn_kind& kind) {
    return put_weight(m, WGHT_METER_MEM, channels(m, kind));
}

// The walk mirrors the order dyn_write_params writes in. The offset is the header, then the whole
// runs before this channel, then the field's place within its run. Example: expander SIMD, Look-up
// Table (start 2, length 42), channel 3. run_words is 100, so run = header + 100. Lane 1 is split,
// so the result is run + 4 + 42, that is header + 146.
std::uint32_t dyn_param_offset(const Module& m, const dyn_kind& kind, std::uint32_t ctrlId, std::uint32_t inpIdx,
                               std::uint32_t outIdx) {
    const bool simd = m.is_simd();
    const std::uint32_t channel = sized_by_inputs(kind) ? inpIdx : outIdx;
    std::uint32_t id = 0;
    std::uint32_t start = 0;  // the field's first word within one channel's words
    for (const auto& field : kind.fields) {
        if (field_name(field, simd) == nullptr) continue;
        if (id == ctrlId) {
            const std::uint32_t run = header_words(kind, simd) + run_words(kind, simd) * (simd ? channel / 2 : channel);
            if (!simd) return run + start;
            const std::uint32_t lane = channel % 2;
            // A split field stores lane 0's full length and then lane 1's. An interleaved field
            // alternates lanes word by word.
            return run + 2 * start + (field.lanes == dyn_lanes::split ? lane * field.length : lane);
        }
        start += field.length;
        ++id;
    }
    // The meter control and anything past it: their words are not in the block.
    std::ostringstream line;
    // Reached for the meter control and any id past the named fields.
    line << qualified_name(m, "calc_param_offset") << dyn_variant_of(kind, simd).offsetSep << "Module Class "
         << m.modClassName << ", Parameter Type " << ctrlId << " unknown (or not yet implemented).";
    throw_no_such_param(m, line.str(), kind.sink);
}

// Writes the header recipe in order, then one run per unit in the same field order that
// dyn_param_offset walks. Every channel gets the same defaults.
void dyn_write_params(const Module& m, const dyn_kind& kind, dsp_t& dsp, std::uint32_t modIdx, std::uint32_t inpIdx,
                      std::uint32_t outIdx) {
    const bool simd = m.is_simd();
    const dyn_variant& v = dyn_variant_of(kind, simd);
    const std::string fn = qualified_name(m, "writeParamV");
    const writer_ctx ctx{fn.c_str(), v.meterTag, kind.sink};
    // The SIMD block always names the first input, output and meter word.
    const std::uint32_t readIdx = simd ? 0 : inpIdx;
    const std::uint32_t writeIdx = simd ? 0 : outIdx;
    // In SISD, the meter word points at this input's own meter slot.
    const std::uint32_t meterShift = simd ? 0 : inpIdx;
    const std::uint32_t count = channels(m, kind);

    // Kept for read_plus_count. If the header has no read item before that one, only the count is
    // written.
    std::uint32_t readAddr = 0;
    for (const auto& head : v.header) {
        switch (head.what) {
            // For SIMD the count word is the number of pairs.
            case dyn_head::count: append_word(dsp, simd ? count / 2 : count); break;
            case dyn_head::read:
                readAddr = read_addr(m, dsp, modIdx, readIdx, ctx);
                append_word(dsp, readAddr);
                break;
            case dyn_head::read_plus_count: append_word(dsp, readAddr + count); break;
            case dyn_head::write: append_word(dsp, write_addr(m, dsp, modIdx, writeIdx, ctx)); break;
            case dyn_head::meter: append_word(dsp, meter_addr(m, dsp, modIdx, ctx) + meterShift); break;
            case dyn_head::constant: append_word(dsp, rate_word(dsp, head.value.at48k, head.value.other)); break;
        }
    }

    const std::uint32_t runs = units(m, kind);
    for (std::uint32_t r = 0; r < runs; ++r) {
        for (const auto& field : kind.fields) {
            if (field_name(field, simd) == nullptr) continue;
            if (!simd) {
                for (std::uint32_t j = 0; j < field.length; ++j) append_word(dsp, field_word(field, dsp, j));
            } else if (field.lanes == dyn_lanes::split) {
                // Both lanes receive the same defaults. Lane 1's block follows lane 0's, matching
                // the lane * length offset.
                for (int lane = 0; lane < 2; ++lane) {
                    for (std::uint32_t j = 0; j < field.length; ++j) append_word(dsp, field_word(field, dsp, j));
                }
            } else {
                for (std::uint32_t j = 0; j < field.length; ++j) append_lanes(dsp, true, field_word(field, dsp, j));
            }
        }
    }
}

}  // namespace lumeko::devices::tavrinocompiler
