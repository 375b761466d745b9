// Dynamic equaliser modules: control table, program templates, weights and
// band-block layout of DEQSISD and DEQSIMD.
#include "tavrinocompiler/modules/deq.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Number of look-up table words in one band. The same constant is written as a header word and
// sizes the table segment, so the length in the header always matches the words laid out.
constexpr std::uint32_t LOOKUP_ENTRIES = 26;

// 10 ms at both rates: 1 - e^(-1/480) at 48 kHz, 1 - e^(-1/960) otherwise.
constexpr rate_word_t TEN_MS{0x3b086426, 0x3a887656};
// 250 ms: 1 - e^(-1/12000), 1 - e^(-1/24000).
constexpr rate_word_t RELEASE{0x38aec161, 0x382ec250};
constexpr std::uint32_t A_FACTOR = 0x3f000000;   // 0.5
constexpr std::uint32_t LOOKUP_ENTRY = 0x3f800000;  // 1.0
constexpr std::uint32_t THR2 = 0x3b82248a;       // 10^(-2.1) / 2
constexpr std::uint32_t FADE = 0x3f800000;       // 1.0
// Default Bypass word. It is the last of the five interleaved words in segment 3, so .places puts
// control 10 at word 4 of that segment.
constexpr std::uint32_t BYPASS = 0;

// Side-chain, EQ1 and EQ2 filters: three pass-through sections.
std::vector<rate_word_t> filters() {
    // The sections come in control order: side chain, EQ1, EQ2. The .places offsets 0, 5 and 10
    // for controls 0 to 2 expect each PASS_THROUGH_SECTION to take five words.
    std::vector<rate_word_t> words;
    // Each pass appends a fresh copy of the section's words. The result is one flat list rather
    // than three nested ones.
    for (int f = 0; f < 3; ++f) {
        const auto section = fixed_words(PASS_THROUGH_SECTION);
        words.insert(words.end(), section.begin(), section.end());
    }
    return words;
}

