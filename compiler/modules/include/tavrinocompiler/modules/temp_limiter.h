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

// The closing words of the SISD and SIMD programs; the filtered variant's
// programs end with the same words.
inline constexpr std::uint64_t TEMP_LIMITER_SISD_TAIL[43]{
    0x59be008a1c90, 0x13e0008a01c, 0x702486000000, 0x703e828c41c0, 0x59be05930c1c, 0x13e0059515c,
    0x13e00130c1c, 0x13e0059515c, 0x13e00130c1c, 0x13e0059515c, 0x13e00130115, 0x13e000e1117,
    0x59be01882271, 0x59be05130223, 0x59be05882272, 0x59be018a1cf0, 0x59be01882038, 0x102000a1c20,
    0x59be02000000, 0x59be02882038, 0x704205000000, 0x704285800000, 0x700286000000, 0x59be01800000,
    0x59be02000000, 0x59be02882038, 0x704205000000, 0x704285800000, 0x700286000000, 0x59be069300bc,
    0x13e001301ad, 0x13e00081001, 0x2990ae8a5000, 0x13e00029000, 0x13e000e1007, 0x13e00082170,
    0x51bf048e2d1d, 0x48fe80130390, 0x55bf8682a880, 0x48e2838a1390, 0x53bf81800000, 0x5b3f81800000,
    0x0,
};
inline constexpr std::uint64_t TEMP_LIMITER_SIMD_TAIL[45]{
    0x593e008a1c90, 0x13e0008a01c, 0x702486000000, 0x703e828c41c0, 0x593e05930c1c, 0x13e0059515c,
    0x13e00130c1c, 0x13e0059515c, 0x13e00130c1c, 0x13e0059515c, 0x13e00130115, 0x13e000e1117,
    0x593e01882271, 0x593e05130223, 0x593e05882272, 0x593e018a1cf0, 0x593e01882038, 0x102000a1c20,
    0x593e02000000, 0x593e02882038, 0x704205000000, 0x704285800000, 0x700286000000, 0x593e01800000,
    0x593e02000000, 0x593e02882038, 0x704205000000, 0x704285800000, 0x700286000000, 0x593e069300bc,
    0x13e001301ad, 0x13e00081001, 0x2910ae8a5000, 0x13e00029000, 0x13e000e1007, 0x13e00082170,
    0x513f048e2d1d, 0x68bfe0130390, 0x553f8682a880, 0x68a3e38a1390, 0x533f81800000, 0x5b3f81800000,
    0x142200200000, 0x0, 0x0,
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
