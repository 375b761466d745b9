// Scripted audio network: the file format is JSON, unknown keys are ignored, a bad file is an
// error on the log and yields no devices.
#include "SimScript.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lumeko/common/log/Logger.h"

namespace lumeko::devices::ulmex::sim {
namespace {

using nlohmann::json;

// Reads an at_ms or until_ms value: unsigned and non-negative integers pass as they are, a float
// is truncated toward zero, and anything else yields an empty optional so the caller can warn. For
// example 12.9 gives 12, while -1 and "soon" give nothing.
std::optional<std::uint64_t> milliseconds(const json& v)
{
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    // Unsigned values were taken above, so this branch only has to refuse a negative integer.
    if (v.is_number_integer())
        return v.get<std::int64_t>() >= 0 ? std::optional<std::uint64_t>(v.get<std::uint64_t>()) : std::nullopt;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The upper bound keeps the cast to uint64 within range.
        if (d >= 0.0 && d < 1e15)
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// Sends a message to the application log as an error or a warning. When getLogger yields no
// logger, the message goes to standard error with an "error: " or "warning: " prefix instead.
void report(bool error, const std::string& text)
{
    auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Application);
    if (logger) {
        if (error)
            logger->error("{}", text);
        else
            logger->warn("{}", text);
    } else {
        std::cerr << (error ? "error: " : "warning: ") << text << '\n';
    }
}

}  // namespace

Script parseScript(const std::string& text, std::vector<std::string>& warnings)
{
    json doc;
    try {
        // A syntax error becomes a std::runtime_error whose message starts with "not JSON: ".
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array())
        throw std::runtime_error("expected an object with a \"devices\" array");

    Script script;
    std::size_t index = 0;
    for (const json& entry : doc["devices"]) {
        // Entries are counted from 0 in file order, including the ones left out, so a warning
        // names the entry's position in the file.
        const std::string where = "device entry " + std::to_string(index++);
        if (!entry.is_object()) {
            warnings.push_back(where + " is not an object; left out");
            continue;
        }
        ScriptedDevice d;
        // Returns whether the key is usable. A missing or null key counts as usable only when not
        // required, and then leaves out untouched; a non-string value is never usable.
        const auto text = [&](const char* key, std::string& out, bool required) {
            const auto it = entry.find(key);
            if (it == entry.end() || it->is_null())
                return !required;
            if (!it->is_string())
                return false;
            out = it->get<std::string>();
            return true;
        };
        // An empty name is refused like a missing one.
        if (!text("fullservicename", d.fullservicename, true) || d.fullservicename.empty()) {
            warnings.push_back(where + " has no \"fullservicename\" text; left out");
            continue;
        }
        if (!text("modelname", d.modelname, false) || !text("deviceName", d.deviceName, false)) {
            warnings.push_back(where + " has a \"modelname\" or \"deviceName\" that is not text; left out");
            continue;
        }
        // A missing or null at_ms keeps the default of 0, so the device appears right at start.
        if (const auto it = entry.find("at_ms"); it != entry.end() && !it->is_null()) {
            const auto ms = milliseconds(*it);
            if (!ms) {
                warnings.push_back(where + " has an \"at_ms\" that is not a non-negative number; left out");
                continue;
            }
            d.atMs = *ms;
        }
        if (const auto it = entry.find("until_ms"); it != entry.end() && !it->is_null()) {
            const auto ms = milliseconds(*it);
            // This compares with the at_ms already read (0 when absent). A bad until_ms only drops
            // the removal, while a bad at_ms drops the whole entry.
            if (!ms || *ms < d.atMs) {
                warnings.push_back(where + " has an \"until_ms\" that is not a number at or after \"at_ms\"; "
                                           "the device stays");
            } else {
                d.untilMs = *ms;
            }
        }
        script.devices.push_back(std::move(d));
    }

    // Every kept device gives one appearance event and, with an until_ms, one removal event, each
    // carrying the device's index.
    for (std::size_t i = 0; i < script.devices.size(); ++i) {
        script.events.push_back({script.devices[i].atMs, i, true});
        if (script.devices[i].untilMs)
            script.events.push_back({*script.devices[i].untilMs, i, false});
    }
    // Appearances first at equal times, so a device listed with at_ms == until_ms still appears.
    std::stable_sort(script.events.begin(), script.events.end(), [](const Event& a, const Event& b) {
        if (a.atMs != b.atMs)
            return a.atMs < b.atMs;
        return a.appeared && !b.appeared;
    });
    return script;
}

Script loadScriptFromEnvironment(const char* variable)
{
    const char* path = std::getenv(variable);
    // An unset or empty variable means no simulation and is not logged.
    if (!path || !*path)
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        report(true, std::string(variable) + ": cannot read \"" + path + "\"; no devices are simulated");
        return {};
    }
    std::ostringstream text;
    // The whole file is read at once; an empty file reaches parseScript as empty text and fails as
    // not JSON.
    text << in.rdbuf();
    try {
        std::vector<std::string> warnings;
        Script script = parseScript(text.str(), warnings);
        // Warnings about single entries are logged with the variable name and path, while the
        // usable entries are still returned.
        for (const auto& w : warnings)
            report(false, std::string(variable) + " (\"" + path + "\"): " + w);
        return script;
    } catch (const std::exception& e) {
        report(true, std::string(variable) + " (\"" + path + "\"): " + e.what() + "; no devices are simulated");
        return {};
    }
}

}  // namespace lumeko::devices::ulmex::sim
