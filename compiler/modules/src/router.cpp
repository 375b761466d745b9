// Router module: control table, program template, weights, control offsets
// and parameter block of RouterSISD.
#include "tavrinocompiler/modules/router.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Source addresses follow the two header words, the output count and the write address, which
// writeParamV writes first.
constexpr std::uint32_t FIRST_SOURCE_OFFSET = 2;

}  // namespace

RouterSISDModule::RouterSISDModule()
    : FamilyModule(make_controls({{4, "Input_Idx__Address__Pair"}, {2, "Address_of_source_signal"}}),
                   {0x59be01000000, 0x59be0c800000, 0x59be0c000000, 0xd0200000003, 0x517f00000000, 0x59be0c000000,
                    0x53bf80000000, 0x59fe00000000, 0x0}) {}

RouterSISDModule::~RouterSISDModule() = default;

// Four cycles per output plus ten, so three outputs cost 22.
std::uint32_t RouterSISDModule::calc_cycles() { return put_weight(*this, WGHT_CYCLES, 4 * nrOfOutputs + 10); }
std::uint32_t RouterSISDModule::calc_prog_mem() { return put_weight(*this, WGHT_PROG_MEM, template_size(*this)); }
// One source word per output after the two header words, so three outputs need 5.
std::uint32_t RouterSISDModule::calc_param_mem() { return put_weight(*this, WGHT_PARAM_MEM, nrOfOutputs + 2); }
std::uint32_t RouterSISDModule::calc_patch_points() { return put_weight(*this, WGHT_PATCH_POINTS, nrOfOutputs); }

// Only ctrl_id 1 has an offset: output k's source sits at word 2 + k, so output 2 is at word 4.
std::uint32_t RouterSISDModule::calc_param_offset(module_control_t control, std::uint32_t,
                                                  std::uint32_t outIdx) const {
    // The input-address control gets its address from the read-address table,
    // never from here.
    if (control.ctrl_id == 1) return FIRST_SOURCE_OFFSET + outIdx;
    throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
}

void RouterSISDModule::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                   std::uint32_t) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    // fn lives to the end of this call, so the pointer handed to writer_ctx stays valid.
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, inpIdx, writer_ctx{fn.c_str()});
    append_word(dsp, nrOfOutputs);
    append_word(dsp, writeAddr);
    // Every output starts unconnected.
    append_channels(dsp, nrOfOutputs, UNCONNECTED_ADDR);
}

namespace {
[[maybe_unused]] const bool registered = register_module_classes<RouterSISDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
