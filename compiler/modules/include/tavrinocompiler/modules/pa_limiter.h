// Peak-amplitude limiter modules: per input channel threshold, attack,
// release, bypass and a fifth word after a header of rate-dependent settings;
// SISD one channel at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/channel_block.h"

namespace lumeko::devices::tavrinocompiler {

// A channel's default words: "Threshold" 1.0, "Attack" 1 - e^(-1/240),
// "Release" 1 - e^(-1/800), "Bypass" 1 and a fifth word 1.0; the side-chain
// variant writes the same per output channel.
inline constexpr std::uint32_t PA_LIMITER_CHANNEL_WORDS[5]{0x3f800000, 0x3b883fd1, 0x3aa3bcd6, 0x00000001,
                                                           0x3f800000};
// Header settings after the addresses: 16 (32) as an integer, 0.9 (0.95) and
// 2.0; the first spans the same third of a millisecond at both rates.
inline constexpr rate_word_t PA_LIMITER_SETTINGS[3]{{16, 32}, {0x3f666666, 0x3f733333}, {0x40000000, 0x40000000}};

template <>
const channel_block_kind& ChannelBlockModule<19>::kind();
template <>
const channel_block_kind& ChannelBlockModule<20>::kind();

class PALimSISDModule final : public ChannelBlockModule<19> {
public:
    ~PALimSISDModule() override;
};

class PALimSIMDModule final : public ChannelBlockModule<20> {
public:
    ~PALimSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
