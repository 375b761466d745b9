// Constant data of the compile pipeline: resource dimensions, capacities,
// per-hardware tables, DSP placement values, output file names and the
// class-name table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/module_class_idx.h"
#include "tavrinocompiler/modules/module.h"

namespace lumeko::devices::tavrinocompiler {

// Names of the resource dimensions (WGHT_CYCLES ... of module.h), for messages.
extern const std::array<std::string, NUM_WGHT_DIM + 1> wghtDimNames;

// Per-hardware tables (index 0..2; the fourth entry is never selected).
extern const std::array<uint32_t, 4> MAX_CYCLES_48K;
extern const std::array<uint32_t, 4> MAX_CYCLES_96K;
extern const std::array<uint32_t, 4> MAX_ALGO_INPUTS;
extern const std::array<uint32_t, 4> MAX_ALGO_OUTPUTS;
extern const std::array<uint32_t, 4> MAX_INNER_ALGO_INPUTS;

// DSP id -> overlay placement value.
extern const std::map<uint32_t, tavrinocompilerinterface::dsp_overlay::dsp_placement> dspIdToPlacementMap;

// Output file names, appended to output_handle::directory().
inline constexpr const char* GRAPH_ORIG_FILE = "graph_orig.dot";
inline constexpr const char* GRAPH_NEW_FWD_FILE = "graph_new_fwd.dot";
inline constexpr const char* OVERLAY_JSON_FILE = "dsp_ovl.json";
inline constexpr const char* OVERLAY_FB_FILE = "dsp_ovl.fb";
inline constexpr const char* CONTROL_DEF_FILE = "dsp_mod_Class_Control_def.json";
inline constexpr const char* LOADER_FILE_PREFIX = "Overlay_DSP_";
inline constexpr const char* LOADER_FILE_EXT = "ldr";

// The compiler's own copy of the class-name table, indexed by ModuleClassIdx
// (entry 40 is empty: no class).
inline constexpr uint32_t NUM_MODULE_CLASS_IDS = 52;
extern const std::array<const char*, NUM_MODULE_CLASS_IDS> moduleClassNames;

// Reverse of moduleClassNames, rebuilt at the start of every compile.
std::map<std::string, ModuleClassIdx> build_class_name_to_idx_map();

// 48000 when capacity[Cycles] is the 48 kHz cycle budget of the hardware, else 96000.
uint32_t compile_sample_rate(const std::vector<uint32_t>& capacity, uint32_t hwIndex);

// a + b without wrapping: sums of weights stop at the largest 32-bit value, which
// exceeds every capacity, so a huge weight can never fit by wrapping round.
inline uint32_t saturating_add(uint32_t a, uint32_t b) {
    const uint64_t s = uint64_t{a} + b;
    return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

}  // namespace lumeko::devices::tavrinocompiler
