// Reads the speaker-setting model from the front end's JSON, key by key, stopping at the first problem.
#include "lumeko/services/SpeakerSettingModel.h"

#include "ModelTexts.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace lumeko::services {
namespace {

using nlohmann::json;

// Throws kSchemaError, which is the same text the device conversion uses for out-of-range numbers.
// Being [[noreturn]] lets enumeration() end without a return statement.
[[noreturn]] void schemaError()
{
    throw std::runtime_error(kSchemaError);
}

// A required key: the JSON library reports a missing key, or a value that is not an object.
const json& required(const json& object, const char* key)
{
    // A missing key throws the library's out_of_range error. A non-object value throws its
    // type_error.
    return object.at(key);
}

// An optional key: missing and null both mean "not given".
const json* optional(const json& object, const char* key)
{
    // A null value counts the same as an absent key. The returned pointer stays valid only as long
    // as object does.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// T is given explicitly at each call, and read's result is converted to it.
template <typename T, typename Read>
std::optional<T> optionalOf(const json& object, const char* key, Read read)
{
    if (const json* value = optional(object, key))
        return read(*value);
    return std::nullopt;
}

// get throws the library's type_error for a value of the wrong JSON type. number() also accepts
// integers.
bool boolean(const json& value) { return value.get<bool>(); }
double number(const json& value) { return value.get<double>(); }
std::string text(const json& value) { return value.get<std::string>(); }

// Integers are range-checked before the conversion: a float such as 1e30 has no integer value.
std::int64_t integer(const json& value)
{
    // Covers values such as 3.9, which truncates toward zero to 3.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        constexpr double limit = 9223372036854775808.0;  // 2^63
        // The bounds are [-2^63, 2^63). NaN fails both comparisons, so it is refused as well.
        if (!(d >= -limit && d < limit))
            schemaError();
        return static_cast<std::int64_t>(d);
    }
    // An unsigned value above INT64_MAX, such as 2^63, is refused rather than wrapped.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            schemaError();
        return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();  // integers, or the library's type error
}

// A number that the device keeps as a signed 32-bit integer once the fraction is cut off.
double int32Number(const json& value)
{
    const double d = number(value);
    // Both bounds are exclusive, so the value still fits int32 once its fraction is cut off. For
    // example, -2147483648.9 truncates to -2147483648 and is accepted. The fraction is kept here
    // and removed only by the device conversion.
    if (!(d > -2147483649.0 && d < 2147483648.0))
        schemaError();
    return d;
}

template <typename E>
E enumeration(const json& value, texts::Table<E> table)
{
    // A non-string is reported as a schema error, not as the library's type_error.
    if (!value.is_string())
        schemaError();
    const auto& given = value.get_ref<const std::string&>();
    for (const auto& [name, e] : table)
        if (name == given)
            return e;
    // Reached when no text matches exactly.
    schemaError();
}

template <typename E>
auto enumerationOf(texts::Table<E> table)
{
    // The span is captured by value. It stays valid because the tables it views are static arrays.
    return [table](const json& value) { return enumeration(value, table); };
}

// Unknown crossover texts fall back to the first slope without complaint.
XoverSlope xoverSlope(const json& value)
{
    // Built once, on the first call. Static initialisation makes that first build thread-safe.
    static const std::unordered_map<std::string, XoverSlope> table = [] {
        std::unordered_map<std::string, XoverSlope> map;
        for (const auto& [name, slope] : texts::kXoverSlope)
            map.emplace(name, slope);
        return map;
    }();
    // A non-string value throws the library's type_error here, unlike enumeration(), which reports
    // a schema error.
    const auto it = table.find(value.get<std::string>());
    return it == table.end() ? XoverSlope::XO_SLOPE_06_DB : it->second;
}

template <typename Read>
auto arrayOf(Read read)
{
    return [read](const json& value) {
        if (!value.is_array())
            throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                           &value);
        // The element type is deduced from the reader's return type, for example EqFilter for
        // eqFilter.
        std::vector<decltype(read(value))> elements;
        elements.reserve(value.size());
        for (const json& element : value)
            elements.push_back(read(element));
        return elements;
    };
}

Delay delay(const json& j)
{
    Delay d;
    d.bypass = boolean(required(j, "bypass"));
    d.unit = enumeration<DelayUnit>(required(j, "unit"), texts::kDelayUnit);
    d.value = number(required(j, "value"));
    return d;
}

EqFilter eqFilter(const json& j)
{
    EqFilter f;
    f.bypass = boolean(required(j, "bypass"));
    f.eqType = enumeration<EqType>(required(j, "eqType"), texts::kEqType);
    f.frequency = number(required(j, "frequency"));
    f.gain = number(required(j, "gain"));
    // Here qFactor and slope may be missing. limiterEqFilter requires both.
    f.qFactor = optionalOf<double>(j, "qFactor", number);
    f.slope = optionalOf<EqSlope>(j, "slope", enumerationOf<EqSlope>(texts::kEqSlope));
    return f;
}

LimiterEqFilter limiterEqFilter(const json& j)
{
    LimiterEqFilter f;
    f.bypass = boolean(required(j, "bypass"));
    f.eqType = enumeration<LimiterEqType>(required(j, "eqType"), texts::kLimiterEqType);
    f.frequency = number(required(j, "frequency"));
    f.gain = number(required(j, "gain"));
    f.qFactor = number(required(j, "qFactor"));
    f.slope = enumeration<EqSlope>(required(j, "slope"), texts::kEqSlope);
    return f;
}

