// Delay modules: control table, program templates, weights, control offsets
// and parameter block of DelaySISD and DelaySIMD.
#include "tavrinocompiler/modules/delay.h"

#include <sstream>

#include <lumeko/checked.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

// The DSP's delay memory, as the block announces it to the DSP program.
constexpr std::uint32_t DELAY_MEM_SIZE = 0x1000000;

constexpr std::uint32_t HEADER_WORDS = 7;

struct delay_variant {
    std::uint32_t channelCycles;  // Cycles = channelCycles * n + pairCycles * P + cyclesBase + copy cost
    std::uint32_t pairCycles;
    std::uint32_t cyclesBase;
    std::uint32_t lanes;          // line words per sample: a pair's line holds both lanes
    const char* tag;              // text between the operation and the module index
    std::vector<std::uint64_t> progTemplate;
};

constexpr bool simd_idx(std::uint32_t idx) { return idx == 13; }

const delay_variant& variant(bool simd) {
    static const delay_variant sisd{
        74, 0, 106, 1, "(): MODCLASS_DELAY_SISD, Module Idx ",
        {0x59be25000000, 0x59be1d000000, 0x59be0c000000, 0x59be0c800000, 0x59be02800000, 0x59be0d000000,
         0x59fe15000000, 0x47eb8000000,  0x593e8d000000, 0x71bf0d800000, 0xd0500000002,  0x51bf00000000,
         0x54bf80000000, 0x71bf8d000000, 0xd0500000005,  0x59be14800000, 0x47e89000000,  0x47e90000000,
         0x577f00000000, 0x53bf80000000, 0xf4a00000000,  0xf3a00000000,  0x0,            0x0,
         0x0}};
    static const delay_variant simdV{
        34, 46, 112, 2, "(): MODCLASS_DELAY_SIMD, Module Idx ",
        {0x59be25000000, 0x59be1d000000, 0x59be0c000000, 0x59be0c800000, 0x59be02800000, 0x59be0d000000,
         0x59fe15000000, 0x47e98000000,  0x593e8d000000, 0x140200200000, 0x0,            0x71bf0d800000,
         0xd0500000002,  0x513f00000000, 0x54bf80000000, 0x71bf8d000000, 0x142200200000, 0x0,
         0xd050000000b,  0x59be14800000, 0x47e89000000,  0x47eb0000000,  0x59be14800000, 0x47e8e000000,
         0x47eb8000000,  0x577f00000000, 0x597f00800000, 0x53bf80000000, 0x53bf80800000, 0x47e90000000,
         0xf4a00000000,  0xf3a00000000,  0x0,            0x0,            0x0}};
    return simd ? simdV : sisd;
}

}  // namespace

template <std::uint32_t Idx>
DelayModule<Idx>::DelayModule()
    : FamilyModule<Idx>(make_controls({{1, "Delay_in_Samples"}}), variant(simd_idx(Idx)).progTemplate) {}

template <std::uint32_t Idx>
std::uint32_t DelayModule<Idx>::line_length(const char* op) const {
    const std::uint32_t length = lumeko::checked::at_index(this->paramsV, 0);
    // n lines of L words must fit the delay memory; larger ones would wrap the
    // DelayMem weight or run into the regions of other modules.
    const std::uint64_t words = std::uint64_t{this->nrOfInputs} * length;
    if (words > DELAY_MEM_SIZE) {
        std::ostringstream line;
        line << qualified_name(*this, op) << "(): Module Class " << this->modClassName << ", " << this->nrOfInputs
             << " delay lines of " << length << " samples exceed the delay memory of " << DELAY_MEM_SIZE
             << " words!!!";
        throw_fatal(*this, line.str());
    }
    return length;
}

template <std::uint32_t Idx>
std::uint32_t DelayModule<Idx>::calc_cycles() {
    const delay_variant& v = variant(simd_idx(Idx));
    const std::uint32_t n = this->nrOfInputs;
    return put_weight(*this, WGHT_CYCLES,
                      v.channelCycles * n + v.pairCycles * (n / 2) + v.cyclesBase + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t DelayModule<Idx>::calc_prog_mem() {
    return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
}

template <std::uint32_t Idx>
std::uint32_t DelayModule<Idx>::calc_param_mem() {
    return put_weight(*this, WGHT_PARAM_MEM, this->nrOfInputs + HEADER_WORDS);
}

template <std::uint32_t Idx>
std::uint32_t DelayModule<Idx>::calc_delay_mem() {
    return put_weight(*this, WGHT_DELAY_MEM, this->nrOfInputs * line_length("calc_delay_mem"));
}

template <std::uint32_t Idx>
std::uint32_t DelayModule<Idx>::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                  std::uint32_t) const {
    // One delay word per channel, in channel order, in both classes.
    if (control.ctrl_id == 0) return HEADER_WORDS + inpIdx;
    throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
}

template <std::uint32_t Idx>
void DelayModule<Idx>::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                   std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    constexpr bool simd = simd_idx(Idx);
    const delay_variant& v = variant(simd);
    const writer_ctx ctx{fn.c_str(), v.tag};
    const std::uint32_t n = this->nrOfInputs;
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, inpIdx, ctx);
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, inpIdx, ctx);
    append_word(dsp, DELAY_MEM_BASE);
    append_word(dsp, DELAY_MEM_SIZE);
    append_word(dsp, readAddr);
    append_word(dsp, writeAddr);
    append_word(dsp, simd ? n / 2 : n);
    // The region is searched, and L read, only after the words before them.
    append_word(dsp, delay_addr(*this, dsp, modIdx, ctx) + inpIdx);
    append_word(dsp, v.lanes * line_length("writeParamV"));
    append_channels(dsp, n, 0);
}

template class DelayModule<12>;
template class DelayModule<13>;

DelaySISDModule::~DelaySISDModule() = default;
DelaySIMDModule::~DelaySIMDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<DelaySISDModule, DelaySIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
