// Router module: each output copies the signal at a source address held in
// the parameter block, one address word per output.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

class RouterSISDModule final : public FamilyModule<14> {
public:
    RouterSISDModule();
    ~RouterSISDModule() override;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_patch_points() override;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

}  // namespace lumeko::devices::tavrinocompiler
