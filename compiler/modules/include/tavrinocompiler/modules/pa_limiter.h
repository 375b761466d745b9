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

// The closing words of the SISD and SIMD programs; the side-chain variant's
// programs end with the same words.
inline constexpr std::uint64_t PA_LIMITER_SISD_TAIL[16]{
    0x13e0008a008, 0x700282000000, 0x13e00130c84, 0x13e0059cb00, 0x13e00081bbc, 0x13e000a5bb0,
    0x13e0008a0b8, 0x10400029bb0, 0x557f068e1bb7, 0x13e0008247b, 0x13e000e2d4d, 0x59be85930bb9,
    0x55bf8682a330, 0x708085800000, 0x53bf85800000, 0x0,
};
inline constexpr std::uint64_t PA_LIMITER_SIMD_TAIL[18]{
    0x13e0008a008, 0x700282000000, 0x13e00130c84, 0x13e0059cb00, 0x13e00081bbc, 0x13e000a5bb0,
    0x13e0008a0b8, 0x10400029bb0, 0x557f068e1bb7, 0x13e0008247b, 0x13e000e2d4d, 0x593e85930bb9,
    0x553f8682a330, 0x708085800000, 0x533f85800000, 0x142200200000, 0x0, 0x0,
};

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
