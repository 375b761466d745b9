// Temperature limiter modules with biquad filter: control table, program
// templates, weights and block layout of TempLimScFilterSISD and
// TempLimScFilterSIMD.
#include "tavrinocompiler/modules/temp_limiter_filter.h"

#include "tavrinocompiler/modules/temp_limiter.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// The channel tail: linear gain, measured-voltage scaling (same default as the
// gain), then the temperature limiter's words from "RMS Constant a" on.
std::vector<rate_word_t> channel_tail() {
    // Starts the tail with one copy of the limiter's first word; the next line appends the whole
    // limiter table. With limiter words W0, W1, ..., Wk, the result is W0, W0, W1, ..., Wk: one
    // word longer. Linear Gain takes position 0, Measured Voltage Scaling takes the limiter's own
    // W0 at 1, and every limiter word from RMS Constant a on sits one position later than in the
    // plain limiter.
    std::vector<rate_word_t> tail = fixed_words({TEMP_LIMITER_CHANNEL_WORDS[0]});
    // The whole table is converted a second time, because the first call received only its leading
    // element.
    const auto limiter = fixed_words(TEMP_LIMITER_CHANNEL_WORDS);
    // Appending after the copied word produces the shift: RMS Constant a is at 1 in the plain
    // limiter and at 2 here, and Release Constant a moves from 23 to 24.
    tail.insert(tail.end(), limiter.begin(), limiter.end());
    // Returned by value. It is called only while the static kind below is being built, so the copy
    // is made once.
    return tail;
}

