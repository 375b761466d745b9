// FIR modules: N coefficients and a bypass word per channel, N (the filter
// order) the class parameter; SISD handles channels one at a time, SIMD in
// lane pairs with the two lanes' words interleaved.
#pragma once

#include "tavrinocompiler/modules/signal_kinds_engine.h"

namespace lumeko::devices::tavrinocompiler {

// The code both FIR classes share; the differences are data (fir.cpp).
template <std::uint32_t Idx>
class FirModule : public SizedFamilyModule<Idx> {
public:
    FirModule();
    ~FirModule() override = default;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;

private:
    // N, bounds-checked; an order so large that a weight no longer fits 32
    // bits is refused here.
    std::uint32_t checked_count(const char* op) const override;
    wide_sizes sizes_of(std::uint64_t count) const override;
};

extern template class FirModule<17>;
extern template class FirModule<18>;

class FirSISDModule final : public FirModule<17> {
public:
    ~FirSISDModule() override;
};

class FirSIMDModule final : public FirModule<18> {
public:
    ~FirSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
