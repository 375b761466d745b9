// Side-chain peak-amplitude limiter modules: control table, program
// templates, weights and block layout of PALimScSISD and PALimScSIMD.
#include "tavrinocompiler/modules/pa_limiter_sc.h"

#include "tavrinocompiler/modules/pa_limiter.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Shares the settings words, channel words and program tails with the plain limiter. Only the
// controls, header, index arguments, template heads and weights differ.
const channel_block_kind& pa_limiter_sc_kind() {
    // Compared with the plain limiter, output channels are on, and the read, write and meter
    // addresses and the offset channel all come from the second index argument. A side-chain
    // address sits between the read and write addresses, making the header eight items, which
    // paramMem's last value, 8, matches. The controls carry 2 and 6 where the plain limiter has 1
    // and 5. The SIMD moduloMem values are half the SISD ones, 6 to 3 and 64 to 32.
    static const channel_block_kind kind{
        .controls = {{0, 2, "Threshold"},
                     {1, 2, "Attack"},
                     {2, 2, "Release"},
                     {3, 2, "Bypass"},
                     {4, 6, "Address_of_Meter_Data"}},
        .outputChannels = true,
        .readIndex = index_arg::second,
        .writeIndex = index_arg::second,
        .meterIndex = index_arg::second,
        .offsetChannel = index_arg::second,
        .header = {{header_item::channel_count},
                   {header_item::read_addr},
                   {header_item::side_chain_addr},
                   {header_item::write_addr},
                   {header_item::meter_addr},
                   {header_item::word, PA_LIMITER_SETTINGS[0]},
                   {header_item::word, PA_LIMITER_SETTINGS[1]},
                   {header_item::word, PA_LIMITER_SETTINGS[2]}},
        .segments = {{fixed_words(PA_LIMITER_CHANNEL_WORDS)}},
        .places = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}},
        // Both classes report with the plain limiter's class tags.
        .sisd = {.progTemplate = program_with_tail({
               0x59be14000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000,
               0x59be0d000000, 0x59be01000000, 0x59be02801322, 0x703f95000000,
               0x59be05000000, 0xd2800000028, 0x5abf00800000, 0x51bf060a1910,
               0x5b3f86000000, 0x57bf06000000, 0x5b3f008b00c0, 0xd0200000002,
               0x13e000b0110, 0x5b3f008e2001, 0x47f58000000, 0x5b3f86130105,
               0x5b3f01882101, 0x5b3f80130b35, 0x59be00081cb1, 0x13e0008a00c,
               0x702406000000, 0x703e020c40c0, 0x13e00130c0c, 0x13e00594008,
               0x13e00130c0c, 0x13e00594008, 0x59be00930c0c, 0x13e00594008,
               0x59be02130004, 0x59be018e1007, 0x597e04000000,
               }, PA_LIMITER_SISD_TAIL),
                 .cycles = {false, 41, 0, 32, 25},
                 .paramMem = {false, 5, 0, 0, 8},
                 .moduloMem = {false, 6, 0, 64, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_PA_LIMITER_SISD, Module Idx ",
                 .offsetSeparator = "(): "},
        .simd = {.progTemplate = program_with_tail({
               0x59be14000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000,
               0x59be0d000000, 0x59be01000000, 0x597e02801322, 0x703f95000000,
               0x59be2a800000, 0x597e05000000, 0x59be2d000000, 0x140200200000,
               0x0, 0xd2800000028, 0x5abf00800000, 0x513f060a1910,
               0x5b3f86000000, 0x573f06000000, 0x5b3f008b00c0, 0xd0200000002,
               0x13e000b0110, 0x5b3f008e2001, 0x47f58000000, 0x5b3f86130105,
               0x5b3f01882101, 0x5b3f80130b35, 0x593e00081cb1, 0x13e0008a00c,
               0x702406000000, 0x703e020c40c0, 0x13e00130c0c, 0x13e00594008,
               0x13e00130c0c, 0x13e00594008, 0x593e00930c0c, 0x13e00594008,
               0x593e02130004, 0x593e018e1007, 0x597e04000000,
               }, PA_LIMITER_SIMD_TAIL),
                 .cycles = {true, 41, 0, 32, 33},
                 .paramMem = {false, 5, 0, 0, 8},
                 .moduloMem = {false, 3, 0, 32, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_PA_LIMITER_SIMD, Module Idx ",
                 .offsetSeparator = "(): "},
    };
    return kind;
}

}  // namespace

// Indices 48 and 49 both return this one description; the choice between its sisd and simd entries
// is not made here.
template <>
const channel_block_kind& ChannelBlockModule<48>::kind() {
    return pa_limiter_sc_kind();
}
template <>
const channel_block_kind& ChannelBlockModule<49>::kind() {
    return pa_limiter_sc_kind();
}

// The destructors are defaulted here, out of line.
PALimScSISDModule::~PALimScSISDModule() = default;
PALimScSIMDModule::~PALimScSIMDModule() = default;

namespace {
// This runs during static initialization; the bool is kept only to force the call.
[[maybe_unused]] const bool registered = register_module_classes<PALimScSISDModule, PALimScSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
