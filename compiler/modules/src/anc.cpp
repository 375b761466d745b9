// ANC module: control table, program template, weights, control offsets and
// parameter block of ANCSISD.
#include "tavrinocompiler/modules/anc.h"

#include <array>
#include <cmath>

namespace lumeko::devices::tavrinocompiler {

namespace {

// Built once on first call and returned by reference to the constructor.
const std::vector<std::uint64_t>& anc_template() {
    static const std::vector<std::uint64_t> words{
        0x59be0c000000, 0x59be0c800000, 0x59be0d800000, 0x59be0d000000, 0x298028800000, 0x597e01130811,
        0x13e00082428, 0x13e00130440, 0x13e00081448, 0x3988e8800000, 0x59be01821960, 0x59be05000000,
        0x59be0588a043, 0x1020002aab0, 0x59fe0100a0a6, 0x704505000000, 0x10400029990, 0x3934b4930811,
        0x13e00082528, 0x13e00130550, 0x13e00081558, 0x59fe0600a096, 0x700102800000, 0x392ab293055c,
        0x59be000c1250, 0x13e00022a20, 0x13e000bd85a, 0x703e11029b20, 0x13e0002a000, 0x13e00062226,
        0x13e00061220, 0x703f10000000, 0x59be01862bb6, 0x59be00061bb0, 0x70bf90800000, 0x483e05800000,
        0x487e06082538, 0x43f10000000, 0x13e0059821c, 0x59be05d85193, 0x717e0a882110, 0x59be01930015,
        0x59be0208120c, 0x59be040e122b, 0x13e0000a086, 0x702181000000, 0x13e0000a096, 0x700181000000,
        0x13e00082523, 0x13e000b0250, 0x13e00130834, 0x13e000e1228, 0x13e000e0225, 0x59be04081223,
        0x517f0080a086, 0x706181000000, 0x55bf81130112, 0x3b6470800000, 0x0,
    };
    return words;
}

// Cycles do not depend on channels: 67 plus whatever copy_cost adds for this module.
constexpr std::uint32_t CYCLES_BASE = 67;
// Must equal the words writeParamV appends: 4 addresses, 10 settings through QUARTER, 28 table
// words, then Maximum Gain, 1.0, fading speed, Freeze and Bypass, so 4 + 10 + 28 + 5 = 47.
constexpr std::uint32_t PARAM_WORDS = 47;
constexpr std::uint32_t METER_WORDS = 3;

// Offsets of the module-wide controls, by ctrl_id 0 to 9; the meter control
// (ctrl_id 10) has its words in meter memory.
constexpr std::array<std::uint32_t, 10> CONTROL_OFFSET{4, 6, 7, 10, 11, 14, 42, 44, 45, 46};

constexpr std::uint32_t LUT_NORMALIZATION = 0x4cc35001;  // 102400008.0, as the DSP code expects it
// Written as a header word and also used as the number of table words, so the two always agree.
constexpr std::uint32_t LUT_SIZE = 28;
constexpr std::uint32_t TWO = 0x40000000;
constexpr std::uint32_t QUARTER = 0x3e800000;
constexpr std::uint32_t ONE = 0x3f800000;

}  // namespace

// Kept in the order of CONTROL_OFFSET: RMS is at offset 4, Gap Threshold at 6, and so on up to
// Bypass at 46, with the meter control last.
ANCSISDModule::ANCSISDModule()
    : FamilyModule(make_controls({{0, "RMS"},
                                  {0, "Gap Threshold"},
                                  {0, "Gap Time"},
                                  {0, "Look-up Table Normalization"},
                                  {0, "Look-up Table Size"},
                                  {0, "Look-up Table"},
                                  {0, "Maximum Gain"},
                                  {0, "Gain-fading speed"},
                                  {0, "Freeze"},
                                  {0, "Bypass"},
                                  {7, "Address_of_Meter_Data"}}),
                   anc_template()) {}

ANCSISDModule::~ANCSISDModule() = default;

std::uint32_t ANCSISDModule::calc_cycles() { return put_weight(*this, WGHT_CYCLES, CYCLES_BASE + copy_cost(*this)); }

std::uint32_t ANCSISDModule::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

std::uint32_t ANCSISDModule::calc_param_mem() { return put_weight(*this, WGHT_PARAM_MEM, PARAM_WORDS); }

std::uint32_t ANCSISDModule::calc_modulo_mem() { return put_weight(*this, WGHT_MODULO_MEM, 0); }

std::uint32_t ANCSISDModule::calc_meter_mem() { return put_weight(*this, WGHT_METER_MEM, METER_WORDS); }

// Input and output indices are ignored because every control is module-wide; for example ctrl_id 6
// (Maximum Gain) returns 42, where writeParamV puts sqrt(10).
std::uint32_t ANCSISDModule::calc_param_offset(module_control_t control, std::uint32_t, std::uint32_t) const {
    if (control.ctrl_id < CONTROL_OFFSET.size()) return CONTROL_OFFSET[control.ctrl_id];
    // Reached for ctrl_id 10 and above, including the meter control, whose words are not in the
    // parameter block.
    throw_no_such_param(*this, qualified_name(*this, "calc_param_offset") + ": Module Class " + modClassName +
                                   ", Parameter Type " + std::to_string(control.ctrl_id) +
                                   " unknown (or not yet implemented).");
}

void ANCSISDModule::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t,
                                std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    const writer_ctx ctx{fn.c_str(), ": MODCLASS_ANC_SISD, Module Idx "};
    // The program reads input 0 (signal) and input 1 (reference) and writes output 0.
    const std::uint32_t read0 = read_addr(*this, dsp, modIdx, 0, ctx);
    const std::uint32_t write0 = write_addr(*this, dsp, modIdx, 0, ctx);
    const std::uint32_t read1 = read_addr(*this, dsp, modIdx, 1, ctx);
    append_word(dsp, read0);
    append_word(dsp, write0);
    append_word(dsp, read1);
    append_word(dsp, meter_addr(*this, dsp, modIdx, ctx));
    // rate_word picks 48000 or 96000 from the DSP's rate; every time-based setting below is
    // derived from it.
    const std::uint32_t fs = rate_word(dsp, 48000, 96000);
    // At 48 kHz this is 10^(-10/48000) ≈ 0.99952.
    append_word(dsp, float_word(std::pow(10.0, -10.0 / fs)));  // RMS
    append_word(dsp, 0);
    append_word(dsp, float_word(0.001));  // Gap Threshold
    append_word(dsp, fs);                 // Gap Time: one second
    append_word(dsp, fs);
    append_word(dsp, 0);
    append_word(dsp, LUT_NORMALIZATION);
    append_word(dsp, LUT_SIZE);
    append_word(dsp, TWO);
    append_word(dsp, QUARTER);
    // Writes 28 copies of 1.0 at offsets 14 to 41, matching LUT_SIZE and the Maximum Gain offset
    // 42 that follows.
    append_channels(dsp, LUT_SIZE, ONE);             // Look-up Table: flat
    append_word(dsp, float_word(std::sqrt(10.0)));   // Maximum Gain: +10 dB
    append_word(dsp, ONE);
    // Gain-fading speed: the per-sample step of 1 dB per second.
    append_word(dsp, float_word(std::pow(10.0, 1.0 / (20.0 * fs)) - 1.0));
    append_word(dsp, 0);  // Freeze
    append_word(dsp, 0);  // Bypass
}

namespace {
// Registers ANCSISDModule during static initialization of this file; the bool is never read.
[[maybe_unused]] const bool registered = register_module_classes<ANCSISDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
