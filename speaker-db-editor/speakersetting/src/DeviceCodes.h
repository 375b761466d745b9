// The device codes of the speaker-setting model's enumerations, both ways.
#pragma once

#include "lumeko/services/SpeakerSettingModel.h"

#include <lumeko/common/SpeakerSetting.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

namespace lumeko::services::codes {

using lumeko::common::XOVERTYPE;

// Each conversion table below is a constexpr array of (model value, device code) pairs, and it
// converts to this span type without a cast when it is passed to toCode or fromCode.
template <typename E>
using Table = std::span<const std::pair<E, std::int32_t>>;

// In delayOf, device unit 2 is the seconds row with divisor 1 and unit 7 is the metres row with
// factor 1. A delay written with either code therefore reads back with its value unchanged.
inline constexpr std::pair<DelayUnit, std::int32_t> kDelayUnit[] = {
    {DelayUnit::METERS, 7},
    {DelayUnit::SECONDS, 2},
};

// The codes run 0 to 5 in declaration order. fromCode of 6 or any other number throws
// kUnknownEqType.
inline constexpr std::pair<EqType, std::int32_t> kEqType[] = {
    {EqType::PARAM_EQ, 0}, {EqType::LOW_SHELF, 1}, {EqType::HIGH_SHELF, 2},
    {EqType::HIGHPASS, 3}, {EqType::LOWPASS, 4},   {EqType::ALLPASS, 5},
};

// The codes are the same as the first three EqType codes. A limiter entry with code 3 (HIGHPASS in
// the main EQ table) is refused here.
inline constexpr std::pair<LimiterEqType, std::int32_t> kLimiterEqType[] = {
    {LimiterEqType::PARAM_EQ, 0},
    {LimiterEqType::LOW_SHELF, 1},
    {LimiterEqType::HIGH_SHELF, 2},
};

// Both the main EQ and the limiter EQ use this table. The main EQ writes code 0 when no slope is
// given, so a missing slope reads back as SLOPE_0DB.
inline constexpr std::pair<EqSlope, std::int32_t> kEqSlope[] = {
    {EqSlope::SLOPE_0DB, 0},
    {EqSlope::SLOPE_6DB, 1},
    {EqSlope::SLOPE_12DB, 2},
};

// "CUSTOM" has no device code.
inline constexpr std::pair<FirType, std::int32_t> kFirType[] = {
    {FirType::LIN_PHAS_LOW_PASS, 0},  {FirType::LIN_PHAS_HIGH_PASS, 1}, {FirType::LIN_PHAS_BAND_PASS, 2},
    {FirType::MIN_PHAS_LOW_PASS, 3},  {FirType::MIN_PHAS_HIGH_PASS, 4}, {FirType::MIN_PHAS_BAND_PASS, 5},
    {FirType::FIR_USER, 17},          {FirType::FIR_DEF_KM, 39},        {FirType::FIR_NEW_DIALOG, 67},
    {FirType::FIR_DEF_WT, 123},       {FirType::FIR_DEF, 255},
};

// Each model slope maps to the XOVERTYPE enumerator of the same name, converted to int32. The
// lookup is a linear scan, so the order of rows changes nothing while every code is distinct.
inline constexpr std::pair<XoverSlope, std::int32_t> kXoverSlope[] = {
    {XoverSlope::XO_SLOPE_THRU, XOVERTYPE::XO_SLOPE_THRU},
    {XoverSlope::XO_SLOPE_06_DB, XOVERTYPE::XO_SLOPE_06_DB},
    {XoverSlope::XO_SLOPE_Q05_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q05_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q06_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q06_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q07_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q07_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q08_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q08_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q10_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q10_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q12_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q12_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q15_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q15_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_Q20_12_DB_PEAKING, XOVERTYPE::XO_SLOPE_Q20_12_DB_PEAKING},
    {XoverSlope::XO_SLOPE_12_DB_BESSEL, XOVERTYPE::XO_SLOPE_12_DB_BESSEL},
    {XoverSlope::XO_SLOPE_12_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_12_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_12_DB_LINKW_RILEY, XOVERTYPE::XO_SLOPE_12_DB_LINKW_RILEY},
    {XoverSlope::XO_SLOPE_18_DB_BESSEL, XOVERTYPE::XO_SLOPE_18_DB_BESSEL},
    {XoverSlope::XO_SLOPE_18_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_18_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_24_DB_BESSEL, XOVERTYPE::XO_SLOPE_24_DB_BESSEL},
    {XoverSlope::XO_SLOPE_24_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_24_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_24_DB_LINKW_RILEY, XOVERTYPE::XO_SLOPE_24_DB_LINKW_RILEY},
    {XoverSlope::XO_SLOPE_30_DB_BESSEL, XOVERTYPE::XO_SLOPE_30_DB_BESSEL},
    {XoverSlope::XO_SLOPE_30_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_30_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_36_DB_BESSEL, XOVERTYPE::XO_SLOPE_36_DB_BESSEL},
    {XoverSlope::XO_SLOPE_36_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_36_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_42_DB_BESSEL, XOVERTYPE::XO_SLOPE_42_DB_BESSEL},
    {XoverSlope::XO_SLOPE_42_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_42_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_48_DB_BESSEL, XOVERTYPE::XO_SLOPE_48_DB_BESSEL},
    {XoverSlope::XO_SLOPE_48_DB_BUTTERWORTH, XOVERTYPE::XO_SLOPE_48_DB_BUTTERWORTH},
    {XoverSlope::XO_SLOPE_48_DB_LINKW_RILEY, XOVERTYPE::XO_SLOPE_48_DB_LINKW_RILEY},
    {XoverSlope::XO_SLOPE_36_DB_LINKW_RILEY, XOVERTYPE::XO_SLOPE_36_DB_LINKW_RILEY},
};

// Error texts when a value has no counterpart on the other side.
inline constexpr const char* kUnknownDelay = "Unknown Delay";
inline constexpr const char* kUnknownEqType = "Unknown EqType";
inline constexpr const char* kUnknownSlope = "Unknown SlopeType";
inline constexpr const char* kUnknownLimiterEqType = "Unknown DspScEqType";
inline constexpr const char* kUnknownFirType = "Unknown DspEqSlopeType";
// Both the high-pass and low-pass sides use this text, so the message does not say which side
// failed.
inline constexpr const char* kUnknownXover = "Unknown lumeko::common::XOVERTYPE";

// Returns the code of the first row whose model value equals value. For example, FirType::CUSTOM
// has no row, so it throws std::runtime_error carrying error.
template <typename E>
std::int32_t toCode(E value, Table<E> table, const char* error)
{
    // A linear scan, which is enough for tables of at most 28 rows.
    for (const auto& [e, code] : table)
        if (e == value)
            return code;
    // Reached only when no row matches. The caller's text becomes the exception message.
    throw std::runtime_error(error);
}

// The reverse of toCode, matching on the device code instead. For example, code 17 gives
// FirType::FIR_USER, and code 6 throws. If two rows shared a code, the first one would win.
template <typename E>
E fromCode(std::int32_t code, Table<E> table, const char* error)
{
    for (const auto& [e, c] : table)
        if (c == code)
            return e;
    // Any code that no row matches ends here. This includes a corrupt or newer device value.
    throw std::runtime_error(error);
}

}  // namespace lumeko::services::codes
