// Seeded generator of realistic text netlists for the DSP compiler: input
// strips, zone mixes and output stages of a matrix system, sized by module count.
#pragma once

#include <cstdint>
#include <string>

namespace lumeko::bench {

struct netlist_options {
    unsigned modules = 100;       // total module lines, Input and Output included
    bool extensionBoard = false;  // false: DSPs 0 and 5; true: DSPs 0 to 5
    unsigned sampleRateKHz = 48;  // 48 or 96
    std::uint32_t seed = 1;
    bool comments = true;         // section comment lines in the text
};

struct netlist_summary {
    unsigned modules = 0;         // MODULE lines written
    unsigned nodes = 0;           // CON_NODE lines written
    unsigned inputChannels = 0;   // outputs of the Input module
    unsigned outputChannels = 0;  // inputs of the Output module
    unsigned zones = 0;
};

// The netlist text; the same options always give the same text.
std::string generate_netlist(const netlist_options& options, netlist_summary* summary = nullptr);

// Writes generate_netlist(options) to the path; throws std::runtime_error when it cannot.
netlist_summary write_netlist(const std::string& path, const netlist_options& options);

}  // namespace lumeko::bench
