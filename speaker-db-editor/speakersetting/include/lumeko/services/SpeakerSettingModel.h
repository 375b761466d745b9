// The loudspeaker setting the front end asks to try on an amplifier channel, as the editor reads it
// from JSON. The editor only reads this format; it never writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumeko::services {

// Enumerations hold the values below; the JSON carries their names as texts.
enum class DelayUnit : int { METERS = 0, SECONDS = 1 };

enum class EqType : int { ALLPASS = 0, HIGH_SHELF = 1, HIGHPASS = 2, LOW_SHELF = 3, LOWPASS = 4, PARAM_EQ = 5 };

enum class EqSlope : int { SLOPE_0DB = 0, SLOPE_12DB = 1, SLOPE_6DB = 2 };

enum class LimiterEqType : int { HIGH_SHELF = 0, LOW_SHELF = 1, PARAM_EQ = 2 };

enum class DataSource : int { COMPUTED = 0, MEASURED = 1, SPS = 2, UNKNOWN = 3 };

enum class FirType : int {
    CUSTOM = 0,
    FIR_DEF = 1,
    FIR_DEF_WT = 2,
    FIR_DEF_KM = 3,
    FIR_NEW_DIALOG = 4,
    FIR_USER = 5,
    LIN_PHAS_BAND_PASS = 6,
    LIN_PHAS_HIGH_PASS = 7,
    LIN_PHAS_LOW_PASS = 8,
    MIN_PHAS_BAND_PASS = 9,
    MIN_PHAS_HIGH_PASS = 10,
    MIN_PHAS_LOW_PASS = 11,
};

enum class Polarity : int { INVERTING = 0, NON_INVERTING = 1 };

enum class AcousticRole : int {
    FULL_RANGE = 0,
    GRADIENT_FRONT = 1,
    GRADIENT_REAR = 2,
    HIGH_FREQ = 3,
    LOW_FREQ = 4,
    LOW_STEERING = 5,
    MID_FREQ = 6,
    NOT_APPLICABLE = 7,
    SUB_BASS = 8,
    UPPER_BASS = 9,
};

enum class XoverSlope : int {
    XO_SLOPE_06_DB = 0,
    XO_SLOPE_12_DB_BESSEL = 1,
    XO_SLOPE_12_DB_BUTTERWORTH = 2,
    XO_SLOPE_12_DB_LINKW_RILEY = 3,
    XO_SLOPE_18_DB_BESSEL = 4,
    XO_SLOPE_18_DB_BUTTERWORTH = 5,
    XO_SLOPE_24_DB_BESSEL = 6,
    XO_SLOPE_24_DB_BUTTERWORTH = 7,
    XO_SLOPE_24_DB_LINKW_RILEY = 8,
    XO_SLOPE_30_DB_BESSEL = 9,
    XO_SLOPE_30_DB_BUTTERWORTH = 10,
    XO_SLOPE_36_DB_BESSEL = 11,
    XO_SLOPE_36_DB_BUTTERWORTH = 12,
    XO_SLOPE_36_DB_LINKW_RILEY = 13,
    XO_SLOPE_42_DB_BESSEL = 14,
    XO_SLOPE_42_DB_BUTTERWORTH = 15,
    XO_SLOPE_48_DB_BESSEL = 16,
    XO_SLOPE_48_DB_BUTTERWORTH = 17,
    XO_SLOPE_48_DB_LINKW_RILEY = 18,
    XO_SLOPE_Q05_12_DB_PEAKING = 19,
    XO_SLOPE_Q06_12_DB_PEAKING = 20,
    XO_SLOPE_Q07_12_DB_PEAKING = 21,
    XO_SLOPE_Q08_12_DB_PEAKING = 22,
    XO_SLOPE_Q10_12_DB_PEAKING = 23,
    XO_SLOPE_Q12_12_DB_PEAKING = 24,
    XO_SLOPE_Q15_12_DB_PEAKING = 25,
    XO_SLOPE_Q20_12_DB_PEAKING = 26,
    XO_SLOPE_THRU = 27,
};

