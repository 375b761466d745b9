// Peak-amplitude limiter modules: control table, program templates, weights
// and block layout of PALimSISD and PALimSIMD.
#include "tavrinocompiler/modules/pa_limiter.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// One description serves both limiter classes. The sisd and simd entries carry the per-variant
// template and weight factors, and everything else is shared.
const channel_block_kind& pa_limiter_kind() {
    // Built once, on the first call. The header has seven items: channel count, read, write and
    // meter addresses, then three settings words, and paramMem's last value, 7, equals that count.
    // The places tie controls 0 to 3 to words 0 to 3 of the single channel segment; the meter
    // address control has no place. The SIMD moduloMem values are half the SISD ones, 6 to 3 and
    // 32 to 16.
    static const channel_block_kind kind{
        .controls = {{0, 1, "Threshold"},
                     {1, 1, "Attack"},
                     {2, 1, "Release"},
                     {3, 1, "Bypass"},
                     {4, 5, "Address_of_Meter_Data"}},
        .outputChannels = false,
        .header = {{header_item::channel_count},
                   {header_item::read_addr},
                   {header_item::write_addr},
                   {header_item::meter_addr},
                   {header_item::word, PA_LIMITER_SETTINGS[0]},
                   {header_item::word, PA_LIMITER_SETTINGS[1]},
                   {header_item::word, PA_LIMITER_SETTINGS[2]}},
        .segments = {{fixed_words(PA_LIMITER_CHANNEL_WORDS)}},
        .places = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}},
        .sisd = {.progTemplate = program_with_tail({
               0x59be14000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0x59be14800000, 0x59be02800000, 0x59be05000000, 0xd2800000026,
               0x5b3f008a1060, 0x51bf060a1910, 0xd2900000002, 0x13e000b0110,
               0x5b3f008e2001, 0x5aff010b01c0, 0x5b3f860e2001, 0x5b3f01881c06,
               0x5b3f80130b35, 0x13e00582b1c, 0x59be00082cb2, 0x13e0008a00c,
               0x702406000000, 0x703e020c40c0, 0x13e00130c0c, 0x13e00594008,
               0x13e00130c0c, 0x13e00594008, 0x59be00930c0c, 0x13e00594008,
               0x59be02130004, 0x59be018e1007, 0x597e04081b06,
               }, PA_LIMITER_SISD_TAIL),
                 .cycles = {false, 39, 0, 32, 22},
                 .paramMem = {false, 5, 0, 0, 7},
                 .moduloMem = {false, 6, 0, 32, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_PA_LIMITER_SISD, Module Idx ",
                 .offsetSeparator = "(): "},
        .simd = {.progTemplate = program_with_tail({
               0x59be14000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0x59be14800000, 0x597e02800000, 0x59be2a800000, 0x597e05000000,
               0x59be2d000000, 0x140200200000, 0x0, 0xd2800000026,
               0x5b3f008a1060, 0x513f060a1910, 0xd2900000002, 0x13e000b0110,
               0x5b3f008e2001, 0x5aff010b01c0, 0x5b3f860e2001, 0x5b3f01881c06,
               0x5b3f80130b35, 0x13e00582b1c, 0x593e00082cb2, 0x13e0008a00c,
               0x702406000000, 0x703e020c40c0, 0x13e00130c0c, 0x13e00594008,
               0x13e00130c0c, 0x13e00594008, 0x593e00930c0c, 0x13e00594008,
               0x593e02130004, 0x593e018e1007, 0x597e04081b06,
               }, PA_LIMITER_SIMD_TAIL),
                 .cycles = {true, 39, 0, 32, 30},
                 .paramMem = {false, 5, 0, 0, 7},
                 .moduloMem = {false, 3, 0, 16, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_PA_LIMITER_SIMD, Module Idx ",
                 .offsetSeparator = "(): "},
    };
    return kind;
}

}  // namespace

// Indices 19 and 20 return the same object; this function does not choose between its sisd and
// simd entries.
template <>
const channel_block_kind& ChannelBlockModule<19>::kind() {
    return pa_limiter_kind();
}
template <>
const channel_block_kind& ChannelBlockModule<20>::kind() {
    return pa_limiter_kind();
}

// The destructors are defaulted here, out of line.
PALimSISDModule::~PALimSISDModule() = default;
PALimSIMDModule::~PALimSIMDModule() = default;

namespace {
// This runs during static initialization; the bool is kept only to force the call.
[[maybe_unused]] const bool registered = register_module_classes<PALimSISDModule, PALimSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