// A function-local static, built on first call and returned by reference to both class
// specialisations. Each .places entry gives a control id, a segment and a word within that
// segment. For example, {7, 3, 1} puts Attack at the second word of the last segment, the TEN_MS
// value. Control 11 has no .places entry, so the band block holds no word for the meter address.
const channel_block_kind& deq_kind() {
    static const channel_block_kind kind{
        .controls = {{0, 2, "SC_Filter_parameters"},
                     {1, 2, "EQ1_parameters"},
                     {2, 2, "EQ2_parameters"},
                     {3, 2, "RMS_Constant"},
                     {4, 2, "A_Factor"},
                     {5, 2, "Look-up_Table"},
                     {6, 2, "THR2"},
                     {7, 2, "Attack"},
                     {8, 2, "Release"},
                     {9, 2, "FADE"},
                     {10, 2, "Bypass"},
                     {11, 6, "Address_of_Meter_Data"}},
        .outputChannels = true,
        .readIndex = index_arg::first,
        .writeIndex = index_arg::second,
        .meterIndex = index_arg::first,
        .offsetChannel = index_arg::second,
        .bandsPerChannel = true,
        .paramName = "bands",
        .header = {{header_item::channel_count},
                   {header_item::read_addr},
                   {header_item::side_chain_addr},
                   {header_item::write_addr},
                   {header_item::meter_addr},
                   {header_item::word, fixed_word(LOOKUP_ENTRIES)},
                   {header_item::class_param}},
        // One band: the look-up table goes whole per lane, the rest interleaved.
        .segments = {{filters()},
                     {{TEN_MS, fixed_word(A_FACTOR)}},
                     {std::vector<rate_word_t>(LOOKUP_ENTRIES, fixed_word(LOOKUP_ENTRY)), false,
                      lane_order::whole_lane},
                     {{fixed_word(THR2), TEN_MS, RELEASE, fixed_word(FADE), fixed_word(BYPASS)}}},
        .places = {{0, 0, 0}, {1, 0, 5}, {2, 0, 10}, {3, 1, 0}, {4, 1, 1}, {5, 2, 0},
                   {6, 3, 0}, {7, 3, 1}, {8, 3, 2},  {9, 3, 3}, {10, 3, 4}},
        .sisd = {.progTemplate = {
               0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000,
               0x59be0d000000, 0x59be05800000, 0x59be07000000, 0x70bf9002abb0,
               0xd020000002d, 0x51bf00800000, 0xd0e00000029, 0x577f02881a7f,
               0xc0003000009, 0x2981620a1d90, 0x70be048a1860, 0x298162130c04,
               0x29816a58c800, 0x29a162d8c810, 0x29816258c800, 0x13e0059c800,
               0x13e0008288c, 0x5b3f840a1510, 0x5b3f061300dd, 0x59be0208200c,
               0x70be86930004, 0x70be0488100c, 0x5b3f800c1800, 0x13e0000118b,
               0x13e00029310, 0x59be0206133b, 0x13e00062336, 0x703f9106121b,
               0x13e00062216, 0x703f10822880, 0x48be060bd108, 0x13e000821a1,
               0x487e04130a14, 0x13e00082447, 0x13e000824a4, 0x13e00130114,
               0x43f0008248c, 0x687e1a130114, 0x687ff608111c, 0x59be0208a004,
               0x594402000000, 0x59be0008211c, 0x13e00591945, 0x13e0008101c,
               0x39a0b0130909, 0x59be0188119d, 0x13e0002a330, 0x100000a1150,
               0x47ef0000000, 0x533f80800000, 0x13e000a1e60, 0x0,
                 },
                 .cycles = {false, 4, 59, 0, 25},
                 .paramMem = {false, 0, 48, 0, 7},
                 .moduloMem = {false, 0, 34, 0, 0},
                 .meterMem = {false, 0, 1, 0, 0},
                 .meterTag = "(): MODCLASS_DEQ_SISD, Module Idx ",
                 .offsetSeparator = "(): "},
        .simd = {.progTemplate = {
               0x59be01000000, 0x59be0c000000, 0x59be0d800000, 0x59be0c800000,
               0x59be0d000000, 0x597e05800000, 0x59be2d800000, 0x59be07000000,
               0x140200200000, 0x0, 0x70bf9002abb0, 0xd0200000033,
               0x513f00800000, 0xd0e0000002f, 0x577f02881a7f, 0xc0003000009,
               0x2901620a1d90, 0x70be048a1860, 0x290162130c04, 0x29016a58c800,
               0x292162d8c810, 0x29016258c800, 0x13e0059c800, 0x13e0008288c,
               0x5b3f840a1510, 0x5b3f061300dd, 0x593e0208200c, 0x70be86930004,
               0x70be0488100c, 0x5b3f800c1800, 0x13e0000118b, 0x13e00029310,
               0x593e0206133b, 0x13e00062336, 0x703f9106121b, 0x13e00062216,
               0x703f10822880, 0x48be060bd108, 0x753f910821a1, 0x487e04130a14,
               0x753f10882447, 0x43f000824a4, 0x13e00130114, 0x142200200000,
               0x0, 0x48be2e000000, 0x487e2c000000, 0x140200200000,
               0x0, 0x43f0008248c, 0x687e32130114, 0x687fe608111c,
               0x593e0208a004, 0x594402000000, 0x593e0008211c, 0x13e00591945,
               0x13e0008101c, 0x593e80130909, 0x593e0188119d, 0x553f8002a330,
               0x100000a1150, 0x47ee0000000, 0x533f80800000, 0x13e000a1e60,
               0x142200200000, 0x0, 0x0,
                 },
                 .cycles = {true, 4, 67, 0, 32},
                 .paramMem = {true, 0, 96, 0, 7},
                 .moduloMem = {true, 0, 34, 0, 0},
                 .meterMem = {false, 0, 1, 0, 0},
                 .meterTag = "(): MODCLASS_DEQ_SIMD, Module Idx ",
                 .offsetSeparator = "(): "},
    };
    // The same object is returned on every call, so callers may keep the reference.
    return kind;
}

}  // namespace

// Both class ids share one description. Their variant-specific templates and weight factors come
// from its .sisd and .simd parts.
template <>
const channel_block_kind& ChannelBlockModule<41>::kind() {
    return deq_kind();
}
template <>
const channel_block_kind& ChannelBlockModule<42>::kind() {
    return deq_kind();
}

// The destructors are defined out of line here.
DEQSISDModule::~DEQSISDModule() = default;
DEQSIMDModule::~DEQSIMDModule() = default;

namespace {
// The bool exists only so that registration runs during static initialisation of this translation
// unit.
[[maybe_unused]] const bool registered = register_module_classes<DEQSISDModule, DEQSIMDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
