// Gain modules: one fade coefficient for the module and one gain word per
// input channel; SISD handles channels one at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Gain classes share; the differences are data (gain.cpp).
template <std::uint32_t Idx>
class GainModule : public FamilyModule<Idx> {
public:
    GainModule();
    ~GainModule() override = default;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_modulo_mem() override;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

extern template class GainModule<2>;
extern template class GainModule<3>;

class GainSISDModule final : public GainModule<2> {
public:
    ~GainSISDModule() override;
};

class GainSIMDModule final : public GainModule<3> {
public:
    ~GainSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
