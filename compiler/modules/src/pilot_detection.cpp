// Pilot detection modules: control table, program templates, weights and
// block layout of PilotDetectionSISD and PilotDetectionSIMD.
#include "tavrinocompiler/modules/pilot_detection.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Notch and band-pass around 19 kHz at 48 kHz (written unchanged at any
// rate; the two filters share their last two words), then the RMS time
// constant e^(-1/fs) for one second: fs = 48000, else 96000.
const channel_block_kind& pilot_detection_kind() {
    // Built once, on the first call. The channel segment holds eleven words: five for the notch,
    // five for the band-pass and one rate pair. paramMem's 11 and 4 equal that segment length and
    // the four header items. The places put control 0 at word 0, control 1 at word 5 and control 2
    // at word 10, the only word whose value depends on the rate. The meter address control, with
    // value 5, has no place. Both templates are listed whole, with no shared tail, and SIMD
    // moduloMem is half the SISD value, 24 to 12.
    static const channel_block_kind kind{
        .controls = {{0, 1, "notch filter coefficients"},
                     {1, 1, "bandpass filter coefficients"},
                     {2, 1, "RMS time constant"},
                     {3, 5, "Address_of_Meter_Data"}},
        .outputChannels = false,
        .header = {{header_item::channel_count},
                   {header_item::read_addr},
                   {header_item::write_addr},
                   {header_item::meter_addr}},
        .segments = {{{fixed_word(0x3f7a146e), fixed_word(0x3fc666d2), fixed_word(0x3f7a146e),
                       fixed_word(0x3f7428db), fixed_word(0x3fc666d2), fixed_word(0xbcbd724d), fixed_word(0x00000000),
                       fixed_word(0x3cbd724d), fixed_word(0x3f7428db), fixed_word(0x3fc666d2),
                       {0x3f7ffea2, 0x3f7fff51}}}},
        .places = {{0, 0, 0}, {1, 0, 5}, {2, 0, 10}},
        .sisd = {.progTemplate = {
               0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0xd0200000018, 0x2981620a1960, 0x298162930c04, 0x51bf03800000,
               0x29816a58c814, 0x29a163d8c830, 0x298162d8c800, 0x13e0059c810,
               0x13e0008218c, 0x5b3f80800000, 0x53bf80800000, 0x2981620a1960,
               0x298162930c04, 0x29816a58c814, 0x29a163d8c830, 0x298162d8c800,
               0x13e0059c810, 0x13e0008218c, 0x5b3f80800000, 0x5b3f01130811,
               0x59be01882228, 0x13e00130223, 0x13e00081028, 0x5b3f80000000,
               0x55bf800a17f0, 0x0,
                 },
                 .cycles = {false, 24, 0, 0, 25},
                 .paramMem = {false, 11, 0, 0, 4},
                 .moduloMem = {false, 24, 0, 0, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_PILOT_DETECTION_SISD, Module Idx ",
                 .offsetSeparator = "(): "},
        .simd = {.progTemplate = {
               0x59be01000000, 0x59be0c000000, 0x59be0c800000, 0x59be0d000000,
               0x140200200000, 0x0, 0xd0200000018, 0x2901620a1960,
               0x290162930c04, 0x513f03800000, 0x29016a58c814, 0x292163d8c830,
               0x290162d8c800, 0x13e0059c810, 0x13e0008218c, 0x5b3f80800000,
               0x533f80800000, 0x2901620a1960, 0x290162930c04, 0x29016a58c814,
               0x292163d8c830, 0x290162d8c800, 0x13e0059c810, 0x13e0008218c,
               0x5b3f80800000, 0x5b3f01130811, 0x593e01882228, 0x13e00130223,
               0x13e00081028, 0x5b3f80000000, 0x553f800a17f0, 0x142200200000,
               0x0, 0x0,
                 },
                 .cycles = {true, 24, 0, 0, 31},
                 .paramMem = {false, 11, 0, 0, 4},
                 .moduloMem = {false, 12, 0, 0, 0},
                 .meterMem = {false, 1, 0, 0, 0},
                 .meterTag = "(): MODCLASS_PILOT_DETECTION_SIMD, Module Idx ",
                 .offsetSeparator = "(): "},
    };
    return kind;
}

}  // namespace

// Indices 23 and 24 return the same description; the choice between its sisd and simd entries is
// not made here.
template <>
const channel_block_kind& ChannelBlockModule<23>::kind() {
    return pilot_detection_kind();
}
template <>
const channel_block_kind& ChannelBlockModule<24>::kind() {
    return pilot_detection_kind();
}

// The destructors are defaulted here, out of line.
PilotDetectionSISDModule::~PilotDetectionSISDModule() = default;
PilotDetectionSIMDModule::~PilotDetectionSIMDModule() = default;

namespace {
// This runs during static initialization; the bool is kept only to force the call.
[[maybe_unused]] const bool registered =
    register_module_classes<PilotDetectionSISDModule, PilotDetectionSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
