// Effect module: a send-and-return effect working in a delay-memory region of
// its own, with send and return levels and an effect preset.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

class EffectSISDModule final : public FamilyModule<47> {
public:
    // The block holds the level and preset words of one input.
    static constexpr std::uint32_t MAX_INPUTS = 1;

    EffectSISDModule();
    ~EffectSISDModule() override;
    // Refuses more inputs than the block holds.
    void set_io_mask() override;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_modulo_mem() override;
    std::uint32_t calc_delay_mem() override;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

}  // namespace lumeko::devices::tavrinocompiler
