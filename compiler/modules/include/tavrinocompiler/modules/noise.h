// Noise modules: a noise generator per output with its gain and type words,
// generator state per output and coefficients shared by all outputs; SISD
// handles outputs one at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/signal_kinds_engine.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Noise classes share; the differences are data (noise.cpp).
template <std::uint32_t Idx>
class NoiseModule : public GeneratorFamilyModule<Idx> {
public:
    NoiseModule();
    ~NoiseModule() override = default;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

extern template class NoiseModule<15>;
extern template class NoiseModule<16>;

class NoiseSISDModule final : public NoiseModule<15> {
public:
    ~NoiseSISDModule() override;
};

class NoiseSIMDModule final : public NoiseModule<16> {
public:
    ~NoiseSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
