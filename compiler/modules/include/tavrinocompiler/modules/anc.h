// ANC module: a gain worked out from level measurements on two inputs, with
// gap detection, a look-up table gain curve, a ceiling and a fading speed.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

class ANCSISDModule final : public FamilyModule<39> {
public:
    ANCSISDModule();
    ~ANCSISDModule() override;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_modulo_mem() override;
    std::uint32_t calc_meter_mem() override;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

}  // namespace lumeko::devices::tavrinocompiler
