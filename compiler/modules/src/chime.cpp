// Chime module: control table, program template and tone-bank layout of
// ChimeSISD (the shared tone-bank code is in alarm.h).
#include "tavrinocompiler/modules/chime.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// A function-local static vector built on first call and returned by reference, so every ChimeSISD
// instance shares one copy of the template.
const std::vector<std::uint64_t>& chime_template() {
    static const std::vector<std::uint64_t> words{
        0x59be01000000, 0x593e0c800000, 0x49fe10000000, 0xd0200000030, 0x593e008a1060, 0x897e01330001,
        0x49fe10800000, 0x73000000008, 0xf0300000024, 0x49fe81800000, 0x140200200000, 0x0,
        0xc0012000001, 0x593e83000000, 0x73e00000023, 0x49fe0182a220, 0x72200000011, 0x43f0900a036,
        0x68c02b000000, 0x6840f9000000, 0x7000000001d, 0x5bbe01000000, 0x49fe81000000, 0x5bbe01000000,
        0x49be02000000, 0x89be81320044, 0x59be82000000, 0x41130000000, 0xc0011000002, 0x5bbe00800000,
        0x593e80800000, 0x41138000000, 0x73e00000011, 0x593e81000000, 0x140200200000, 0x0,
        0x593e008a1060, 0x593e01000000, 0xc0005000005, 0x597e02130312, 0x593e81081333, 0x593e00882334,
        0x593e01081003, 0xa903fffffff8, 0x13e00130312, 0x13e00081332, 0x48fe81930003, 0x753e00800000,
        0x13e00081001, 0x142200200000, 0x0, 0x282470000000, 0x0,
    };
    return words;
}

// The block is laid out in units of one tone record.
constexpr std::uint32_t RECORD_WORDS = 19;

}  // namespace

// The header spans two tone records, 38 words, all zero except word 1 set to 12; each tone record
// is 19 zero words, and the remaining layout members are passed as listed.
template <>
const tone_bank_layout& ToneBankModule<46>::layout() {
    // Channel header: two record units, "Start stop flag", 12, the rest zero.
    static const tone_bank_layout l{[] {
                                        std::vector<std::uint32_t> header(2 * RECORD_WORDS, 0);
                                        header[1] = 12;
                                        return header;
                                    }(),
                                    std::vector<std::uint32_t>(RECORD_WORDS, 0),
                                    0,
                                    66,
                                    7,
                                    0,
                                    ": "};
    return l;
}

// Explicit instantiation emits ToneBankModule<46>'s members in this translation unit, so its
// layout above is the one used.
template class ToneBankModule<46>;

// Twenty controls: the start/stop flag has relation 2, and the nineteen with relation 8 match the
// nineteen words of RECORD_WORDS; the module is built with the shared chime template.
ChimeSISDModule::ChimeSISDModule()
    : ToneBankModule(make_controls({{2, "Start stop flag"},
                                    {8, "relative address to next tone storage"},
                                    {8, "tone counter"},
                                    {8, "fundamental freq coef"},
                                    {8, "fundamental freq tap1"},
                                    {8, "fundamental freq tap2"},
                                    {8, "second freq coef"},
                                    {8, "second freq tap1"},
                                    {8, "second freq tap2"},
                                    {8, "third freq coef"},
                                    {8, "third freq tap1"},
                                    {8, "third freq tap2"},
                                    {8, "fifth freq coef"},
                                    {8, "fifth freq tap1"},
                                    {8, "fifth freq tap2"},
                                    {8, "seventh freq coef"},
                                    {8, "seventh freq tap1"},
                                    {8, "seventh freq tap2"},
                                    {8, "gain fading"},
                                    {8, "gain"}}),
                     chime_template()) {}

ChimeSISDModule::~ChimeSISDModule() = default;

namespace {
// Registration runs during static initialization; the bool is kept only so the call happens.
[[maybe_unused]] const bool registered = register_module_classes<ChimeSISDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
