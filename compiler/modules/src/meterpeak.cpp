// MeterPeak modules: control table, program templates, weights and the
// three-word parameter block of MeterPeakSISD and MeterPeakSIMD.
#include "tavrinocompiler/modules/meterpeak.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr std::uint32_t PARAM_WORDS = 3;

struct meterpeak_variant {
    std::uint32_t cyclesBase;  // Cycles = 3 * units + cyclesBase + copy cost
    const char* tag;           // text between the operation and the module index
    std::vector<std::uint64_t> progTemplate;
};

constexpr bool simd_idx(std::uint32_t idx) { return idx == 9; }

const meterpeak_variant& variant(bool simd) {
    static const meterpeak_variant sisd{
        13, "(): MODCLASS_METER_PEAK_SISD, Module Idx ",
        {0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x51bf04000000, 0xd0200000003, 0x537f048b0880,
         0x51bf040e2a89, 0x53bf85000000, 0x0}};
    static const meterpeak_variant simdV{
        18, "(): MODCLASS_METER_PEAK_SIMD, Module Idx ",
        {0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x140200200000, 0x0, 0x513f04000000, 0xd0200000003,
         0x537f048b0880, 0x513f040e2a89, 0x533f85000000, 0x142200200000, 0x0, 0x0}};
    return simd ? simdV : sisd;
}

}  // namespace

template <std::uint32_t Idx>
MeterPeakModule<Idx>::MeterPeakModule()
    : FamilyModule<Idx>(make_controls({{5, "Address_of_Meter_Data"}}), variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t MeterPeakModule<Idx>::calc_cycles() {
    const std::uint32_t units = simd_idx(Idx) ? this->nrOfInputs / 2 : this->nrOfInputs;
    return put_weight(*this, WGHT_CYCLES, 3 * units + variant(simd_idx(Idx)).cyclesBase + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t MeterPeakModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t MeterPeakModule<Idx>::calc_param_mem() {
    return put_weight(*this, WGHT_PARAM_MEM, PARAM_WORDS);
}

template <std::uint32_t Idx>
std::uint32_t MeterPeakModule<Idx>::calc_meter_mem() {
    // One meter word per input: the pipeline reserves them and maps the first.
    return put_weight(*this, WGHT_METER_MEM, this->nrOfInputs);
}

template <std::uint32_t Idx>
std::uint32_t MeterPeakModule<Idx>::calc_param_offset(module_control_t, std::uint32_t, std::uint32_t) const {
    throw_no_such_param(*this, qualified_name(*this, "calc_param_offset") + "(): Module Class " +
                                   this->modClassName + " has no parameters!!!");
}

template <std::uint32_t Idx>
void MeterPeakModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx,
                                       std::uint32_t inpIdx, std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    constexpr bool simd = simd_idx(Idx);
    const writer_ctx ctx{fn.c_str(), variant(simd).tag};
    // The SIMD block names the first pair whatever inpIdx says.
    const std::uint32_t channel = simd ? 0 : inpIdx;
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, channel, ctx);
    append_word(dsp, simd ? this->nrOfInputs / 2 : this->nrOfInputs);
    append_word(dsp, readAddr);
    // Searched only now: a missing entry leaves the two words above behind.
    append_word(dsp, meter_addr(*this, dsp, modIdx, ctx) + channel);
}

template class MeterPeakModule<8>;
template class MeterPeakModule<9>;

MeterPeakSISDModule::~MeterPeakSISDModule() = default;
MeterPeakSIMDModule::~MeterPeakSIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<MeterPeakSISDModule, MeterPeakSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
