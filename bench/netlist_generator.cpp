// Seeded generator of realistic text netlists for the DSP compiler.
//
// The system it draws is a matrix processor: every physical input runs through a
// strip (gain, EQ, meter tap); zones mix strips, test-signal generators and earlier
// zones and run the mix through a chain of EQ, gain, delay and limiter steps (the
// chains grow with the module count); every physical output sums the zones routed
// to it through a mixer and a peak limiter, with a meter on the limiter. Every
// module sits on a path from the Input module or a generator to the Output module
// or a meter, so the compiler prunes nothing.
#include "netlist_generator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace lumeko::bench {
namespace {

// Physical channel limits by hardware index (no extension board / extension board).
constexpr std::array<unsigned, 2> kChannelLimit{40, 144};
// Parallel paths are capped: every signal that crosses from one DSP to the next
// needs one of its 256 algorithm outputs, and the compiler places by depth, so
// the width of the graph is what crosses.
constexpr unsigned kMaxChannels = 64;
constexpr unsigned kMaxZones = 48;
constexpr unsigned kModulesPerZone = 5;  // zone length while the zone cap is not reached
// Modules that are not zones: Input, Output, three per strip, three per output stage.
constexpr unsigned kModulesPerStrip = 3;
constexpr unsigned kModulesPerOutputStage = 3;
// Delay lengths in samples offered to zones: 1, 2, 5, 10, 20 and 50 ms at 48 kHz.
constexpr std::array<unsigned, 6> kDelayLengths{48, 96, 240, 480, 960, 2400};

struct module_line {
    std::string comment;  // written as a comment line before the module when not empty
    std::string classField;
    std::string name;
    std::vector<unsigned> inputs;   // node ids
    std::vector<unsigned> outputs;  // node ids
};

// One processing step of a zone's chain after its mixer. Steps differ only in
// their classes, name, class parameter and how often they are drawn.
enum class param_kind { none, sections, delay };
struct zone_step {
    const char* sisd;
    const char* simd;
    const char* suffix;
    param_kind param;
    unsigned weight;  // relative frequency after the fixed EQ and gain at the start
};
constexpr std::array<zone_step, 4> kZoneSteps{{
    {"BiquadSISD", "BiquadSIMD", "EQ", param_kind::sections, 50},
    {"GainSISD", "GainSIMD", "Gain", param_kind::none, 30},
    {"DelaySISD", "DelaySIMD", "Delay", param_kind::delay, 8},
    {"PALimSISD", "PALimSIMD", "Lim", param_kind::none, 12},
}};

std::string node_text(unsigned id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "N%03u", id);
    return buf;
}

std::string numbered(const char* prefix, unsigned n, const char* suffix = "") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%03u%s", prefix, n, suffix);
    return buf;
}

class builder {
public:
    explicit builder(std::uint32_t seed) : rng_(seed) {}

    unsigned pick(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
    bool chance(unsigned percent) { return pick(100) < percent; }

    // Appends a module with fresh output nodes and returns them.
    std::vector<unsigned> add(std::string classField, std::string name, std::vector<unsigned> inputs,
                              unsigned outputs, std::string comment = {}) {
        module_line m{std::move(comment), std::move(classField), std::move(name), std::move(inputs), {}};
        for (unsigned i = 0; i < outputs; ++i) m.outputs.push_back(++nodes_);
        modules_.push_back(std::move(m));
        return modules_.back().outputs;
    }

    const std::vector<module_line>& modules() const { return modules_; }
    unsigned nodes() const { return nodes_; }

private:
    std::mt19937 rng_;
    std::vector<module_line> modules_;
    unsigned nodes_ = 0;
};

// "Class@value"; appended piecewise, which also keeps g++ 12's -Wrestrict quiet.
std::string with_param(const char* cls, unsigned value) {
    std::string field = cls;
    field += '@';
    field += std::to_string(value);
    return field;
}

std::string param_field(const zone_step& step, bool stereo, builder& b) {
    const char* cls = stereo && b.chance(50) ? step.simd : step.sisd;
    switch (step.param) {
        case param_kind::sections: return with_param(cls, 1 + b.pick(3));
        case param_kind::delay: return with_param(cls, kDelayLengths[b.pick(kDelayLengths.size())]);
        case param_kind::none: break;
    }
    return cls;
}

// Sizes of the fixed parts for a module budget; zones take the rest.
struct layout {
    unsigned inputs, outputs, generators, zones;
    unsigned fixed() const {
        return 2 + generators + kModulesPerStrip * inputs + kModulesPerOutputStage * outputs;
    }
};

layout plan(const netlist_options& o) {
    const unsigned channels = std::min(kChannelLimit[o.extensionBoard ? 1 : 0], kMaxChannels);
    layout l{std::clamp(o.modules / 16, 2u, channels), std::clamp(o.modules / 16, 2u, channels),
             1 + o.modules / 500, 0};
    if (o.modules < l.fixed() + 1)
        throw std::invalid_argument("netlist generator: at least " + std::to_string(l.fixed() + 1) +
                                    " modules are needed");
    l.zones = std::clamp((o.modules - l.fixed()) / kModulesPerZone, 1u, kMaxZones);
    return l;
}

}  // namespace

