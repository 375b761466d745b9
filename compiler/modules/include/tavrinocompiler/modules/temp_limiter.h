// Temperature limiter modules: per input channel a 34-word block of gain,
// RMS, voice-coil and magnet constants, attack/release pairs, temperatures and
// bypass; SISD one channel at a time, SIMD in lane pairs.
#pragma once

#include "tavrinocompiler/modules/channel_block.h"

namespace lumeko::devices::tavrinocompiler {

// A channel's default words from "Linear Gain" to "Bypass"; the filtered
// variant repeats them after its measured-voltage scaling word.
inline constexpr std::uint32_t TEMP_LIMITER_CHANNEL_WORDS[34]{
    0x43f4c93a, 0x3f7fff51, 0x372ec2c6, 0x00000000, 0x00000000, 0x00000010, 0x00000000,
    0x0b7407f0, 0x7ffffff7, 0x0d59cc00, 0x00000000, 0x00000000, 0x00000000, 0x0b7407f0,
    0x7ffffff7, 0x0d59cc00, 0x00000000, 0x00000000, 0xfffffff0, 0x00000000, 0x47480000,
    0x40000000, 0x3f000000, 0x3f7ab8ca, 0x3ca8e6b3, 0x44000000, 0x44000000, 0x3f7fffdd,
    0x360bcf5b, 0x44000000, 0x3f7fffdd, 0x360bcf5b, 0x3f800000, 0x00000001,
};

template <>
const channel_block_kind& ChannelBlockModule<21>::kind();
template <>
const channel_block_kind& ChannelBlockModule<22>::kind();

class TEMPLimSISDModule final : public ChannelBlockModule<21> {
public:
    ~TEMPLimSISDModule() override;
};

class TEMPLimSIMDModule final : public ChannelBlockModule<22> {
public:
    ~TEMPLimSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
