// Pilot generation modules: a 19 kHz pilot tone per input channel with its
// oscillator words and gain word; SISD handles channels one at a time, SIMD
// in lane pairs.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The code both pilot generation classes share; the differences are data
// (pilot_generation.cpp).
template <std::uint32_t Idx>
class PilotGenerationModule : public FamilyModule<Idx> {
public:
    PilotGenerationModule();
    ~PilotGenerationModule() override = default;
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

extern template class PilotGenerationModule<25>;
extern template class PilotGenerationModule<26>;

class PilotGenerationSISDModule final : public PilotGenerationModule<25> {
public:
    ~PilotGenerationSISDModule() override;
};

class PilotGenerationSIMDModule final : public PilotGenerationModule<26> {
public:
    ~PilotGenerationSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
