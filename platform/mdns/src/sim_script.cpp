// Reading the scripted source's file (JSON; unknown keys are ignored).
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sim_source.h"

namespace lumeko::devices::mdns::detail {
namespace {

using nlohmann::json;

// Builds the location for error messages, such as "services[3].port".
std::string where(std::size_t index, const char* key) {
    return "services[" + std::to_string(index) + "]." + key;
}

// An absent key yields the fallback, or an error when there is none; a present key must hold a
// string, so a JSON null here is rejected instead of falling back.
std::string text(const json& entry, std::size_t index, const char* key, std::optional<std::string> fallback) {
    if (!entry.contains(key)) {
        if (fallback)
            return *fallback;
        throw std::runtime_error(where(index, key) + " is missing");
    }
    const auto& value = entry.at(key);
    if (!value.is_string())
        throw std::runtime_error(where(index, key) + " must be a string");
    return value.get<std::string>();
}

// Accepts only non-negative integers up to max. With max 65535, a port of 70000, -1 or 1.5 is
// rejected. Callers check present() first, because at() throws on a missing key.
std::uint64_t number(const json& entry, std::size_t index, const char* key, std::uint64_t max) {
    const auto& value = entry.at(key);
    const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole || value.get<std::uint64_t>() > max)
        throw std::runtime_error(where(index, key) + " must be a whole number from 0 to " + std::to_string(max));
    return value.get<std::uint64_t>();
}

// A null counts as absent, so the field keeps its default.
bool present(const json& entry, const char* key) { return entry.contains(key) && !entry.at(key).is_null(); }

}  // namespace

std::vector<ScriptedService> readScript(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open the file");
    std::ostringstream content;
    content << in.rdbuf();
    // Parsing without exceptions returns a discarded value on bad input, turned into this
    // function's own message.
    json document = json::parse(content.str(), nullptr, false);
    if (document.is_discarded())
        throw std::runtime_error("not valid JSON");
    if (!document.is_object() || !document.contains("services") || !document.at("services").is_array())
        throw std::runtime_error("the top level must be an object with an array \"services\"");

    // The bound is the largest unsigned, so the casts to unsigned below keep every accepted value.
    constexpr std::uint64_t maxMs = std::numeric_limits<unsigned>::max();
    std::vector<ScriptedService> script;
    const auto& services = document.at("services");
    for (std::size_t i = 0; i < services.size(); ++i) {
        const auto& entry = services[i];
        if (!entry.is_object())
            throw std::runtime_error("services[" + std::to_string(i) + "] must be an object");
        ScriptedService s;
        s.service.instanceName = text(entry, i, "instance", std::nullopt);
        s.service.serviceType = text(entry, i, "type", std::nullopt);
        // Only instance and type are required; domain defaults to "local", and host and ip default
        // to empty.
        s.service.domain = text(entry, i, "domain", "local");
        s.service.hostName = text(entry, i, "host", "");
        s.service.ipAddress = text(entry, i, "ip", "");
        if (present(entry, "port"))
            s.service.port = static_cast<std::uint16_t>(number(entry, i, "port", 65535));
        if (present(entry, "interface"))
            s.service.interfaceIndex = static_cast<int>(number(entry, i, "interface", std::numeric_limits<int>::max()));
        if (present(entry, "txt")) {
            const auto& txt = entry.at("txt");
            if (!txt.is_object())
                throw std::runtime_error(where(i, "txt") + " must be an object of strings");
            for (const auto& [key, value] : txt.items()) {
                if (!value.is_string())
                    throw std::runtime_error(where(i, "txt") + "." + key + " must be a string");
                s.service.txt[key] = value.get<std::string>();
            }
        }
        if (present(entry, "at_ms"))
            s.atMs = static_cast<unsigned>(number(entry, i, "at_ms", maxMs));
        if (present(entry, "until_ms")) {
            s.untilMs = static_cast<unsigned>(number(entry, i, "until_ms", maxMs));
            // Compared with atMs as read so far, so at_ms 500 with until_ms 200 is rejected;
            // without at_ms the comparison uses atMs's default.
            if (*s.untilMs < s.atMs)
                throw std::runtime_error(where(i, "until_ms") + " must not be less than at_ms");
        }
        // Entries keep their file order.
        script.push_back(std::move(s));
    }
    return script;
}

}  // namespace lumeko::devices::mdns::detail
