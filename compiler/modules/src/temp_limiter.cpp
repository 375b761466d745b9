// Temperature limiter modules: control table, program templates, weights and
// block layout of TEMPLimSISD and TEMPLimSIMD.
#include "tavrinocompiler/modules/temp_limiter.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Builds the description once, as a function-local static, and returns a reference to that single
// object. Because it is function-local and not a namespace-scope global, it is constructed on
// first use. Its readiness therefore does not depend on the order in which different files'
// globals are initialized, including the registration at the end of this file.
const channel_block_kind& temp_limiter_kind() {
    // Each .places triple pairs a control id with an index into .segments and a position in that
    // segment. There is only one segment here, so the middle number is 0 throughout. The list runs
    // in position order, which is why Knee (19) at 25 precedes Threshold (18) at 26, and Attack
    // Constant a (14) comes only at 27. Positions 3 to 5, 10, 11, 16 to 19, 21, 22 and 32 have no
    // control. Control 22, the only one of size 5, has no entry in .places.
    static const channel_block_kind kind{
        // "Knee temperature" (19) comes before "Threshold temperature" (18).
        .controls = {{0, 1, "Linear Gain"},
                     {1, 1, "RMS Constant a"},
                     {2, 1, "RMS Constant b"},
                     {3, 1, "Voice-Coil Constant 1 MSB"},
                     {4, 1, "Voice-Coil Constant 1 LSB"},
                     {5, 1, "Voice-Coil Constant 2 MSB"},
                     {6, 1, "Voice-Coil Constant 2 LSB"},
                     {7, 1, "Magnet Constant 1 MSB"},
                     {8, 1, "Magnet Constant 1 LSB"},
                     {9, 1, "Magnet Constant 2 MSB"},
                     {10, 1, "Magnet Constant 2 LSB"},
                     {11, 1, "Max Long-Term Squared Voltage"},
                     {12, 1, "Release Constant a"},
                     {13, 1, "Release Constant b"},
                     {14, 1, "Attack Constant a"},
                     {15, 1, "Attack Constant b"},
                     {16, 1, "Critical Attack Constant a"},
                     {17, 1, "Critical Attack Constant b"},
                     {19, 1, "Knee temperature"},
                     {18, 1, "Threshold temperature"},
                     {20, 1, "Critical temperature"},
                     {21, 1, "Bypass"},
                     {22, 5, "Address_of_Meter_Data"}},
        .outputChannels = false,
        .header = {{header_item::channel_count},
                   {header_item::read_addr},
                   {header_item::write_addr},
                   {header_item::meter_addr}},
        .segments = {{fixed_words(TEMP_LIMITER_CHANNEL_WORDS)}},
        .places = {{0, 0, 0},   {1, 0, 1},   {2, 0, 2},   {3, 0, 6},   {4, 0, 7},   {5, 0, 8},
                   {6, 0, 9},   {7, 0, 12},  {8, 0, 13},  {9, 0, 14},  {10, 0, 15}, {11, 0, 20},
                   {12, 0, 23}, {13, 0, 24}, {19, 0, 25}, {18, 0, 26}, {14, 0, 27}, {15, 0, 28},
                   {20, 0, 29}, {16, 0, 30}, {17, 0, 31}, {21, 0, 33}},
        .sisd = {.progTemplate = program_with_tail({
               0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0xd020000007b, 0x298428000000, 0x5b3f00930002, 0x13e00130112,
               0x59be04130000, 0x59be04930111, 0x13e00130009, 0x59be01930119,
               0x59fe02130338, 0x13e00130448, 0x13e00081003, 0x59be80081514,
               0x59be828a1900, 0x142200002000, 0x0, 0x59be02021060,
               0x59be018d9154, 0x59be0117c013, 0x13e0015e012, 0x13e0019e030,
               0x13e00400000, 0x13e00401100, 0x13e00404200, 0x13e00405300,
               0x23e7800e122, 0x23e00080123, 0x23e7800e133, 0x13e00001a02,
               0x59be01805b13, 0x59be01000000, 0x59be00800000, 0x597e0017c013,
               0x13e0015e012, 0x13e0019e030, 0x13e00400000, 0x13e00401100,
               0x13e00404200, 0x13e00405300, 0x23e7800e122, 0x23e00080123,
               0x23e7800e133, 0x13e00001002, 0x13e00005113, 0x13e00001c0a,
               0x59be86005d1b, 0x48fe86821060, 0x59be018d9154, 0x59be0117c013,
               0x13e0015e012, 0x13e0019e030, 0x13e00400000, 0x13e00401100,
               0x13e00404200, 0x13e00405300, 0x23e7800e122, 0x23e00080123,
               0x23e7800e133, 0x13e00001a02, 0x59be01805b13, 0x59be01000000,
               0x59be00800000, 0x597e0017c013, 0x13e0015e012, 0x13e0019e030,
               0x13e00400000, 0x13e00401100, 0x13e00404200, 0x13e00405300,
               0x23e7800e122, 0x23e00080123, 0x23e7800e133, 0x13e00001002,
               0x13e00005113, 0x13e0000100a, 0x59be8000511b, 0x48fe80800000,
               0x13e0000100c, 0x59be0200511d, 0x13e000da814, 0x59be84000000,
               0x140200002000, 0x0,
               }, TEMP_LIMITER_SISD_TAIL),
                 .cycles = {false, 127, 0, 0, 15},
                 .paramMem = {false, 34, 0, 0, 4},
                 .moduloMem = {false, 4, 0, 0, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_TEMP_LIMITER_SISD, Module Idx ",
                 .offsetSeparator = "() "},
        .simd = {.progTemplate = program_with_tail({
               0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0x140200200000, 0x0, 0xd020000007b, 0x290428000000,
               0x5b3f00930002, 0x13e00130112, 0x593e04130000, 0x593e04930111,
               0x13e00130009, 0x593e01930119, 0x58fe02130338, 0x13e00130448,
               0x13e00081003, 0x593e80081514, 0x593e828a1900, 0x142200002000,
               0x0, 0x593e02021060, 0x593e018d9154, 0x593e0117c013,
               0x13e0015e012, 0x13e0019e030, 0x13e00400000, 0x13e00401100,
               0x13e00404200, 0x13e00405300, 0x23e7800e122, 0x23e00080123,
               0x23e7800e133, 0x13e00001a02, 0x593e01805b13, 0x593e01000000,
               0x593e00800000, 0x597e0017c013, 0x13e0015e012, 0x13e0019e030,
               0x13e00400000, 0x13e00401100, 0x13e00404200, 0x13e00405300,
               0x23e7800e122, 0x23e00080123, 0x23e7800e133, 0x13e00001002,
               0x13e00005113, 0x13e00001c0a, 0x593e86005d1b, 0x68bfe6821060,
               0x593e018d9154, 0x593e0117c013, 0x13e0015e012, 0x13e0019e030,
               0x13e00400000, 0x13e00401100, 0x13e00404200, 0x13e00405300,
               0x23e7800e122, 0x23e00080123, 0x23e7800e133, 0x13e00001a02,
               0x593e01805b13, 0x593e01000000, 0x593e00800000, 0x597e0017c013,
               0x13e0015e012, 0x13e0019e030, 0x13e00400000, 0x13e00401100,
               0x13e00404200, 0x13e00405300, 0x23e7800e122, 0x23e00080123,
               0x23e7800e133, 0x13e00001002, 0x13e00005113, 0x13e0000100a,
               0x593e8000511b, 0xa901fffffffc, 0x13e0000100c, 0x593e0200511d,
               0x13e000da814, 0x593e84000000, 0x140200002000, 0x0,
               }, TEMP_LIMITER_SIMD_TAIL),
                 .cycles = {true, 127, 0, 0, 21},
                 .paramMem = {false, 34, 0, 0, 4},
                 .moduloMem = {false, 2, 0, 0, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_TEMP_LIMITER_SIMD, Module Idx ",
                 .offsetSeparator = "(): "},
    };
    // The .sisd and .simd blocks share paramMem and meterMem and everything above them. They
    // differ in template, cycles (first flag and last field, 15 against 21), moduloMem (4 against
    // 2), meterTag and offsetSeparator. The paramMem size 34 is one more than the highest place
    // position, 33. Every call returns this same object, so nothing may modify it expecting a
    // private copy.
    return kind;
}

}  // namespace

// ChannelBlockModule<21> and ChannelBlockModule<22> both resolve to the object built above, so any
// edit to temp_limiter_kind reaches both at once.
template <>
const channel_block_kind& ChannelBlockModule<21>::kind() {
    return temp_limiter_kind();
}
// An explicit specialization of a non-inline member may be defined only once in the program, which
// is why it sits here beside the table.
template <>
const channel_block_kind& ChannelBlockModule<22>::kind() {
    return temp_limiter_kind();
}

// Defaulted out of line, so destruction does no more than destroy members and bases.
TEMPLimSISDModule::~TEMPLimSISDModule() = default;
TEMPLimSIMDModule::~TEMPLimSIMDModule() = default;

namespace {
// Runs register_module_classes while this file's globals are initialized, before main. The bool
// exists only so the call has an initializer to run in. The unnamed namespace keeps this name
// separate from the identically named variable in the filter file.
[[maybe_unused]] const bool registered = register_module_classes<TEMPLimSISDModule, TEMPLimSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
