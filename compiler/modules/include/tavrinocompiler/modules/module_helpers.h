// Helpers shared by the module classes, so that each kind is mostly tables:
//
// - family_of(idx): the class-family row (class-name text, SIMD flag, SISD and
//   SIMD index) of every ModuleClassIdx; FamilyModule<Idx> is the base that
//   stores index and name from that row and answers is_simd, try_odd_split,
//   get_sisd_class_idx and get_simd_class_idx from it. A class then reads:
//     class GainSISDModule : public FamilyModule<2> {
//     public:
//         GainSISDModule() : FamilyModule(make_controls({{0, "Fade"}, {1, "Gain"}}), {0x59be04800000, ...}) {}
//         ...
//     };
// - make_controls: a control table from {relation, name} rows (ids in order).
// - put_weight(m, dim, v): stores a weight (checked index), returns it;
//   copy_cost(m): 0 when inputs are consecutive, else 2n.
// - rate_word(dsp, w48, wOther): the 48 kHz word when dsp.sampleRate is
//   exactly 48000, else the other; float_word(x): a double rounded once to
//   float, as its bit pattern.
// - append_word / append_lanes / append_channels: append one word, a word per
//   lane (twice for SIMD), or a word for each channel.
// - lane_offset(simd, first, wordsPerChannel, ch, j): offset of word j of
//   channel ch when SISD channels have runs of wordsPerChannel words and SIMD
//   pairs interleave them per lane.
// - qualified_name(m, "writeParamV"): "GainSISDModule::writeParamV".
// - Failure texts: param_unknown_text + throw_no_such_param (calc_param_offset),
//   throw_fatal (writeParamV, set_io_mask). error_sink::stdout_line writes the
//   line to standard output instead of the log (Expander, Noise gate).
// - read_addr / write_addr: a module's read or write address, bounds-checked:
//   a missing entry is the class's fatal error. meter_addr / delay_addr: the
//   module's entry in modMeterMemAddrM / modDelayMemAddrM or the class's
//   "... empty!!!" fatal error.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavrinocompiler/modules/module.h"

namespace lumeko::devices::tavrinocompiler {

// ---- family table ---------------------------------------------------------

struct module_family_t {
    std::uint32_t classIdx;
    const char* className;  // the text the constructor stores in modClassName
    bool isSimd;
    std::uint32_t sisdIdx;
    std::uint32_t simdIdx;
};

// Highest class index; index 40 belongs to no class.
inline constexpr std::uint32_t MAX_MODULE_CLASS_IDX = 51;
inline constexpr std::uint32_t NO_CLASS_IDX = 40;

// The 51 rows in index order.
const std::vector<module_family_t>& module_families();
// The row of a class index; throws std::out_of_range "invalid map<K, T> key"
// for 40 and indices above 51.
const module_family_t& family_of(std::uint32_t classIdx);

template <std::uint32_t Idx>
class FamilyModule : public Module {
public:
    static constexpr std::uint32_t class_idx = Idx;

    FamilyModule(std::vector<module_control_t> controls, std::vector<std::uint64_t> progTemplate) {
        modClassIdx = static_cast<ModuleClassIdx>(Idx);
        modClassName = family_of(Idx).className;
        controlV = std::move(controls);
        progTemplateV = std::move(progTemplate);
    }
    ~FamilyModule() override = default;