// Records; fields in key order. Optional fields are empty when the key is missing or null.
struct Delay {
    bool bypass = false;
    DelayUnit unit = DelayUnit::METERS;
    double value = 0.0;
};

struct EqFilter {
    bool bypass = false;
    EqType eqType = EqType::ALLPASS;
    double frequency = 0.0;
    double gain = 0.0;
    std::optional<double> qFactor;
    std::optional<EqSlope> slope;
};

struct LimiterEqFilter {
    bool bypass = false;
    LimiterEqType eqType = LimiterEqType::HIGH_SHELF;
    double frequency = 0.0;
    double gain = 0.0;
    double qFactor = 0.0;
    EqSlope slope = EqSlope::SLOPE_0DB;
};

// The shape of both the peak and the RMS limiter.
struct Limiter {
    double attack = 0.0;
    bool bypass = false;
    std::optional<std::vector<LimiterEqFilter>> eqFilters;
    double release = 0.0;
    double threshold = 0.0;
};

struct CoefficientSet {
    std::vector<double> coefficients;
    std::optional<DataSource> dataSource;
    std::optional<std::string> description;
    std::optional<double> fHP;
    std::optional<std::int64_t> firOrder;
    FirType firType = FirType::CUSTOM;
    std::optional<double> fLP;
    std::optional<double> slopeHP;
    std::optional<double> slopeLP;
};

struct FirFilter {
    bool bypass = false;
    std::optional<CoefficientSet> coefficientSet_48kHz;
    std::optional<CoefficientSet> coefficientSet_96kHz;
};

// Parameters of the speaker-protection model. The time fields (atime, ctime, rtime, tknee, tmax,
// twall) become 32-bit integers on the device, so reading accepts only values that fit one.
struct SpeakerProtection {
    double atime = 0.0;
    double brms = 0.0;
    bool bypass = false;
    double cm = 0.0;
    double ctime = 0.0;
    double cvc = 0.0;
    double rm = 0.0;
    double rtime = 0.0;
    double rvc = 0.0;
    double tknee = 0.0;
    double tmax = 0.0;
    double twall = 0.0;
    double z = 0.0;
};

struct XoverFilters {
    bool bypassHiPass = false;
    bool bypassLoPass = false;
    double frequencyHiPass = 0.0;
    double frequencyLoPass = 0.0;
    XoverSlope slopeHiPass = XoverSlope::XO_SLOPE_06_DB;
    XoverSlope slopeLoPass = XoverSlope::XO_SLOPE_06_DB;
};

struct SpeakerSettingModel {
    std::optional<Delay> delay;
    std::optional<std::string> description;
    std::optional<std::vector<EqFilter>> eqFilters;
    std::optional<FirFilter> firFilter;
    std::optional<std::string> frequencyResponsePath;
    std::string id;
    std::optional<Limiter> peakLimiter;
    std::optional<Polarity> polarity;
    std::optional<std::string> publicReleaseId;
    std::optional<Limiter> rmsLimiter;
    std::string screenName;
    std::string shortName;
    AcousticRole speakerBandAcousticRole = AcousticRole::FULL_RANGE;
    std::optional<SpeakerProtection> speakerProtection;
    std::optional<std::string> spsPath;
    std::optional<double> trim;
    std::optional<XoverFilters> xoverFilters;
};

// The text of every schema violation: an enumeration text outside its table, or a number that an
// integer field cannot hold.
inline constexpr const char* kSchemaError = "Input JSON does not conform to schema!";

// Reads the "speakersetting" object key by key in the order above and stops at the first problem:
// a missing key or a wrong JSON type throws the JSON library's exception, a schema violation
// std::runtime_error(kSchemaError).
SpeakerSettingModel readSpeakerSettingModel(const nlohmann::json& json);

// The same, for json.get<SpeakerSettingModel>().
void from_json(const nlohmann::json& json, SpeakerSettingModel& model);

}  // namespace lumeko::services
