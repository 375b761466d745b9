// Module class numbering shared by the whole DSP compiler, with the table of
// class-name texts that the text netlist uses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// SISD variant of a pair first, SIMD on the next number; 40 has no class.
enum class ModuleClassIdx : std::uint32_t {
    Input = 0,
    Output = 1,
    GainSISD = 2,
    GainSIMD = 3,
    BiquadSISD = 4,
    BiquadSIMD = 5,
    SineSISD = 6,
    SineSIMD = 7,
    MeterPeakSISD = 8,
    MeterPeakSIMD = 9,
    MixerSISD = 10,
    MixerSIMD = 11,
    DelaySISD = 12,
    DelaySIMD = 13,
    RouterSISD = 14,
    NoiseSISD = 15,
    NoiseSIMD = 16,
    FirSISD = 17,
    FirSIMD = 18,
    PALimSISD = 19,
    PALimSIMD = 20,
    TEMPLimSISD = 21,
    TEMPLimSIMD = 22,
    PilotDetectionSISD = 23,
    PilotDetectionSIMD = 24,
    PilotGenerationSISD = 25,
    PilotGenerationSIMD = 26,
    RmsCompSISD = 27,
    RmsCompSIMD = 28,
    NoiseGateSISD = 29,
    NoiseGateSIMD = 30,
    DuckerSISD = 31,
    DuckerSIMD = 32,
    AutomixerSISD = 33,
    AutomixerSIMD = 34,
    AGCSISD = 35,
    AGCSIMD = 36,
    ExpanderSISD = 37,
    ExpanderSIMD = 38,
    ANCSISD = 39,
    DEQSISD = 41,
    DEQSIMD = 42,
    DeEsserSISD = 43,
    DeEsserSIMD = 44,
    AlarmSISD = 45,
    ChimeSISD = 46,
    EffectSISD = 47,
    PALimScSISD = 48,
    PALimScSIMD = 49,
    TempLimScFilterSISD = 50,
    TempLimScFilterSIMD = 51,
};

namespace lumeko::devices::tavrinocompilerinterface {

// Number of class slots (0..51); readers of stored class numbers accept up to
// max_stored_module_class_idx, one past the last slot.
inline constexpr std::uint32_t module_class_slot_count = 52;
inline constexpr std::uint32_t max_stored_module_class_idx = 52;

// Class-name text by class number; the empty text marks the unassigned slot 40.
inline constexpr std::array<std::string_view, module_class_slot_count> module_class_name_texts = {
    "Input",               "Output",              "GainSISD",            "GainSIMD",
    "BiquadSISD",          "BiquadSIMD",          "SineSISD",            "SineSIMD",
    "MeterPeakSISD",       "MeterPeakSIMD",       "MixerSISD",           "MixerSIMD",
    "DelaySISD",           "DelaySIMD",           "RouterSISD",          "NoiseSISD",
    "NoiseSIMD",           "FirSISD",             "FirSIMD",             "PALimSISD",
    "PALimSIMD",           "TEMPLimSISD",         "TEMPLimSIMD",         "PilotDetectionSISD",
    "PilotDetectionSIMD",  "PilotGenerationSISD", "PilotGenerationSIMD", "RmsCompSISD",
    "RmsCompSIMD",         "NoiseGateSISD",       "NoiseGateSIMD",       "DuckerSISD",
    "DuckerSIMD",          "AutomixerSISD",       "AutomixerSIMD",       "AGCSISD",
    "AGCSIMD",             "ExpanderSISD",        "ExpanderSIMD",        "ANCSISD",
    "",                    "DEQSISD",             "DEQSIMD",             "DeEsserSISD",
    "DeEsserSIMD",         "AlarmSISD",           "ChimeSISD",           "EffectSISD",
    "PALimScSISD",         "PALimScSIMD",         "TempLimScFilterSISD", "TempLimScFilterSIMD",
};

}  // namespace lumeko::devices::tavrinocompilerinterface
