// Dynamic equaliser modules: per output channel B bands (B = paramsV[0]) of
// side-chain and two equaliser filters, detector constants, a look-up table,
// threshold, attack, release, fade and bypass; SISD one channel at a time,
// SIMD in lane pairs (the look-up table written whole per lane).
#pragma once

#include "tavrinocompiler/modules/channel_block.h"

namespace lumeko::devices::tavrinocompiler {

template <>
const channel_block_kind& ChannelBlockModule<41>::kind();
template <>
const channel_block_kind& ChannelBlockModule<42>::kind();

class DEQSISDModule final : public ChannelBlockModule<41> {
public:
    ~DEQSISDModule() override;
};

class DEQSIMDModule final : public ChannelBlockModule<42> {
public:
    ~DEQSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
