// The texts under which the speaker-setting model's enumerations appear in JSON.
#pragma once

#include "lumeko/services/SpeakerSettingModel.h"

#include <span>
#include <string_view>
#include <utility>

namespace lumeko::services::texts {

// Each row is (JSON text, model value), with the key first, which is the reverse of codes::Table.
template <typename E>
using Table = std::span<const std::pair<std::string_view, E>>;

// enumeration() compares whole strings exactly, so only these upper-case texts are accepted. For
// example, "meters" is a schema error.
inline constexpr std::pair<std::string_view, DelayUnit> kDelayUnit[] = {
    {"METERS", DelayUnit::METERS},
    {"SECONDS", DelayUnit::SECONDS},
};

// The rows are sorted alphabetically, but the lookup is a linear scan over unique texts, so the
// order does not affect the result.
inline constexpr std::pair<std::string_view, EqType> kEqType[] = {
    {"ALLPASS", EqType::ALLPASS},   {"HIGH_SHELF", EqType::HIGH_SHELF}, {"HIGHPASS", EqType::HIGHPASS},
    {"LOW_SHELF", EqType::LOW_SHELF}, {"LOWPASS", EqType::LOWPASS},     {"PARAM_EQ", EqType::PARAM_EQ},
};

// This is plain string order, so "SLOPE_12DB" comes before "SLOPE_6DB" because '1' sorts before
// '6'.
inline constexpr std::pair<std::string_view, EqSlope> kEqSlope[] = {
    {"SLOPE_0DB", EqSlope::SLOPE_0DB},
    {"SLOPE_12DB", EqSlope::SLOPE_12DB},
    {"SLOPE_6DB", EqSlope::SLOPE_6DB},
};

// The texts match EqType's first three, but the enumeration is separate. "HIGHPASS" in a limiter
// filter is therefore a schema error.
inline constexpr std::pair<std::string_view, LimiterEqType> kLimiterEqType[] = {
    {"HIGH_SHELF", LimiterEqType::HIGH_SHELF},
    {"LOW_SHELF", LimiterEqType::LOW_SHELF},
    {"PARAM_EQ", LimiterEqType::PARAM_EQ},
};

// DataSource exists only in JSON. No device code exists for it, and fromDeviceSetting never sets
// it.
inline constexpr std::pair<std::string_view, DataSource> kDataSource[] = {
    {"COMPUTED", DataSource::COMPUTED},
    {"MEASURED", DataSource::MEASURED},
    {"SPS", DataSource::SPS},
    {"UNKNOWN", DataSource::UNKNOWN},
};

// "CUSTOM" is accepted when reading JSON. It has no device code, though, so toDeviceSetting throws
// kUnknownFirType for a model that uses it.
inline constexpr std::pair<std::string_view, FirType> kFirType[] = {
    {"CUSTOM", FirType::CUSTOM},
    {"FIR_DEF", FirType::FIR_DEF},
    {"FIR_DEF_WT", FirType::FIR_DEF_WT},
    {"FIR_DEF_KM", FirType::FIR_DEF_KM},
    {"FIR_NEW_DIALOG", FirType::FIR_NEW_DIALOG},
    {"FIR_USER", FirType::FIR_USER},
    {"LIN_PHAS_BAND_PASS", FirType::LIN_PHAS_BAND_PASS},
    {"LIN_PHAS_HIGH_PASS", FirType::LIN_PHAS_HIGH_PASS},
    {"LIN_PHAS_LOW_PASS", FirType::LIN_PHAS_LOW_PASS},
    {"MIN_PHAS_BAND_PASS", FirType::MIN_PHAS_BAND_PASS},
    {"MIN_PHAS_HIGH_PASS", FirType::MIN_PHAS_HIGH_PASS},
    {"MIN_PHAS_LOW_PASS", FirType::MIN_PHAS_LOW_PASS},
};

// A model with no polarity compares unequal to INVERTING in toDeviceSetting, so it is sent as
// non-inverting.
inline constexpr std::pair<std::string_view, Polarity> kPolarity[] = {
    {"INVERTING", Polarity::INVERTING},
    {"NON_INVERTING", Polarity::NON_INVERTING},
};

// This is the text set for the required speakerBandAcousticRole key. Roles are not sent to the
// device.
inline constexpr std::pair<std::string_view, AcousticRole> kAcousticRole[] = {
    {"FULL_RANGE", AcousticRole::FULL_RANGE},
    {"GRADIENT_FRONT", AcousticRole::GRADIENT_FRONT},
    {"GRADIENT_REAR", AcousticRole::GRADIENT_REAR},
    {"HIGH_FREQ", AcousticRole::HIGH_FREQ},
    {"LOW_FREQ", AcousticRole::LOW_FREQ},
    {"LOW_STEERING", AcousticRole::LOW_STEERING},
    {"MID_FREQ", AcousticRole::MID_FREQ},
    {"NOT_APPLICABLE", AcousticRole::NOT_APPLICABLE},
    {"SUB_BASS", AcousticRole::SUB_BASS},
    {"UPPER_BASS", AcousticRole::UPPER_BASS},
};

// xoverSlope() loads this table into a hash map. A text not listed here gives XO_SLOPE_06_DB
// instead of a schema error.
inline constexpr std::pair<std::string_view, XoverSlope> kXoverSlope[] = {
    {"XO_SLOPE_06_DB", XoverSlope::XO_SLOPE_06_DB},
    {"XO_SLOPE_12_DB_BESSEL", XoverSlope::XO_SLOPE_12_DB_BESSEL},
    {"XO_SLOPE_12_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_12_DB_BUTTERWORTH},
    {"XO_SLOPE_12_DB_LINKW_RILEY", XoverSlope::XO_SLOPE_12_DB_LINKW_RILEY},
    {"XO_SLOPE_18_DB_BESSEL", XoverSlope::XO_SLOPE_18_DB_BESSEL},
    {"XO_SLOPE_18_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_18_DB_BUTTERWORTH},
    {"XO_SLOPE_24_DB_BESSEL", XoverSlope::XO_SLOPE_24_DB_BESSEL},
    {"XO_SLOPE_24_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_24_DB_BUTTERWORTH},
    {"XO_SLOPE_24_DB_LINKW_RILEY", XoverSlope::XO_SLOPE_24_DB_LINKW_RILEY},
    {"XO_SLOPE_30_DB_BESSEL", XoverSlope::XO_SLOPE_30_DB_BESSEL},
    {"XO_SLOPE_30_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_30_DB_BUTTERWORTH},
    {"XO_SLOPE_36_DB_BESSEL", XoverSlope::XO_SLOPE_36_DB_BESSEL},
    {"XO_SLOPE_36_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_36_DB_BUTTERWORTH},
    {"XO_SLOPE_36_DB_LINKW_RILEY", XoverSlope::XO_SLOPE_36_DB_LINKW_RILEY},
    {"XO_SLOPE_42_DB_BESSEL", XoverSlope::XO_SLOPE_42_DB_BESSEL},
    {"XO_SLOPE_42_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_42_DB_BUTTERWORTH},
    {"XO_SLOPE_48_DB_BESSEL", XoverSlope::XO_SLOPE_48_DB_BESSEL},
    {"XO_SLOPE_48_DB_BUTTERWORTH", XoverSlope::XO_SLOPE_48_DB_BUTTERWORTH},
    {"XO_SLOPE_48_DB_LINKW_RILEY", XoverSlope::XO_SLOPE_48_DB_LINKW_RILEY},
    {"XO_SLOPE_Q05_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q05_12_DB_PEAKING},
    {"XO_SLOPE_Q06_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q06_12_DB_PEAKING},
    {"XO_SLOPE_Q07_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q07_12_DB_PEAKING},
    {"XO_SLOPE_Q08_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q08_12_DB_PEAKING},
    {"XO_SLOPE_Q10_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q10_12_DB_PEAKING},
    {"XO_SLOPE_Q12_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q12_12_DB_PEAKING},
    {"XO_SLOPE_Q15_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q15_12_DB_PEAKING},
    {"XO_SLOPE_Q20_12_DB_PEAKING", XoverSlope::XO_SLOPE_Q20_12_DB_PEAKING},
    {"XO_SLOPE_THRU", XoverSlope::XO_SLOPE_THRU},
};

}  // namespace lumeko::services::texts