Limiter limiter(const json& j)
{
    Limiter l;
    l.attack = number(required(j, "attack"));
    l.bypass = boolean(required(j, "bypass"));
    // Keys are read in order, so a bad eqFilters is reported before a missing release or
    // threshold.
    l.eqFilters = optionalOf<std::vector<LimiterEqFilter>>(j, "eqFilters", arrayOf(limiterEqFilter));
    l.release = number(required(j, "release"));
    l.threshold = number(required(j, "threshold"));
    return l;
}

CoefficientSet coefficientSet(const json& j)
{
    CoefficientSet s;
    // An empty array is accepted here. The device conversion later throws "Empty FIR coefficient
    // set" for it.
    s.coefficients = required(j, "coefficients").get<std::vector<double>>();
    s.dataSource = optionalOf<DataSource>(j, "dataSource", enumerationOf<DataSource>(texts::kDataSource));
    s.description = optionalOf<std::string>(j, "description", text);
    s.fHP = optionalOf<double>(j, "fHP", number);
    // The value is read as a full 64-bit integer. The device conversion keeps only its low 32 bits
    // and falls back to the taps' own order when that does not fit.
    s.firOrder = optionalOf<std::int64_t>(j, "firOrder", integer);
    s.firType = enumeration<FirType>(required(j, "firType"), texts::kFirType);
    s.fLP = optionalOf<double>(j, "fLP", number);
    s.slopeHP = optionalOf<double>(j, "slopeHP", number);
    s.slopeLP = optionalOf<double>(j, "slopeLP", number);
    return s;
}

FirFilter firFilter(const json& j)
{
    FirFilter f;
    f.bypass = boolean(required(j, "bypass"));
    f.coefficientSet_48kHz = optionalOf<CoefficientSet>(j, "coefficientSet_48kHz", coefficientSet);
    f.coefficientSet_96kHz = optionalOf<CoefficientSet>(j, "coefficientSet_96kHz", coefficientSet);
    return f;
}

SpeakerProtection speakerProtection(const json& j)
{
    SpeakerProtection p;
    // The six time fields go through int32Number because the device conversion turns them into
    // 32-bit whole numbers.
    p.atime = int32Number(required(j, "atime"));
    p.brms = number(required(j, "brms"));
    p.bypass = boolean(required(j, "bypass"));
    p.cm = number(required(j, "cm"));
    p.ctime = int32Number(required(j, "ctime"));
    p.cvc = number(required(j, "cvc"));
    p.rm = number(required(j, "rm"));
    p.rtime = int32Number(required(j, "rtime"));
    p.rvc = number(required(j, "rvc"));
    p.tknee = int32Number(required(j, "tknee"));
    p.tmax = int32Number(required(j, "tmax"));
    p.twall = int32Number(required(j, "twall"));
    p.z = number(required(j, "z"));
    return p;
}

XoverFilters xoverFilters(const json& j)
{
    XoverFilters x;
    x.bypassHiPass = boolean(required(j, "bypassHiPass"));
    x.bypassLoPass = boolean(required(j, "bypassLoPass"));
    x.frequencyHiPass = number(required(j, "frequencyHiPass"));
    x.frequencyLoPass = number(required(j, "frequencyLoPass"));
    // The key is required, but any string text is accepted for it.
    x.slopeHiPass = xoverSlope(required(j, "slopeHiPass"));
    x.slopeLoPass = xoverSlope(required(j, "slopeLoPass"));
    return x;
}

}  // namespace

// Keys are read in alphabetical order, and the first failure throws. Only id, screenName,
// shortName and speakerBandAcousticRole are required.
SpeakerSettingModel readSpeakerSettingModel(const json& j)
{
    SpeakerSettingModel m;
    m.delay = optionalOf<Delay>(j, "delay", delay);
    m.description = optionalOf<std::string>(j, "description", text);
    m.eqFilters = optionalOf<std::vector<EqFilter>>(j, "eqFilters", arrayOf(eqFilter));
    m.firFilter = optionalOf<FirFilter>(j, "firFilter", firFilter);
    m.frequencyResponsePath = optionalOf<std::string>(j, "frequencyResponsePath", text);
    m.id = text(required(j, "id"));
    m.peakLimiter = optionalOf<Limiter>(j, "peakLimiter", limiter);
    m.polarity = optionalOf<Polarity>(j, "polarity", enumerationOf<Polarity>(texts::kPolarity));
    m.publicReleaseId = optionalOf<std::string>(j, "publicReleaseId", text);
    m.rmsLimiter = optionalOf<Limiter>(j, "rmsLimiter", limiter);
    m.screenName = text(required(j, "screenName"));
    m.shortName = text(required(j, "shortName"));
    m.speakerBandAcousticRole = enumeration<AcousticRole>(required(j, "speakerBandAcousticRole"), texts::kAcousticRole);
    m.speakerProtection = optionalOf<SpeakerProtection>(j, "speakerProtection", speakerProtection);
    m.spsPath = optionalOf<std::string>(j, "spsPath", text);
    // A missing trim is sent to the device as 0.0.
    m.trim = optionalOf<double>(j, "trim", number);
    m.xoverFilters = optionalOf<XoverFilters>(j, "xoverFilters", xoverFilters);
    return m;
}

// The library finds this function by argument-dependent lookup, so
// json::get<SpeakerSettingModel>() works. If reading throws, model is left unchanged.
void from_json(const json& j, SpeakerSettingModel& model)
{
    model = readSpeakerSettingModel(j);
}

}  // namespace lumeko::services
