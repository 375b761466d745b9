// Constant data of the compile pipeline (see tables.h).
#include "tables.h"

namespace lumeko::devices::tavrinocompiler {

// The order must follow the WGHT_ dimension indices. The extra last entry names the count itself,
// so index NUM_WGHT_DIM (9) still yields a printable name.
const std::array<std::string, NUM_WGHT_DIM + 1> wghtDimNames = {
    "Cycles",       "ProgMem",     "ParamMem",     "ModuloMem",   "DelayMem",
    "MeterMem",     "Patch Points", "Algo Inputs", "Algo Outputs", "NUM_WGHT_DIM",
};

// Indexed by the hardware index. compile_sample_rate compares the Cycles capacity against
// MAX_CYCLES_48K at that index.
const std::array<uint32_t, 4> MAX_CYCLES_48K = {8797, 8797, 8797, 0};
const std::array<uint32_t, 4> MAX_CYCLES_96K = {4097, 4097, 4097, 0};
const std::array<uint32_t, 4> MAX_ALGO_INPUTS = {256, 256, 256, 0};
const std::array<uint32_t, 4> MAX_ALGO_OUTPUTS = {256, 256, 256, 0};
const std::array<uint32_t, 4> MAX_INNER_ALGO_INPUTS = {256, 256, 256, 0};

// Only DSP ids 0 to 5 have an entry, so map::at throws for any other id, such as 6.
const std::map<uint32_t, tavrinocompilerinterface::dsp_overlay::dsp_placement> dspIdToPlacementMap = {
    {0, static_cast<tavrinocompilerinterface::dsp_overlay::dsp_placement>(1)},  {1, static_cast<tavrinocompilerinterface::dsp_overlay::dsp_placement>(8)},
    {2, static_cast<tavrinocompilerinterface::dsp_overlay::dsp_placement>(16)}, {3, static_cast<tavrinocompilerinterface::dsp_overlay::dsp_placement>(32)},
    {4, static_cast<tavrinocompilerinterface::dsp_overlay::dsp_placement>(2)},  {5, static_cast<tavrinocompilerinterface::dsp_overlay::dsp_placement>(4)},
};

// The position in this table is the ModuleClassIdx value, so the order must follow the interface
// numbering. The tests check this at ids 39, 41 and 51, around the empty entry 40.
const std::array<const char*, NUM_MODULE_CLASS_IDS> moduleClassNames = {
    "Input",               "Output",              "GainSISD",           "GainSIMD",
    "BiquadSISD",          "BiquadSIMD",          "SineSISD",           "SineSIMD",
    "MeterPeakSISD",       "MeterPeakSIMD",       "MixerSISD",          "MixerSIMD",
    "DelaySISD",           "DelaySIMD",           "RouterSISD",         "NoiseSISD",
    "NoiseSIMD",           "FirSISD",             "FirSIMD",            "PALimSISD",
    "PALimSIMD",           "TEMPLimSISD",         "TEMPLimSIMD",        "PilotDetectionSISD",
    "PilotDetectionSIMD",  "PilotGenerationSISD", "PilotGenerationSIMD", "RmsCompSISD",
    "RmsCompSIMD",         "NoiseGateSISD",       "NoiseGateSIMD",      "DuckerSISD",
    "DuckerSIMD",          "AutomixerSISD",       "AutomixerSIMD",      "AGCSISD",
    "AGCSIMD",             "ExpanderSISD",        "ExpanderSIMD",       "ANCSISD",
    "",                    "DEQSISD",             "DEQSIMD",            "DeEsserSISD",
    "DeEsserSIMD",         "AlarmSISD",           "ChimeSISD",          "EffectSISD",
    "PALimScSISD",         "PALimScSIMD",         "TempLimScFilterSISD", "TempLimScFilterSIMD",
};

// Skips the empty entry, which leaves 51 names for 52 ids. A lookup of an unknown name therefore
// misses instead of finding id 40.
std::map<std::string, ModuleClassIdx> build_class_name_to_idx_map() {
    std::map<std::string, ModuleClassIdx> m;
    for (uint32_t id = 0; id < NUM_MODULE_CLASS_IDS; ++id) {
        if (moduleClassNames[id][0] != '\0') m.emplace(moduleClassNames[id], static_cast<ModuleClassIdx>(id));
    }
    return m;
}

// Example: a Cycles capacity of 8797 on index 0 gives 48000, and 4097 gives 96000. Any value other
// than the exact 48 kHz budget, even 8796, gives 96000. hwIndex must be below 4, since
// std::array's operator[] does not check it.
uint32_t compile_sample_rate(const std::vector<uint32_t>& capacity, uint32_t hwIndex) {
    return capacity[WGHT_CYCLES] == MAX_CYCLES_48K[hwIndex] ? 48000u : 96000u;
}

}  // namespace lumeko::devices::tavrinocompiler
