// Delay modules: one delay line of L samples per channel in the DSP's delay
// memory, L the class parameter; SISD handles channels one at a time, SIMD in
// lane pairs with a line of 2L words per pair.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The code both Delay classes share; the differences are data (delay.cpp).
template <std::uint32_t Idx>
class DelayModule : public FamilyModule<Idx> {
public:
    DelayModule();
    ~DelayModule() override = default;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_delay_mem() override;
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;

private:
    // L, bounds-checked; a module whose lines do not fit the DSP's delay
    // memory is refused here.
    std::uint32_t line_length(const char* op) const;
};

extern template class DelayModule<12>;
extern template class DelayModule<13>;

class DelaySISDModule final : public DelayModule<12> {
public:
    ~DelaySISDModule() override;
};

class DelaySIMDModule final : public DelayModule<13> {
public:
    ~DelaySIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
