// The device-side speaker setting a driver loads into one amplifier channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumeko::common {

// Crossover filter types; 0 switches the crossover side off.
enum XOVERTYPE : std::int32_t {
    XO_SLOPE_THRU = 0,
    XO_SLOPE_06_DB = 1,
    XO_SLOPE_Q05_12_DB_PEAKING = 2,
    XO_SLOPE_Q06_12_DB_PEAKING = 3,
    XO_SLOPE_Q07_12_DB_PEAKING = 4,
    XO_SLOPE_Q08_12_DB_PEAKING = 5,
    XO_SLOPE_Q10_12_DB_PEAKING = 6,
    XO_SLOPE_Q12_12_DB_PEAKING = 7,
    XO_SLOPE_Q15_12_DB_PEAKING = 8,
    XO_SLOPE_Q20_12_DB_PEAKING = 9,
    XO_SLOPE_12_DB_BESSEL = 10,
    XO_SLOPE_12_DB_BUTTERWORTH = 11,
    XO_SLOPE_12_DB_LINKW_RILEY = 12,
    XO_SLOPE_18_DB_BESSEL = 13,
    XO_SLOPE_18_DB_BUTTERWORTH = 14,
    XO_SLOPE_24_DB_BESSEL = 15,
    XO_SLOPE_24_DB_BUTTERWORTH = 16,
    XO_SLOPE_24_DB_LINKW_RILEY = 17,
    XO_SLOPE_30_DB_BESSEL = 18,
    XO_SLOPE_30_DB_BUTTERWORTH = 19,
    XO_SLOPE_36_DB_BESSEL = 20,
    XO_SLOPE_36_DB_BUTTERWORTH = 21,
    XO_SLOPE_42_DB_BESSEL = 22,
    XO_SLOPE_42_DB_BUTTERWORTH = 23,
    XO_SLOPE_48_DB_BESSEL = 24,
    XO_SLOPE_48_DB_BUTTERWORTH = 25,
    XO_SLOPE_48_DB_LINKW_RILEY = 26,
    XO_SLOPE_36_DB_LINKW_RILEY = 27,
};

// One equaliser band (also used inside the limiters' side chains).
struct EqEntry {
    bool bypass = false;
    std::int32_t type = 0;    // 0 parametric, 1 low shelf, 2 high shelf, 3 high pass, 4 low pass, 5 all pass
    double frequency = 20.0;
    double gain = 0.0;
    double q = 0.707;
    std::int32_t slope = 0;   // 0 = 0 dB, 1 = 6 dB, 2 = 12 dB
    double bandwidth = 0.0;   // not used by the programs; stays zero
    std::int32_t order = 0;   // not used by the programs; stays zero
};

struct LimiterSetting {
    bool bypass = true;
    float threshold = 0.0f;
    float attack = 0.0f;
    float release = 0.0f;
    std::vector<EqEntry> eqs;
};

struct XOver {
    std::int32_t type = XO_SLOPE_THRU;  // an XOVERTYPE code
    double frequency = 20.0;
};

// Delay unit codes: 0 us, 1 ms, 2 s, 3 samples at 48 kHz, 4 ft, 5 in, 6 cm, 7 m.
struct DelaySetting {
    bool bypass = true;
    float value = 0.0f;
    std::int32_t unit = 1;
};

struct ProtectionSetting {
    bool bypass = true;
    float rvc = 0.1f;
    float cvc = 50000.0f;
    float rm = 0.1f;
    float cm = 50000.0f;
    float z = 20.0f;
    float brms = 2.0f;
    std::int32_t ctime = 10000;
    std::int32_t atime = 10000;
    std::int32_t rtime = 1;
    std::int32_t tmax = 552;
    std::int32_t twall = 0;
    std::int32_t tknee = 0;
};

// A new entry is a pass-through filter: order 512, an impulse of 513 taps.
struct FirEntry {
    bool bypass = true;
    std::int32_t order = 512;
    std::int32_t type = 255;
    std::string name = "FIR-Filter=Thru";
    float slope = 0.0f;
    float fHP = 1600.0f;
    float fLP = 16000.0f;
    float sampleRate = 48000.0f;
    std::vector<double> coefficients = passThrough(512);

    static std::vector<double> passThrough(std::int32_t order);
};

struct SpeakerSetting {
    float trim = 0.0f;
    bool polarityInverted = false;
    LimiterSetting peakLimiter{true, 40.0f, 100.0f, 0.0f, {}};
    LimiterSetting rmsLimiter{true, 0.0f, 0.0f, 0.0f, {}};
    XOver hiPass{XO_SLOPE_THRU, 20.0};
    XOver loPass{XO_SLOPE_THRU, 20000.0};
    DelaySetting delay;
    std::string name = "linear";
    std::vector<EqEntry> eqs;
    ProtectionSetting protection;
    std::vector<FirEntry> firs;
    float gain = 0.0f;        // not used by the programs; stays zero
    bool mute = false;        // not used by the programs; stays false
};

// True when the crossover side filters (its type is not "thru").
bool is_xover_active(const XOver& xover);

}  // namespace lumeko::common