// Built once on first call, like the plain limiter's kind. Here the controls keep id order, Knee
// 16 before Threshold 17, because the ids were numbered to follow the tail positions. The places
// span two segments. Control 0 alone sits in segment 0 at position 0. Controls 1 to 23 sit in
// segment 1, the channel tail, at the limiter's positions plus one. For example, Knee is at 26
// against 25 and Critical temperature at 30 against 29.
const channel_block_kind& temp_limiter_filter_kind() {
    // Compared with the plain limiter, this kind adds class_param as a fifth header item and sets
    // paramName. It also puts PASS_THROUGH_SECTION first as a segment whose second field is true.
    // The tail's unnamed positions, 4 to 6, 11, 12, 17 to 20, 22, 23 and 33, are the limiter's
    // gaps moved up by one. Address_of_Meter_Data (24, size 5) again has no place.
    static const channel_block_kind kind{
        .controls = {{0, 1, "Biquad_Parameters"},
                     {1, 1, "Linear Gain"},
                     {2, 1, "Measured Voltage Scaling"},
                     {3, 1, "RMS Constant a"},
                     {4, 1, "RMS Constant b"},
                     {5, 1, "Voice-Coil Constant 1 MSB"},
                     {6, 1, "Voice-Coil Constant 1 LSB"},
                     {7, 1, "Voice-Coil Constant 2 MSB"},
                     {8, 1, "Voice-Coil Constant 2 LSB"},
                     {9, 1, "Magnet Constant 1 MSB"},
                     {10, 1, "Magnet Constant 1 LSB"},
                     {11, 1, "Magnet Constant 2 MSB"},
                     {12, 1, "Magnet Constant 2 LSB"},
                     {13, 1, "Max Long-Term Squared Voltage"},
                     {14, 1, "Release Constant a"},
                     {15, 1, "Release Constant b"},
                     {16, 1, "Knee temperature"},
                     {17, 1, "Threshold temperature"},
                     {18, 1, "Attack Constant a"},
                     {19, 1, "Attack Constant b"},
                     {20, 1, "Critical temperature"},
                     {21, 1, "Critical Attack Constant a"},
                     {22, 1, "Critical Attack Constant b"},
                     {23, 1, "Bypass"},
                     {24, 5, "Address_of_Meter_Data"}},
        .outputChannels = false,
        .paramName = "biquad sections",
        .header = {{header_item::channel_count},
                   {header_item::read_addr},
                   {header_item::write_addr},
                   {header_item::meter_addr},
                   {header_item::class_param}},
        .segments = {{fixed_words(PASS_THROUGH_SECTION), true}, {channel_tail()}},
        .places = {{0, 0, 0},   {1, 1, 0},   {2, 1, 1},   {3, 1, 2},   {4, 1, 3},   {5, 1, 7},
                   {6, 1, 8},   {7, 1, 9},   {8, 1, 10},  {9, 1, 13},  {10, 1, 14}, {11, 1, 15},
                   {12, 1, 16}, {13, 1, 21}, {14, 1, 24}, {15, 1, 25}, {16, 1, 26}, {17, 1, 27},
                   {18, 1, 28}, {19, 1, 29}, {20, 1, 30}, {21, 1, 31}, {22, 1, 32}, {23, 1, 34}},
        .sisd = {.progTemplate = program_with_tail({
               0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0x59be01800000, 0x703f90029430, 0x23e00000244, 0x707e14000000,
               0x0, 0xd0200000089, 0x47f46000000, 0x5b3f02000000,
               0x2980e38a1960, 0x298162930c04, 0xd2000000005, 0x29816a58c814,
               0x29a163d8c830, 0x298162d8c800, 0x59be0059c810, 0x59be0059c700,
               0x29e1638a1170, 0x59fe000a17f0, 0x298428000000, 0x59be01930002,
               0x13e00130113, 0x59be04130000, 0x59be04930111, 0x13e00130009,
               0x59be01930119, 0x59fe02130338, 0x13e00130448, 0x13e00081003,
               0x59be80081514, 0x59be828a1900, 0x59be02021060, 0x59be018d9854,
               0x142200002000, 0x0, 0x59be0117c083, 0x13e0015e082,
               0x13e0019e030, 0x13e00400000, 0x13e00401100, 0x13e00404200,
               0x13e00405300, 0x23e7800e122, 0x23e00080123, 0x23e7800e133,
               0x13e00001a02, 0x59be01805b13, 0x59be01000000, 0x59be00800000,
               0x597e0017c013, 0x13e0015e012, 0x13e0019e030, 0x13e00400000,
               0x13e00401100, 0x13e00404200, 0x13e00405300, 0x23e7800e122,
               0x23e00080123, 0x23e7800e133, 0x13e00001002, 0x13e00005113,
               0x13e00001c0a, 0x59be86005d1b, 0x48fe86821060, 0x59be01800000,
               0x59be0117c083, 0x13e0015e082, 0x13e0019e030, 0x13e00400000,
               0x13e00401100, 0x13e00404200, 0x13e00405300, 0x23e7800e122,
               0x23e00080123, 0x23e7800e133, 0x13e00001a02, 0x59be01805b13,
               0x59be01000000, 0x59be00800000, 0x597e0017c013, 0x13e0015e012,
               0x13e0019e030, 0x13e00400000, 0x13e00401100, 0x13e00404200,
               0x13e00405300, 0x23e7800e122, 0x23e00080123, 0x23e7800e133,
               0x13e00001002, 0x13e00005113, 0x13e0000100a, 0x59be8000511b,
               0x48fe80800000, 0x13e0000100c, 0x59be0200511d, 0x140200002000,
               0x0, 0x23e7800e100, 0x13e00001101, 0x13e000da814,
               0x59be84000000,
               }, TEMP_LIMITER_SISD_TAIL),
                 .cycles = {false, 136, 5, 0, 26},
                 .paramMem = {false, 35, 5, 0, 5},
                 .moduloMem = {false, 6, 4, 0, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_TEMP_LIMITER_SC_SISD, Module Idx ",
                 .offsetSeparator = "(): "},
        .simd = {.progTemplate = program_with_tail({
               0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0x59be01800000, 0x703f90029430, 0x23e00000244, 0x707e14000000,
               0x140200200000, 0x0, 0xd0200000089, 0x47f46000000,
               0x5b3f02000000, 0x2900e38a1960, 0x290162930c04, 0xd2000000005,
               0x29016a58c814, 0x292163d8c830, 0x290162d8c800, 0x593e0059c810,
               0x593e0059c700, 0x28e1638a1170, 0x58fe000a17f0, 0x290428000000,
               0x593e01930002, 0x13e00130113, 0x593e04130000, 0x593e04930111,
               0x13e00130009, 0x593e01930119, 0x58fe02130338, 0x13e00130448,
               0x13e00081003, 0x593e80081514, 0x593e828a1900, 0x593e02021060,
               0x593e018d9854, 0x142200002000, 0x0, 0x593e0117c083,
               0x13e0015e082, 0x13e0019e030, 0x13e00400000, 0x13e00401100,
               0x13e00404200, 0x13e00405300, 0x23e7800e122, 0x23e00080123,
               0x23e7800e133, 0x13e00001a02, 0x593e01805b13, 0x593e01000000,
               0x593e00800000, 0x597e0017c013, 0x13e0015e012, 0x13e0019e030,
               0x13e00400000, 0x13e00401100, 0x13e00404200, 0x13e00405300,
               0x23e7800e122, 0x23e00080123, 0x23e7800e133, 0x13e00001002,
               0x13e00005113, 0x13e00001c0a, 0x593e86005d1b, 0x68bfe6821060,
               0x593e01800000, 0x593e0117c083, 0x13e0015e082, 0x13e0019e030,
               0x13e00400000, 0x13e00401100, 0x13e00404200, 0x13e00405300,
               0x23e7800e122, 0x23e00080123, 0x23e7800e133, 0x13e00001a02,
               0x593e01805b13, 0x593e01000000, 0x593e00800000, 0x597e0017c013,
               0x13e0015e012, 0x13e0019e030, 0x13e00400000, 0x13e00401100,
               0x13e00404200, 0x13e00405300, 0x23e7800e122, 0x23e00080123,
               0x23e7800e133, 0x13e00001002, 0x13e00005113, 0x13e0000100a,
               0x593e8000511b, 0xa901fffffffc, 0x13e0000100c, 0x593e0200511d,
               0x140200002000, 0x0, 0x23e7800e100, 0x13e00001101,
               0x13e000da814, 0x593e84000000,
               }, TEMP_LIMITER_SIMD_TAIL),
                 .cycles = {true, 136, 5, 0, 31},
                 .paramMem = {false, 35, 5, 0, 5},
                 .moduloMem = {true, 6, 4, 0, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_TEMP_LIMITER_SC_SIMD, Module Idx ",
                 .offsetSeparator = "(): "},
    };
    // The two blocks differ in template, in the cycles first flag and last field (26 against 31),
    // and in the moduloMem first flag, which is set only for simd. Unlike the plain limiter, both
    // use the same offsetSeparator. The one object is shared by both specializations below.
    return kind;
}

}  // namespace

// This object is distinct from the one behind 21 and 22, even though its tail words come from the
// same TEMP_LIMITER_CHANNEL_WORDS table. Editing either kind leaves the other unchanged.
template <>
const channel_block_kind& ChannelBlockModule<50>::kind() {
    return temp_limiter_filter_kind();
}
// Same object as for 50.
template <>
const channel_block_kind& ChannelBlockModule<51>::kind() {
    return temp_limiter_filter_kind();
}

// Defaulted out of line; destruction does nothing beyond members and bases.
TempLimScFilterSISDModule::~TempLimScFilterSISDModule() = default;
TempLimScFilterSIMDModule::~TempLimScFilterSIMDModule() = default;

namespace {
// Registers both filter classes during static initialization. This `registered` is internal to
// this file through the unnamed namespace.
[[maybe_unused]] const bool registered =
    register_module_classes<TempLimScFilterSISDModule, TempLimScFilterSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
