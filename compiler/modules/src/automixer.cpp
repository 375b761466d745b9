// Automixer modules: control tables, program templates, weights, control
// offsets and parameter blocks of AutomixerSISD and AutomixerSIMD.
#include "tavrinocompiler/modules/automixer.h"

#include <cmath>

namespace lumeko::devices::tavrinocompiler {

namespace {

// What a control of the table stands for; the offset follows from it.
enum class amx_role { rms, enable, freeze, meter };

// One row of a variant's control table; controls_of turns its position into the ctrl_id, and
// calc_param_offset looks the row up by that id to get its role and lane.
struct amx_control {
    // Passed through unchanged as the second member of the module_control_t built from this row.
    std::uint32_t relation;
    const char* name;
    amx_role role;
    std::uint32_t lane;  // SIMD lane of the per-lane settings, 0 otherwise
};

// Block layout (L = lanes): header of four words (channel or pair count,
// read address, write address, meter address), RMS / 0.5 / 3.0 each L times,
// n enable words, n zero words, 1e-9 and 2.0 once, then L freeze words.
struct automixer_variant {
    bool simd;
    std::uint32_t lanes;
    std::uint32_t cyclesBase;      // Cycles = 40 * units + cyclesBase + copy cost
    std::uint32_t paramPerUnit;    // ParamMem = paramPerUnit * units + paramBase
    std::uint32_t paramBase;
    std::uint32_t moduloPerInput;  // ModuloMem = moduloPerInput * n
    const char* writerTag;
    std::vector<amx_control> controls;
    std::vector<std::uint64_t> progTemplate;
};

// The per-lane settings, and with them the RMS control, start right after these four header words,
// at offset 4.
constexpr std::uint32_t HEADER_WORDS = 4;
// Shared by both variants; only the cycle base differs between them.
constexpr std::uint32_t CYCLES_PER_UNIT = 40;
constexpr std::uint32_t HALF = 0x3f000000;       // 0.5
constexpr std::uint32_t THREE = 0x40400000;      // 3.0
constexpr std::uint32_t TWO = 0x40000000;        // 2.0
constexpr std::uint32_t ENABLED = 1;

// Both variants are built once on first call; simd picks the SIMD one, which has two lanes,
// per-lane RMS and Freeze controls and its own program.
const automixer_variant& variant(bool simd) {
    static const automixer_variant sisd{
        false, 1, 40, 2, 10, 8, ": MODCLASS_AUTOMIXER_SISD, Module Idx ",
        {{0, "RMS", amx_role::rms, 0},
         {1, "Enable", amx_role::enable, 0},
         {0, "Freeze", amx_role::freeze, 0},
         {5, "Address_of_Meter_Data", amx_role::meter, 0}},
        {
            0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000, 0x703f11000000, 0x59be000a1de0,
            0x59be00800000, 0x59be04000000, 0x717e09800000, 0x717e09000000, 0x43f10000000, 0x71be0d800000,
            0x717e0a800000, 0xd0200000017, 0x279632800000, 0x23e0033000b, 0x110000a1560, 0x5b3f01930955,
            0x13e00082339, 0x13e00130330, 0x13e00081339, 0x5b3f818c5430, 0x704902000000, 0x13e00130c44,
            0x13e00130cc3, 0x13e00594c40, 0x13e0013044c, 0x13e00130c44, 0x13e00130cc3, 0x13e00594c40,
            0x13e0013044c, 0x13e00130c44, 0x13e00130cc3, 0x13e00594c40, 0x13e0013044c, 0x13e00130334,
            0x59be81881dd3, 0x59be05000000, 0x707f800e2cad, 0x703e028c40c0, 0x59be05930c0c, 0x13e0059501c,
            0x13e00130c0c, 0x13e0059501c, 0x13e00130c0c, 0x13e0059501c, 0x13e00130005, 0x59be018a1de0,
            0xd020000000b, 0x2b82f4000000, 0x258564930110, 0x557f058e1117, 0x23e00330002, 0x110000a1170,
            0x23e00330003, 0x130000a1190, 0x5b3f80882a71, 0x13e000e2aab, 0x55bf85130118, 0x53bf80881dd1,
            0x53bf86800000, 0x0,
        }};
    // Its controls name lane 0 "_odd" and lane 1 "_even"; Enable and the meter control keep lane
    // 0.
    static const automixer_variant simdV{
        true, 2, 57, 4, 14, 4, ": MODCLASS_AUTOMIXER_SIMD, Module Idx ",
        {{0, "RMS_odd", amx_role::rms, 0},
         {0, "RMS_even", amx_role::rms, 1},
         {1, "Enable", amx_role::enable, 0},
         {0, "Freeze_odd", amx_role::freeze, 0},
         {0, "Freeze_even", amx_role::freeze, 1},
         {5, "Address_of_Meter_Data", amx_role::meter, 0}},
        {
            0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000, 0x13e00001322, 0x703f91000000,
            0x140200200000, 0x0, 0x593e000a1de0, 0x593e00800000, 0x593e04000000, 0x717e09800000,
            0x717e09000000, 0x43f10000000, 0x71be0d800000, 0x717e0a800000, 0xd0200000017, 0x271622800000,
            0x23e0033000b, 0x110000a1560, 0x5b3f01930955, 0x13e00082339, 0x13e00130330, 0x13e00081339,
            0x5b3f818c5430, 0x704902000000, 0x13e00130c44, 0x13e00130cc3, 0x13e00594c40, 0x13e0013044c,
            0x13e00130c44, 0x13e00130cc3, 0x13e00594c40, 0x13e0013044c, 0x13e00130c44, 0x13e00130cc3,
            0x13e00594c40, 0x13e0013044c, 0x13e00130334, 0x593e81881dd3, 0x142200200000, 0x0,
            0x75fe86000000, 0x59be05081ccd, 0x707f800e2cac, 0x703e028c40c0, 0x59be05930c0c, 0x13e0059501c,
            0x13e00130c0c, 0x13e0059501c, 0x13e00130c0c, 0x13e0059501c, 0x13e00130005, 0x703e28000000,
            0x140200200000, 0x0, 0x593e018a1de0, 0xd020000000b, 0x2b02e4000000, 0x250564930110,
            0x557f058e1117, 0x23e00330002, 0x110000a1170, 0x23e00330003, 0x130000a1190, 0x5b3f80882a71,
            0x13e000e2aab, 0x553f85130118, 0x533f80881dd1, 0x142200200000, 0x0, 0x75fe86000000,
            0x13e00081ccd, 0x53bf86000000, 0x0,
        }};
    return simd ? simdV : sisd;
}

// Only index 34 is SIMD; 33, the other instantiated index, gets the SISD variant.
constexpr bool simd_idx(std::uint32_t idx) { return idx == 34; }

// Ids run 0, 1, 2, ... in table order, which is what lets calc_param_offset index v.controls by
// ctrl_id.
std::vector<module_control_t> controls_of(const automixer_variant& v) {
    std::vector<module_control_t> controls;
    std::uint32_t id = 0;
    for (const auto& c : v.controls) controls.push_back(module_control_t{id++, c.relation, c.name});
    return controls;
}

// Channel count for SISD, pair count for SIMD.
std::uint32_t units(const Module& m, const automixer_variant& v) { return v.simd ? m.nrOfInputs / 2 : m.nrOfInputs; }

}  // namespace

// Both arguments come from the same static variant, so the control table and the program template
// always belong to one variant.
template <std::uint32_t Idx>
AutomixerModule<Idx>::AutomixerModule()
    : FamilyModule<Idx>(controls_of(variant(simd_idx(Idx))), variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t AutomixerModule<Idx>::calc_cycles() {
    const auto& v = variant(simd_idx(Idx));
    // With 4 inputs, SISD gives 40 * 4 + 40 = 200 plus copy cost, and SIMD gives 40 * 2 + 57 = 137
    // plus copy cost, since SIMD units are pairs.
    return put_weight(*this, WGHT_CYCLES, CYCLES_PER_UNIT * units(*this, v) + v.cyclesBase + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t AutomixerModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t AutomixerModule<Idx>::calc_param_mem() {
    const auto& v = variant(simd_idx(Idx));
    // With 4 inputs, SISD gives 2 * 4 + 10 = 18 words and SIMD 4 * 2 + 14 = 22, the sizes of the
    // blocks writeParamV appends: 4 + 3 + 4 + 4 + 2 + 1 and 4 + 6 + 4 + 4 + 2 + 2.
    return put_weight(*this, WGHT_PARAM_MEM, v.paramPerUnit * units(*this, v) + v.paramBase);
}

template <std::uint32_t Idx>
std::uint32_t AutomixerModule<Idx>::calc_modulo_mem() {
    // Sized by inputs, not units: 8 words per input for SISD and 4 for SIMD, so 4 inputs take 32
    // or 16 words.
    return put_weight(*this, WGHT_MODULO_MEM, variant(simd_idx(Idx)).moduloPerInput * this->nrOfInputs);
}

template <std::uint32_t Idx>
std::uint32_t AutomixerModule<Idx>::calc_meter_mem() {
    // One meter word per input in both variants; writeParamV offsets the SISD meter address by the
    // input index within this range.
    return put_weight(*this, WGHT_METER_MEM, this->nrOfInputs);
}

template <std::uint32_t Idx>
std::uint32_t AutomixerModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                      std::uint32_t) const {
    const auto& v = variant(simd_idx(Idx));
    const std::uint32_t settings = HEADER_WORDS;                   // RMS, 0.5, 3.0 per lane
    // 3 * lanes skips RMS, 0.5 and 3.0, each written once per lane.
    const std::uint32_t enables = settings + 3 * v.lanes;          // n enable words, n zeros
    // Worked for 4 inputs: SISD gets settings 4, enables 7 and freezes 17; SIMD gets settings 4,
    // enables 10 and freezes 20.
    const std::uint32_t freezes = enables + 2 * this->nrOfInputs + 2;  // after 1e-9 and 2.0
    if (control.ctrl_id < v.controls.size()) {
        const auto& c = v.controls[control.ctrl_id];
        switch (c.role) {
            // RMS_even, lane 1, lands at 5, right after RMS_odd at 4.
            case amx_role::rms: return settings + c.lane;
            // Enable is per input, so inpIdx picks its word among the n enable words.
            case amx_role::enable: return enables + inpIdx;
            case amx_role::freeze: return freezes + c.lane;
            // Falls out of the switch to the throw below, like any ctrl_id past the table's end.
            case amx_role::meter: break;  // its words live in meter memory
        }
    }
    throw_no_such_param(*this, qualified_name(*this, "calc_param_offset") + ": Module Class " + this->modClassName +
                                   ", Parameter Type " + std::to_string(control.ctrl_id) +
                                   " unknown (or not yet implemented).");
}

template <std::uint32_t Idx>
void AutomixerModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx,
                                       std::uint32_t inpIdx, std::uint32_t outIdx) const {
    dsp_t& dsp = *dspIt;
    const auto& v = variant(simd_idx(Idx));
    const std::string fn = qualified_name(*this, "writeParamV");
    const writer_ctx ctx{fn.c_str(), v.writerTag};
    // The SIMD block names the first pair whatever the indices say.
    const std::uint32_t inp = v.simd ? 0 : inpIdx;
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, inp, ctx);
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, v.simd ? 0 : outIdx, ctx);
    append_word(dsp, units(*this, v));
    append_word(dsp, readAddr);
    append_word(dsp, writeAddr);
    append_word(dsp, meter_addr(*this, dsp, modIdx, ctx) + inp);
    // At 48 kHz the RMS word becomes e^(-1/48000) ≈ 0.9999792, written once per lane.
    const double fs = rate_word(dsp, 48000, 96000);
    append_lanes(dsp, v.simd, float_word(std::exp(-1.0 / fs)));
    append_lanes(dsp, v.simd, HALF);
    append_lanes(dsp, v.simd, THREE);
    // The enable and zero runs are sized by nrOfInputs in both variants, matching the 2 *
    // nrOfInputs that calc_param_offset skips before the freezes.
    append_channels(dsp, this->nrOfInputs, ENABLED);
    append_channels(dsp, this->nrOfInputs, 0);
    append_word(dsp, float_word(1e-9));
    append_word(dsp, TWO);
    // The freeze words close the block, one per lane, at the offset calc_param_offset computes for
    // Freeze.
    append_lanes(dsp, v.simd, 0);  // Freeze
}

// Emits every member of both instantiations here, where the member definitions are.
template class AutomixerModule<33>;
template class AutomixerModule<34>;

AutomixerSISDModule::~AutomixerSISDModule() = default;
AutomixerSIMDModule::~AutomixerSIMDModule() = default;

namespace {
// Registers both automixer classes during static initialization of this file; the bool is never
// read.
[[maybe_unused]] const bool registered = register_module_classes<AutomixerSISDModule, AutomixerSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
