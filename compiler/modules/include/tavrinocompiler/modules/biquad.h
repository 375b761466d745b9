// Biquad modules: a cascade of N second-order sections per channel, N the
// class parameter; SISD handles channels one at a time, SIMD in lane pairs
// with the two lanes' coefficients interleaved.
#pragma once

#include "tavrinocompiler/modules/signal_kinds_engine.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Biquad classes share; the differences are data (biquad.cpp).
template <std::uint32_t Idx>
class BiquadModule : public SizedFamilyModule<Idx> {
public:
    BiquadModule();
    ~BiquadModule() override = default;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;

private:
    // N, bounds-checked; a module without sections, or with so many that a
    // weight no longer fits 32 bits, is refused here.
    std::uint32_t checked_count(const char* op) const override;
    wide_sizes sizes_of(std::uint64_t count) const override;
};

extern template class BiquadModule<4>;
extern template class BiquadModule<5>;

class BiquadSISDModule final : public BiquadModule<4> {
public:
    ~BiquadSISDModule() override;
};

class BiquadSIMDModule final : public BiquadModule<5> {
public:
    ~BiquadSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
