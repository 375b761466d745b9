// Temperature limiter modules with a biquad filter in front: per input
// channel F biquad sections (F = paramsV[0]) followed by the temperature
// limiter's words plus a measured-voltage scaling word; SISD one channel at a
// time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/channel_block.h"

namespace lumeko::devices::tavrinocompiler {

template <>
const channel_block_kind& ChannelBlockModule<50>::kind();
template <>
const channel_block_kind& ChannelBlockModule<51>::kind();

class TempLimScFilterSISDModule final : public ChannelBlockModule<50> {
public:
    ~TempLimScFilterSISDModule() override;
};

class TempLimScFilterSIMDModule final : public ChannelBlockModule<51> {
public:
    ~TempLimScFilterSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
