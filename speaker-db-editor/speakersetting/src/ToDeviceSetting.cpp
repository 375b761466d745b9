// Turns the front end's speaker-setting model into the device setting an amplifier driver loads.
#include "lumeko/services/SpeakerSettingConversion.h"

#include "DeviceCodes.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace lumeko::services {
namespace {

using lumeko::common::EqEntry;
using lumeko::common::FirEntry;
using lumeko::common::LimiterSetting;
using lumeko::common::SpeakerSetting;
using lumeko::common::XOver;

std::int32_t eqSlopeCode(const std::optional<EqSlope>& slope)
{
    return slope ? codes::toCode<EqSlope>(*slope, codes::kEqSlope, codes::kUnknownSlope) : 0;
}

// The device keeps these as whole numbers; the model reader has already refused values that do not
// fit, this guards models built in code (converting an out-of-range double is undefined).
std::int32_t wholeNumber(double value)
{
    if (!(value > -2147483649.0 && value < 2147483648.0))
        throw std::runtime_error(kSchemaError);
    return static_cast<std::int32_t>(value);
}

// The device keeps these in single precision; a number beyond its range would make the
// narrowing undefined, so it is refused like any value outside the schema.
float singlePrecision(double value)
{
    if (!(value >= -std::numeric_limits<float>::max() && value <= std::numeric_limits<float>::max()))
        throw std::runtime_error(kSchemaError);
    return static_cast<float>(value);
}

void convertFir(const FirFilter& model, SpeakerSetting& setting)
{
    FirEntry entry;
    entry.bypass = model.bypass;
    if (const auto& set = model.coefficientSet_48kHz) {
        // The order tells the device how many taps follow (order + 1); it must never claim more
        // than are sent. Without a given order the entry's own (512) stays, cut down to the
        // taps' order when fewer are sent; a given order that cannot describe the taps gives
        // the taps' own order.
        if (set->coefficients.empty())
            throw std::runtime_error("Empty FIR coefficient set");
        const auto carried = static_cast<std::int32_t>(
            std::min<std::size_t>(set->coefficients.size() - 1, std::numeric_limits<std::int32_t>::max()));
        entry.coefficients = set->coefficients;
        if (set->firOrder) {
            const auto given = static_cast<std::int32_t>(static_cast<std::uint32_t>(*set->firOrder));  // low 32 bits
            entry.order = given >= 0 && given <= carried ? given : carried;
        } else {
            entry.order = std::min(entry.order, carried);
        }
        if (set->fHP)
            entry.fHP = singlePrecision(*set->fHP);
        if (set->fLP)
            entry.fLP = singlePrecision(*set->fLP);
        if (set->slopeHP)
            entry.slope = singlePrecision(*set->slopeHP);
        if (set->description)
            entry.name = *set->description;
        entry.type = codes::toCode<FirType>(set->firType, codes::kFirType, codes::kUnknownFirType);
    }
    setting.firs.push_back(std::move(entry));
}

void convertLimiter(const Limiter& model, LimiterSetting& limiter)
{
    limiter.bypass = model.bypass;
    limiter.attack = singlePrecision(model.attack);
    limiter.release = singlePrecision(model.release);
    limiter.threshold = singlePrecision(model.threshold);
    if (!model.eqFilters)
        return;
    for (const LimiterEqFilter& filter : *model.eqFilters) {
        EqEntry eq;
        eq.bypass = filter.bypass;
        eq.type = codes::toCode<LimiterEqType>(filter.eqType, codes::kLimiterEqType, codes::kUnknownLimiterEqType);
        eq.frequency = filter.frequency;
        eq.gain = filter.gain;
        eq.q = filter.qFactor;
        eq.slope = codes::toCode<EqSlope>(filter.slope, codes::kEqSlope, codes::kUnknownSlope);
        limiter.eqs.push_back(eq);
    }
}

// A bypassed side switches the crossover off and leaves its frequency alone.
void convertXoverSide(bool bypass, double frequency, XoverSlope slope, XOver& side)
{
    if (bypass) {
        side.type = lumeko::common::XO_SLOPE_THRU;
        return;
    }
    side.frequency = frequency;
    side.type = codes::toCode<XoverSlope>(slope, codes::kXoverSlope, codes::kUnknownXover);
}

}  // namespace

SpeakerSetting toDeviceSetting(const SpeakerSettingModel& model)
{
    SpeakerSetting setting;

    if (model.delay) {
        setting.delay.bypass = model.delay->bypass;
        setting.delay.value = singlePrecision(model.delay->value);
        setting.delay.unit = codes::toCode<DelayUnit>(model.delay->unit, codes::kDelayUnit, codes::kUnknownDelay);
    }

    setting.name = model.shortName;
    setting.polarityInverted = model.polarity == Polarity::INVERTING;

    if (model.eqFilters) {
        for (const EqFilter& filter : *model.eqFilters) {
            EqEntry eq;
            eq.bypass = filter.bypass;
            eq.type = codes::toCode<EqType>(filter.eqType, codes::kEqType, codes::kUnknownEqType);
            eq.frequency = filter.frequency;
            eq.gain = filter.gain;
            eq.q = filter.qFactor.value_or(0.0);
            eq.slope = eqSlopeCode(filter.slope);
            setting.eqs.push_back(eq);
        }
    }

    if (model.firFilter)
        convertFir(*model.firFilter, setting);
    if (model.peakLimiter)
        convertLimiter(*model.peakLimiter, setting.peakLimiter);
    if (model.rmsLimiter)
        convertLimiter(*model.rmsLimiter, setting.rmsLimiter);

    if (const auto& p = model.speakerProtection) {
        auto& protection = setting.protection;
        protection.bypass = p->bypass;
        protection.rvc = singlePrecision(p->rvc);
        protection.cvc = singlePrecision(p->cvc);
        protection.rm = singlePrecision(p->rm);
        protection.cm = singlePrecision(p->cm);
        protection.z = singlePrecision(p->z);
        protection.brms = singlePrecision(p->brms);
        protection.ctime = wholeNumber(p->ctime);
        protection.atime = wholeNumber(p->atime);
        protection.rtime = wholeNumber(p->rtime);
        protection.tmax = wholeNumber(p->tmax);
        protection.twall = wholeNumber(p->twall);
        protection.tknee = wholeNumber(p->tknee);
    }

    setting.trim = singlePrecision(model.trim.value_or(0.0));

    if (const auto& x = model.xoverFilters) {
        convertXoverSide(x->bypassHiPass, x->frequencyHiPass, x->slopeHiPass, setting.hiPass);
        convertXoverSide(x->bypassLoPass, x->frequencyLoPass, x->slopeLoPass, setting.loPass);
    }
    return setting;
}

}  // namespace lumeko::services
