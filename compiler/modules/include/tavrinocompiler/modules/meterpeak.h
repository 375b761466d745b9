// MeterPeak modules: a peak meter with one meter word per input channel in the
// DSP's meter memory; SISD reads channels one at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The code both MeterPeak classes share; the differences are data (meterpeak.cpp).
template <std::uint32_t Idx>
class MeterPeakModule : public FamilyModule<Idx> {
public:
    MeterPeakModule();
    ~MeterPeakModule() override = default;
    std::uint32_t calc_cycles() override;
    std::uint32_t calc_prog_mem() override;
    std::uint32_t calc_param_mem() override;
    std::uint32_t calc_meter_mem() override;
    // The meter words are addressed through the meter map, never through the
    // parameter block: every control fails.
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                    std::uint32_t outIdx) const override;
    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                     std::uint32_t outIdx) const override;
};

extern template class MeterPeakModule<8>;
extern template class MeterPeakModule<9>;

class MeterPeakSISDModule final : public MeterPeakModule<8> {
public:
    ~MeterPeakSISDModule() override;
};

class MeterPeakSIMDModule final : public MeterPeakModule<9> {
public:
    ~MeterPeakSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
