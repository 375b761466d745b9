// The hardware record every module of a compile points to, and the channel
// limits of the three hardware variants.
#pragma once

#include <array>
#include <cstdint>

namespace lumeko::devices::tavrinocompiler {

// {hardware variant, sample rate in kHz}; the pipeline keeps one per compile.
struct hw_setting_t {
    std::uint32_t hwVariant = 0;      // 0, 1 or 2: index into the limit tables
    std::uint32_t sampleRateKHz = 48; // 48 or 96; no module operation reads it
};

// Indexed by hw_setting_t::hwVariant. The pipeline refuses other variants
// before any module sees the record.
inline constexpr std::array<std::uint32_t, 3> maxInputChannels{40, 144, 80};
inline constexpr std::array<std::uint32_t, 3> maxOutputChannels{40, 144, 80};
// Algo Inputs capacity of the extension-board DSPs 1 to 4.
inline constexpr std::array<std::uint32_t, 3> maxAlgoInputs{256, 256, 256};

inline std::uint32_t max_input_channels(const hw_setting_t& hw) { return maxInputChannels[hw.hwVariant]; }
inline std::uint32_t max_output_channels(const hw_setting_t& hw) { return maxOutputChannels[hw.hwVariant]; }

}  // namespace lumeko::devices::tavrinocompiler
