// Splits the class field of a netlist MODULE line ("Class" or "Class@N"), makes
// the module through the factory and stores its class number.
#include <cstdio>

#include "compile_steps.h"
#include "lumeko/common/common.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr const char* EXTRACTOR = "extract_ModClassParams";

// The classes that carry a number, tried in this order.
constexpr const char* NUMERIC_PATTERNS[] = {
    "BiquadSISD@%u", "BiquadSIMD@%u", "DelaySISD@%u", "DelaySIMD@%u",  "FirSISD@%u",  "FirSIMD@%u",
    "DEQSISD@%u",    "DEQSIMD@%u",    "AlarmSISD@%u", "ChimeSISD@%u", "TempLimScFilterSISD@%u", "TempLimScFilterSIMD@%u",
};

bool is_numeric_param_class(uint32_t id) {
    switch (id) {
        case 4: case 5: case 12: case 13: case 17: case 18: case 41: case 42: case 45: case 46: case 50: case 51:
            return true;
        default:
            return false;
    }
}

// True when the whole text is a signed 32-bit decimal number (optional sign, digits only).
bool is_int32_text(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return false;
    }
    return negative || value <= 2147483647LL;
}

// True for a number below 0 (a minus sign before digits that are not all 0).
bool is_negative_text(const std::string& text) {
    return !text.empty() && text[0] == '-' && text.find_first_not_of('0', 1) != std::string::npos;
}

[[noreturn]] void refuse_param_text(const std::string& paramText) {
    throw std::runtime_error("modClassParams expected to contain number, but could not lexical cast '" + paramText +
                             "' to integral");
}

}  // namespace

void extract_ModClassParams(const std::string& classField, const std::map<std::string, ModuleClassIdx>& classNameToIdxMap,
                            std::shared_ptr<Module>& module) {
    const auto at = classField.find('@');
    const std::string className = classField.substr(0, at);
    const std::string paramText = at == std::string::npos ? std::string() : classField.substr(at + 1);

    auto cls = classNameToIdxMap.find(className);
    if (cls == classNameToIdxMap.end()) fatal("{0}() Module Class \"{1}\" does not  exist!!!", EXTRACTOR, className);
    module = moduleFactory(cls->second);
    const auto id = static_cast<uint32_t>(cls->second);

    if (is_numeric_param_class(id) && paramText.empty())
        fatal("{0}() Module Class \"{1}\" requires a numeric parameter: \"{1}@123\"", EXTRACTOR, className);
    if (!paramText.empty() && !is_int32_text(paramText)) refuse_param_text(paramText);
    // The number is read as unsigned below: a negative one would wrap to a huge
    // value (and a delay's round-up to 0), so a class that uses it refuses it here.
    if (is_numeric_param_class(id) && is_negative_text(paramText)) refuse_param_text(paramText);

    for (const char* pattern : NUMERIC_PATTERNS) {
        unsigned value = 0;
        if (lumeko_sscanf(classField.c_str(), pattern, &value) != 1) continue;
        if (id == 12 && (value & 1u) != 0) ++value;
        if ((id == 17 || id == 18) && value <= 3) fatal("{0}() FIR Filter order must be >= 4 !!!", EXTRACTOR);
        module->paramsV.push_back(static_cast<uint32_t>(value));
        return;
    }
}

}  // namespace lumeko::devices::tavrinocompiler