std::string generate_netlist(const netlist_options& o, netlist_summary* summary) {
    if (o.sampleRateKHz != 48 && o.sampleRateKHz != 96)
        throw std::invalid_argument("netlist generator: sample rate must be 48 or 96 kHz");
    const layout l = plan(o);
    builder b(o.seed);
    const auto note = [&](const std::string& text) { return o.comments ? text : std::string{}; };

    const std::vector<unsigned> physIn = b.add("Input", "Input", {}, l.inputs, note("Physical inputs"));

    // Test-signal generators: alternately sine and noise, mixed into zones below.
    std::vector<unsigned> generatorOut;
    for (unsigned g = 0; g < l.generators; ++g) {
        const bool sine = g % 2 == 0;
        generatorOut.push_back(b.add(sine ? "SineSISD" : "NoiseSISD", numbered(sine ? "Tone" : "Noise", g), {}, 1,
                                     g == 0 ? note("Test-signal generators") : "")[0]);
    }

    // Input strips: gain and EQ per channel, the EQ output metered and fanned out.
    std::vector<unsigned> stripOut;
    for (unsigned c = 0; c < l.inputs; ++c) {
        const auto gain = b.add("GainSISD", numbered("InGain", c), {physIn[c]}, 1,
                                c == 0 ? note("Input strips") : "");
        const auto eq = b.add(with_param("BiquadSISD", 2 + b.pick(3)), numbered("InEQ", c), gain, 1);
        b.add("MeterPeakSISD", numbered("InMeter", c), eq, 0);
        stripOut.push_back(eq[0]);
    }

    // Zones share the budget left between the strips and the output stages evenly.
    std::vector<std::vector<unsigned>> toOutput(l.outputs);  // sources per output channel
    std::vector<unsigned> zoneOut;                           // mono zone outputs, for submixes
    std::vector<unsigned> generatorUse(l.generators, 0);
    const unsigned budget = o.modules - l.fixed();
    unsigned stepWeights = 0;
    for (const auto& step : kZoneSteps) stepWeights += step.weight;
    unsigned nextOutput = 0;
    for (unsigned z = 0; z < l.zones; ++z) {
        unsigned length = budget / l.zones + (z < budget % l.zones ? 1 : 0);
        const bool stereo = l.outputs >= 2 && b.chance(30);
        const unsigned channels = stereo ? 2 : 1;

        std::vector<unsigned> mixIn;
        // Two to six distinct strips (as many as there are, when fewer).
        const unsigned strips = std::min<unsigned>(2 + b.pick(5), stripOut.size());
        while (mixIn.size() < strips) {
            const unsigned node = stripOut[b.pick(stripOut.size())];
            if (std::find(mixIn.begin(), mixIn.end(), node) == mixIn.end()) mixIn.push_back(node);
        }
        // Every generator reaches a zone; later zones take one now and then.
        const unsigned g = b.pick(l.generators);
        if (generatorUse[g] == 0 || b.chance(10)) {
            mixIn.push_back(generatorOut[g]);
            ++generatorUse[g];
        }
        if (!zoneOut.empty() && b.chance(25)) mixIn.push_back(zoneOut[b.pick(zoneOut.size())]);

        std::vector<unsigned> signal = b.add("MixerSISD", numbered("Zone", z, "_Mix"), mixIn, channels,
                                             note((stereo ? "Stereo zone " : "Zone ") + std::to_string(z)));
        --length;
        const bool meter = length >= 2 && b.chance(50);
        if (meter) --length;
        // The chain opens with EQ and gain, then draws its steps by weight.
        for (unsigned i = 0; i < length; ++i) {
            const zone_step* step = &kZoneSteps[i < 2 ? i : 0];
            if (i >= 2) {
                unsigned draw = b.pick(stepWeights);
                for (const auto& candidate : kZoneSteps) {
                    if (draw < candidate.weight) { step = &candidate; break; }
                    draw -= candidate.weight;
                }
            }
            std::string name = numbered("Zone", z, "_");
            name += step->suffix;
            name += std::to_string(i);
            signal = b.add(param_field(*step, stereo, b), name, signal, channels);
        }
        if (meter) b.add(stereo ? "MeterPeakSIMD" : "MeterPeakSISD", numbered("Zone", z, "_Meter"), signal, 0);

        // Route to the outputs round robin (a stereo zone to a left/right pair),
        // sometimes also to a second output.
        if (stereo) {
            const unsigned left = (nextOutput / 2 * 2) % (l.outputs / 2 * 2);
            toOutput[left].push_back(signal[0]);
            toOutput[left + 1].push_back(signal[1]);
            nextOutput = left + 2;
        } else {
            toOutput[nextOutput % l.outputs].push_back(signal[0]);
            ++nextOutput;
            if (b.chance(20)) toOutput[b.pick(l.outputs)].push_back(signal[0]);
            zoneOut.push_back(signal[0]);
        }
    }
    // A generator that no zone took feeds the first output.
    for (unsigned g = 0; g < l.generators; ++g)
        if (generatorUse[g] == 0) toOutput[0].push_back(generatorOut[g]);

    // Output stages: sum, limit and meter every physical output channel.
    std::vector<unsigned> physOut;
    for (unsigned c = 0; c < l.outputs; ++c) {
        auto& sources = toOutput[c];
        std::sort(sources.begin(), sources.end());
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
        if (sources.empty()) sources.push_back(stripOut[c % stripOut.size()]);
        const auto mix = b.add("MixerSISD", numbered("OutMix", c), sources, 1, c == 0 ? note("Output stages") : "");
        const auto lim = b.add("PALimSISD", numbered("OutLim", c), mix, 1);
        b.add("MeterPeakSISD", numbered("OutMeter", c), lim, 0);
        physOut.push_back(lim[0]);
    }
    b.add("Output", "Output", physOut, 0, note("Physical outputs"));

    std::ostringstream text;
    if (o.comments) {
        text << "# Generated matrix system: " << b.modules().size() << " modules, " << l.inputs << " inputs, "
             << l.outputs << " outputs, " << l.zones << " zones, " << (o.extensionBoard ? 6 : 2) << " DSPs, seed "
             << o.seed << "\n";
    }
    for (unsigned id = 1; id <= b.nodes(); ++id) text << "CON_NODE, " << node_text(id) << "\n";
    text << "HW_CONFIG, " << (o.extensionBoard ? 1 : 0) << ", " << o.sampleRateKHz << "\n";
    for (const auto& m : b.modules()) {
        if (!m.comment.empty()) text << "# " << m.comment << "\n";
        text << "MODULE, " << m.classField << ", " << m.name << ", " << m.inputs.size() << ", " << m.outputs.size();
        for (unsigned n : m.inputs) text << ", " << node_text(n);
        for (unsigned n : m.outputs) text << ", " << node_text(n);
        text << "\n";
    }

    if (summary) *summary = {static_cast<unsigned>(b.modules().size()), b.nodes(), l.inputs, l.outputs, l.zones};
    return text.str();
}

netlist_summary write_netlist(const std::string& path, const netlist_options& options) {
    netlist_summary summary;
    const std::string text = generate_netlist(options, &summary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("netlist generator: cannot write " + path);
    return summary;
}

}  // namespace lumeko::bench
