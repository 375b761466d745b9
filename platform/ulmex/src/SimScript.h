// Reads the scripted audio network: which devices appear and disappear, and when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumeko::devices::ulmex::sim {

struct ScriptedDevice {
    std::string fullservicename;
    std::string modelname;
    std::string deviceName;
    std::uint64_t atMs = 0;
    std::optional<std::uint64_t> untilMs;
};

// One report of the script, in the order the service sends them.
struct Event {
    std::uint64_t atMs;
    std::size_t device;  // index into the devices
    bool appeared;
};

struct Script {
    std::vector<ScriptedDevice> devices;
    std::vector<Event> events;  // sorted by time; at equal times in file order, appearances first
};

// Parses the JSON text. Entries that cannot be used are left out and described in warnings;
// a text that is not a script at all throws std::runtime_error with the reason.
Script parseScript(const std::string& json, std::vector<std::string>& warnings);

// Reads the file the environment variable names; an empty script when it is unset or empty.
// Problems go to the log (errors and warnings), never out of the function.
Script loadScriptFromEnvironment(const char* variable);

}  // namespace lumeko::devices::ulmex::sim
