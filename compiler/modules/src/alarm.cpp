// Alarm module: control table, program template and tone-bank layout of
// AlarmSISD (the shared tone-bank code is in alarm.h).
#include "tavrinocompiler/modules/alarm.h"

#include <cmath>
#include <numbers>

namespace lumeko::devices::tavrinocompiler {

namespace {

// Built on the first call and kept for the program's lifetime; the constructor below takes it from
// here, and later calls return the same vector.
const std::vector<std::uint64_t>& alarm_template() {
    static const std::vector<std::uint64_t> words{
        0x59be01000000, 0x593e0c800000, 0x49fe10000000, 0xd020000002c, 0x290364000000, 0x897e01330001,
        0x49fe10800000, 0x73000000005, 0xc0006000001, 0x59be83000000, 0x5b3f83000000, 0x73e00000024,
        0x43f3802a220, 0x72400000007, 0x43f09000000, 0xc0007000002, 0x5bbe00800000, 0x59be80800000,
        0xa803fffffffc, 0x73e00000007, 0x43f30000000, 0x593e81000000, 0x59fe01800000, 0x687e2908a036,
        0x102000a2220, 0x13e00081332, 0x13e00081883, 0x13e000b0a80, 0x13e000e3c87, 0x13e00081ccc,
        0x13e000829c8, 0x13e0008a0a7, 0x70a4840a2330, 0x29a964130088, 0x59be02130c04, 0x59be0608114c,
        0x13e00130d01, 0x13e000811cd, 0x59be02130d01, 0x687fc608114d, 0x59be81930d01, 0x13e000811cd,
        0x59be00930c18, 0x59be008820c1, 0x59be00930001, 0x13e000e3007, 0x13e00130001, 0x282270000000,
        0x0,
    };
    return words;
}

// Taylor coefficient of x^k in sin(pi x / 2): (-1)^((k-1)/2) (pi/2)^k / k!.
std::uint32_t sine_coefficient(int k) {
    // Builds (pi/2)^k / k! step by step, multiplying by (pi/2) / j for j = 1..k, so no factorial
    // or power is formed separately.
    double term = 1.0;
    for (int j = 1; j <= k; ++j) term *= (std::numbers::pi / 2.0) / j;
    // The sign alternates per odd power: k = 3 gives (3 - 1) / 2 = 1, odd, so -(pi/2)^3 / 6 ≈
    // -0.646; k = 5 gives 2, even, so +(pi/2)^5 / 120 ≈ +0.080.
    return float_word(((k - 1) / 2) % 2 == 0 ? term : -term);
}

// Appears both in the channel header and at the head of each tone record in the layout below.
constexpr std::uint32_t NEXT_RECORD = 12;  // relative address to the next tone storage

}  // namespace

// Only index 45 gets this layout, built once on first call; the channel header carries the five
// odd-power coefficients, from x up to x^9.
template <>
const tone_bank_layout& ToneBankModule<45>::layout() {
    // Channel header: "Start stop flag", 12, six zeros, the five sine coefficients.
    static const tone_bank_layout l{{0, NEXT_RECORD, 0, 0, 0, 0, 0, 0, sine_coefficient(1), sine_coefficient(3),
                                     sine_coefficient(5), sine_coefficient(7), sine_coefficient(9)},
                                    {NEXT_RECORD, 0, 0, 0, 0, 0, 0},
                                    5,
                                    54,
                                    9,
                                    4,
                                    "(): "};
    return l;
}

// Explicitly instantiates every member of ToneBankModule<45> in this file; it follows the layout()
// specialization, which must be declared before any use would instantiate the primary version.
template class ToneBankModule<45>;

AlarmSISDModule::AlarmSISDModule()
    : ToneBankModule(make_controls({{2, "Start stop flag"},
                                    {8, "relative address to next tone storage"},
                                    {8, "time counter"},
                                    {8, "increment for angle increment"},
                                    {8, "angle increment"},
                                    {8, "offset"},
                                    {8, "rectification gain"},
                                    {8, "output gain"}}),
                     alarm_template()) {}

AlarmSISDModule::~AlarmSISDModule() = default;

namespace {
[[maybe_unused]] const bool registered = register_module_classes<AlarmSISDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
