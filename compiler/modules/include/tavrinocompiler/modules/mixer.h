// Mixer modules: an n-by-m gain matrix with one output gain per output and a
// fade coefficient; SISD handles outputs one at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Mixer classes share; the differences are data (mixer.cpp).
template <std::uint32_t Idx>
class MixerModule : public FamilyModule<Idx> {
public:
    MixerModule();
    ~MixerModule() override = default;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_modulo_mem() override;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

extern template class MixerModule<10>;
extern template class MixerModule<11>;

class MixerSISDModule final : public MixerModule<10> {
public:
    ~MixerSISDModule() override;
};

class MixerSIMDModule final : public MixerModule<11> {
public:
    ~MixerSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