    void prepare_io_mask() override {}
    bool is_simd() const override { return family_of(Idx).isSimd; }
    bool try_odd_split() override {
        // SIMD classes leave the flag alone; the others keep the base body.
        return family_of(Idx).isSimd ? false : Module::try_odd_split();
    }
    ModuleClassIdx get_sisd_class_idx() const override {
        return static_cast<ModuleClassIdx>(family_of(Idx).sisdIdx);
    }
    ModuleClassIdx get_simd_class_idx() const override {
        return static_cast<ModuleClassIdx>(family_of(Idx).simdIdx);
    }
};

// ---- control tables ---------------------------------------------------------

struct control_row {
    std::uint32_t relation;
    const char* name;
};

// Control ids are the row numbers 0, 1, 2, ...
std::vector<module_control_t> make_controls(std::initializer_list<control_row> rows);

// ---- weights ----------------------------------------------------------------

std::uint32_t put_weight(Module& m, std::uint32_t dim, std::uint32_t value);
inline std::uint32_t copy_cost(const Module& m) { return m.inpConsecutive ? 0u : 2u * m.nrOfInputs; }
inline std::uint32_t template_size(const Module& m) { return static_cast<std::uint32_t>(m.progTemplateV.size()); }

// ---- words ------------------------------------------------------------------

inline std::uint32_t rate_word(const dsp_t& dsp, std::uint32_t word48k, std::uint32_t wordOther) {
    return dsp.sampleRate == 48000 ? word48k : wordOther;
}
inline std::uint32_t float_word(double value) { return std::bit_cast<std::uint32_t>(static_cast<float>(value)); }

inline void append_word(dsp_t& dsp, std::uint32_t word) { dsp.paramMemV.push_back(word); }
// Once for SISD, twice (lane 0, lane 1) for SIMD.
inline void append_lanes(dsp_t& dsp, bool simd, std::uint32_t word) {
    dsp.paramMemV.push_back(word);
    if (simd) dsp.paramMemV.push_back(word);
}
inline void append_channels(dsp_t& dsp, std::uint32_t count, std::uint32_t word) {
    dsp.paramMemV.insert(dsp.paramMemV.end(), count, word);
}

inline std::uint32_t lane_offset(bool simd, std::uint32_t first, std::uint32_t wordsPerChannel, std::uint32_t ch,
                                 std::uint32_t j) {
    if (!simd) return first + ch * wordsPerChannel + j;
    return first + (ch / 2) * 2 * wordsPerChannel + 2 * j + (ch % 2);
}

// ---- failures ---------------------------------------------------------------

// "<class-name text>Module::<op>", e.g. "GainSISDModule::calc_param_offset".
inline std::string qualified_name(const Module& m, const char* op) { return m.modClassName + "Module::" + op; }

enum class error_sink { log, stdout_line };

inline constexpr const char* FATAL_ERROR_TEXT = "FATAL DSP Compiler ERROR, exiting!!!";
inline constexpr const char* NO_SUCH_PARAM_TEXT = "No such param!";

// "<fn>(): Module Class <name>, Parameter Type <id> unknown (or not yet implemented)."
std::string param_unknown_text(const Module& m, const std::string& fn, std::uint32_t ctrlId);

// Writes the line and throws std::out_of_range "No such param!".
[[noreturn]] void throw_no_such_param(const Module& m, const std::string& line, error_sink sink = error_sink::log);
// The common case: the unknown-control line for fn, then the throw.
[[noreturn]] void throw_unknown_param(const Module& m, const std::string& fn, std::uint32_t ctrlId,
                                      error_sink sink = error_sink::log);
// Writes the line and throws std::runtime_error "FATAL DSP Compiler ERROR, exiting!!!".
[[noreturn]] void throw_fatal(const Module& m, const std::string& line, error_sink sink = error_sink::log);

// Where a writer reports: fn is the qualified name ("GainSISDModule::writeParamV"),
// tag the text between it and the module index for the memory-map failures
// ("(): MODCLASS_METER_PEAK_SISD, Module Idx ").
struct writer_ctx {
    const char* fn;
    const char* tag = "";
    error_sink sink = error_sink::log;
};

// Entry idx of the module's read (write) addresses; a missing entry fails
// with "<fn>(): Module Class <name>, Module Idx <modIdx> has no read address <idx>!!!".
std::uint32_t read_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, std::uint32_t idx,
                        const writer_ctx& ctx);
std::uint32_t write_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, std::uint32_t idx,
                         const writer_ctx& ctx);
// The module's entry in modMeterMemAddrM; missing: "<fn><tag><modIdx> modMeterMemAddrM empty!!!".
std::uint32_t meter_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, const writer_ctx& ctx);
// The module's entry in modDelayMemAddrM; missing: "<fn><tag><modIdx><missingText>".
std::uint32_t delay_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, const writer_ctx& ctx,
                         const char* missingText = " modDelayMemAddrM empty!!!");

}  // namespace lumeko::devices::tavrinocompiler
