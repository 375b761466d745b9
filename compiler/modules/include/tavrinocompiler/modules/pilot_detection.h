// Pilot detection modules: per input channel a notch filter, a band-pass
// filter and an RMS time constant; SISD one channel at a time, SIMD in lane
// pairs.
#pragma once

#include "tavrinocompiler/modules/channel_block.h"

namespace lumeko::devices::tavrinocompiler {

template <>
const channel_block_kind& ChannelBlockModule<23>::kind();
template <>
const channel_block_kind& ChannelBlockModule<24>::kind();

class PilotDetectionSISDModule final : public ChannelBlockModule<23> {
public:
    ~PilotDetectionSISDModule() override;
};

class PilotDetectionSIMDModule final : public ChannelBlockModule<24> {
public:
    ~PilotDetectionSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
