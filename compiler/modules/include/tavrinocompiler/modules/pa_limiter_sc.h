// Side-chain peak-amplitude limiter modules: the peak-amplitude limiter's
// channel words per output channel, and the side-chain read address in the
// header; SISD one channel at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/channel_block.h"

namespace lumeko::devices::tavrinocompiler {

template <>
const channel_block_kind& ChannelBlockModule<48>::kind();
template <>
const channel_block_kind& ChannelBlockModule<49>::kind();

class PALimScSISDModule final : public ChannelBlockModule<48> {
public:
    ~PALimScSISDModule() override;
};

class PALimScSIMDModule final : public ChannelBlockModule<49> {
public:
    ~PALimScSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
