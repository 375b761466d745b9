// Rebuilds a speaker-setting model from a device setting, with the device codes read back.
#include "lumeko/services/SpeakerSettingConversion.h"

#include "DeviceCodes.h"

#include <iterator>
#include <stdexcept>

namespace lumeko::services {
namespace {

using lumeko::common::EqEntry;
using lumeko::common::LimiterSetting;
using lumeko::common::SpeakerSetting;
using lumeko::common::XOver;

// Device delays come in eight units; the model knows only seconds and metres.
Delay delayOf(const lumeko::common::DelaySetting& device)
{
    // Time units are divided into seconds, lengths multiplied into metres.
    struct Scale {
        // The model unit that this device unit is reported in.
        DelayUnit unit;
        // Time values are divided by this to reach seconds, for example 1000 for milliseconds.
        // Length rows keep it at 1.
        double divisor;
        // Length values are multiplied by this to reach metres. Time rows keep it at 1.
        double factor;
    };
    // The device unit code is the index into this array. For example, unit 1 with value 5 gives 5
    // / 1000 = 0.005 s, and unit 4 with value 10 gives 10 × 0.3048 = 3.048 m.
    static constexpr Scale scales[] = {
        {DelayUnit::SECONDS, 1000000.0, 1.0},  // microseconds
        {DelayUnit::SECONDS, 1000.0, 1.0},     // milliseconds
        {DelayUnit::SECONDS, 1.0, 1.0},        // seconds
        {DelayUnit::SECONDS, 48000.0, 1.0},    // samples at 48 kHz
        {DelayUnit::METERS, 1.0, 0.3048},      // feet
        {DelayUnit::METERS, 1.0, 0.0254},      // inches
        {DelayUnit::METERS, 1.0, 0.01},        // centimetres
        {DelayUnit::METERS, 1.0, 1.0},         // metres
    };
    // The range check comes before the array is indexed, so a negative unit or one of 8 or more
    // throws instead of reading out of bounds.
    if (device.unit < 0 || device.unit >= static_cast<std::int32_t>(std::size(scales)))
        throw std::runtime_error("Not supported unit");
    const Scale& scale = scales[device.unit];
    Delay delay;
    delay.bypass = device.bypass;
    delay.unit = scale.unit;
    // Both the divisor and the factor are applied, but in every row one of them is 1, so only one
    // of them has any effect.
    delay.value = static_cast<double>(device.value) / scale.divisor * scale.factor;
    return delay;
}

// Copies the limiter values. Each EQ entry is converted through the limiter code tables, and an
// unknown code throws.
Limiter limiterOf(const LimiterSetting& device)
{
    Limiter limiter;
    limiter.attack = device.attack;
    limiter.bypass = device.bypass;
    limiter.release = device.release;
    limiter.threshold = device.threshold;
    // emplace always engages the optional, so a device limiter with no EQ entries yields an empty
    // vector, not an absent one.
    auto& filters = limiter.eqFilters.emplace();
    for (const EqEntry& eq : device.eqs) {
        LimiterEqFilter filter;
        filter.bypass = eq.bypass;
        // Only codes 0 to 2 are accepted. A main-EQ code such as 3 throws kUnknownLimiterEqType
        // here.
        filter.eqType = codes::fromCode<LimiterEqType>(eq.type, codes::kLimiterEqType, codes::kUnknownLimiterEqType);
        filter.frequency = eq.frequency;
        filter.gain = eq.gain;
        filter.qFactor = eq.q;
        filter.slope = codes::fromCode<EqSlope>(eq.slope, codes::kEqSlope, codes::kUnknownSlope);
        filters.push_back(filter);
    }
    return limiter;
}

}  // namespace

// Fields the device setting has no counterpart for, such as id, screenName, description and the
// acoustic role, keep their default values. The first unknown device code aborts the whole
// conversion with std::runtime_error.
SpeakerSettingModel fromDeviceSetting(const SpeakerSetting& setting)
{
    SpeakerSettingModel model;
    model.delay = delayOf(setting.delay);
    model.shortName = setting.name;
    // Polarity is always engaged, even though the model treats it as optional.
    model.polarity = setting.polarityInverted ? Polarity::INVERTING : Polarity::NON_INVERTING;

    // eqFilters is always engaged, even when the device has no EQ entries.
    auto& eqs = model.eqFilters.emplace();
    for (const EqEntry& eq : setting.eqs) {
        EqFilter filter;
        filter.bypass = eq.bypass;
        filter.eqType = codes::fromCode<EqType>(eq.type, codes::kEqType, codes::kUnknownEqType);
        filter.frequency = eq.frequency;
        filter.gain = eq.gain;
        // qFactor and slope are optional in the model, but here both are always set from the
        // device entry.
        filter.qFactor = eq.q;
        filter.slope = codes::fromCode<EqSlope>(eq.slope, codes::kEqSlope, codes::kUnknownSlope);
        eqs.push_back(filter);
    }

    // The editor sends one FIR entry at most; its coefficients are the 48 kHz set.
    if (!setting.firs.empty()) {
        // Only the first FIR entry is read. Any further entries are ignored.
        const auto& fir = setting.firs.front();
        auto& filter = model.firFilter.emplace();
        filter.bypass = fir.bypass;
        // Only the 48 kHz set is filled. coefficientSet_96kHz, dataSource and slopeLP stay unset.
        auto& set = filter.coefficientSet_48kHz.emplace();
        set.coefficients = fir.coefficients;
        set.description = fir.name;
        set.fHP = fir.fHP;
        set.firOrder = fir.order;
        set.firType = codes::fromCode<FirType>(fir.type, codes::kFirType, codes::kUnknownFirType);
        set.fLP = fir.fLP;
        // The device's single slope value goes into slopeHP. That is the field the device slope is
        // written from when converting the other way.
        set.slopeHP = fir.slope;
    }

    model.peakLimiter = limiterOf(setting.peakLimiter);
    model.rmsLimiter = limiterOf(setting.rmsLimiter);

    const auto& p = setting.protection;
    // Protection is always engaged. The fields cast to double are stored as doubles in the model.
    model.speakerProtection = SpeakerProtection{
        .atime = static_cast<double>(p.atime),
        .brms = p.brms,
        .bypass = p.bypass,
        .cm = p.cm,
        .ctime = static_cast<double>(p.ctime),
        .cvc = p.cvc,
        .rm = p.rm,
        .rtime = static_cast<double>(p.rtime),
        .rvc = p.rvc,
        .tknee = static_cast<double>(p.tknee),
        .tmax = static_cast<double>(p.tmax),
        .twall = static_cast<double>(p.twall),
        .z = p.z,
    };

    model.trim = setting.trim;

    // The crossover is always engaged. A bypassed side is one whose type is XO_SLOPE_THRU.
    auto& x = model.xoverFilters.emplace();
    x.bypassHiPass = setting.hiPass.type == lumeko::common::XO_SLOPE_THRU;
    x.frequencyHiPass = setting.hiPass.frequency;
    // The slope is converted even when the side is bypassed, so a THRU side also gets
    // XoverSlope::XO_SLOPE_THRU.
    x.slopeHiPass = codes::fromCode<XoverSlope>(setting.hiPass.type, codes::kXoverSlope, codes::kUnknownXover);
    x.bypassLoPass = setting.loPass.type == lumeko::common::XO_SLOPE_THRU;
    x.frequencyLoPass = setting.loPass.frequency;
    x.slopeLoPass = codes::fromCode<XoverSlope>(setting.loPass.type, codes::kXoverSlope, codes::kUnknownXover);
    return model;
}

}  // namespace lumeko::services
