// Checked reads of JSON fields shared by the overlay and catalogue readers:
// the JSON library's own errors for wrong types and missing keys, never a
// look-up of an absent key.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/module_class_idx.h"

namespace lumeko::devices::tavrinocompilerinterface::detail {

// value[key]: a non-object gives the library's operator[] type error, a missing
// key its "key '...' not found" error.
inline const nlohmann::json& field(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return value[key];
    return value.at(key);
}

// A floating-point value outside the 32-bit range would make the library's
// conversion undefined; it is refused instead.
inline void check_float_range(const nlohmann::json& value) {
    if (!value.is_number_float()) return;
    const double d = value.get<double>();
    if (!(d > -2147483649.0 && d < 4294967296.0)) throw std::out_of_range("number out of 32-bit range");
}

// The library's conversion to a 32-bit number: booleans, integers and floats pass.
inline std::uint32_t number(const nlohmann::json& value) {
    check_float_range(value);
    if (value.is_number_float() && value.get<double>() < 0.0) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value.get<double>()));
    }
    return value.get<std::uint32_t>();
}

inline std::int32_t signed_number(const nlohmann::json& value) {
    check_float_range(value);
    if (value.is_number_float() && value.get<double>() >= 2147483648.0) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<double>()));
    }
    return value.get<std::int32_t>();
}

inline ModuleClassIdx class_idx_from(std::uint32_t value) {
    if (value > max_stored_module_class_idx) throw std::out_of_range("invalid cast to enum");
    return static_cast<ModuleClassIdx>(value);
}

inline dsp_overlay::io_relation relation_from(std::uint32_t value) {
    if (value > dsp_overlay::max_io_relation) throw std::out_of_range("invalid cast to enum");
    return static_cast<dsp_overlay::io_relation>(value);
}

}  // namespace lumeko::devices::tavrinocompilerinterface::detail
