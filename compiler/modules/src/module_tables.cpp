// The class-family table: index, class-name text, SIMD flag and the SISD and
// SIMD index of every module class.
#include "tavrinocompiler/modules/module_helpers.h"

#include <stdexcept>

namespace lumeko::devices::tavrinocompiler {

// Each row holds the index, the class-name text, the SIMD flag, the SISD index and the SIMD index.
// Classes with no twin, such as 14, 39, 45, 46 and 47, name themselves twice. Index 40 has no row.
const std::vector<module_family_t>& module_families() {
    static const std::vector<module_family_t> rows{
        {0, "Input", false, 0, 0},
        {1, "Output", false, 1, 1},
        {2, "GainSISD", false, 2, 3},
        {3, "GainSIMD", true, 2, 3},
        {4, "BiquadSISD", false, 4, 5},
        {5, "BiquadSIMD", true, 4, 5},
        {6, "SineSISD", false, 6, 7},
        {7, "SineSIMD", true, 6, 7},
        {8, "MeterPeakSISD", false, 8, 9},
        {9, "MeterPeakSIMD", true, 8, 9},
        {10, "MixerSISD", false, 10, 11},
        {11, "MixerSIMD", true, 10, 11},
        {12, "DelaySISD", false, 12, 13},
        {13, "DelaySIMD", true, 12, 13},
        {14, "RouterSISD", false, 14, 14},
        {15, "NoiseSISD", false, 15, 16},
        {16, "NoiseSIMD", true, 15, 16},
        {17, "FirSISD", false, 17, 18},
        {18, "FirSIMD", true, 17, 18},
        {19, "PALimSISD", false, 19, 20},
        {20, "PALimSIMD", true, 19, 20},
        {21, "TEMPLimSISD", false, 21, 22},
        {22, "TEMPLimSIMD", true, 21, 22},
        {23, "PilotDetectionSISD", false, 23, 24},
        {24, "PilotDetectionSIMD", true, 23, 24},
        {25, "PilotGenerationSISD", false, 25, 26},
        {26, "PilotGenerationSIMD", true, 25, 26},
        {27, "RmsCompSISD", false, 27, 28},
        {28, "RmsCompSIMD", true, 27, 28},
        {29, "NoiseGateSISD", false, 29, 30},
        {30, "NoiseGateSIMD", true, 29, 30},
        {31, "DuckerSISD", false, 31, 32},
        {32, "DuckerSIMD", true, 31, 32},
        {33, "AutomixerSISD", false, 33, 34},
        {34, "AutomixerSIMD", true, 33, 34},
        {35, "AGCSISD", false, 35, 36},
        {36, "AGCSIMD", true, 35, 36},
        {37, "ExpanderSISD", false, 37, 38},
        {38, "ExpanderSIMD", true, 37, 38},
        {39, "ANCSISD", false, 39, 39},
        {41, "DEQSISD", false, 41, 42},
        {42, "DEQSIMD", true, 41, 42},
        {43, "DeEsserSISD", false, 43, 44},
        {44, "DeEsserSIMD", true, 43, 44},
        {45, "AlarmSISD", false, 45, 45},
        {46, "ChimeSISD", false, 46, 46},
        {47, "EffectSISD", false, 47, 47},
        {48, "PALimScSISD", false, 48, 49},
        {49, "PALimScSIMD", true, 48, 49},
        {50, "TempLimScFilterSISD", false, 50, 51},
        {51, "TempLimScFilterSIMD", true, 50, 51},
    };
    return rows;
}

const module_family_t& family_of(std::uint32_t classIdx) {
    // Rejects NO_CLASS_IDX and anything above MAX_MODULE_CLASS_IDX with std::out_of_range. Below
    // the gap an index is its own row; above it the row sits one lower, so 41 reads row 40
    // (DEQSISD) and 51 reads row 50.
    if (classIdx == NO_CLASS_IDX || classIdx > MAX_MODULE_CLASS_IDX) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    // Rows are in index order with 40 left out.
    return module_families()[classIdx < NO_CLASS_IDX ? classIdx : classIdx - 1];
}

}  // namespace lumeko::devices::tavrinocompiler
