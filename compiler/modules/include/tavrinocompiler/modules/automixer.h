// Automixer modules: a level-steered automatic mixer with one enable word per
// input channel and one meter word per input; SISD handles channels one at a
// time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Automixer classes share; the differences are data (automixer.cpp).
template <std::uint32_t Idx>
class AutomixerModule : public FamilyModule<Idx> {
public:
    AutomixerModule();
    ~AutomixerModule() override = default;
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

extern template class AutomixerModule<33>;
extern template class AutomixerModule<34>;

class AutomixerSISDModule final : public AutomixerModule<33> {
public:
    ~AutomixerSISDModule() override;
};

class AutomixerSIMDModule final : public AutomixerModule<34> {
public:
    ~AutomixerSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
