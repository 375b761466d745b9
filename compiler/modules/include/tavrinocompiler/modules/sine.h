// Sine modules: a sine generator with one tone per output whose frequency
// word the host sets; SISD handles outputs one at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/signal_kinds_engine.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Sine classes share; the differences are data (sine.cpp).
template <std::uint32_t Idx>
class SineModule : public GeneratorFamilyModule<Idx> {
public:
    SineModule();
    ~SineModule() override = default;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

extern template class SineModule<6>;
extern template class SineModule<7>;

class SineSISDModule final : public SineModule<6> {
public:
    ~SineSISDModule() override;
};

class SineSIMDModule final : public SineModule<7> {
public:
    ~SineSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
