// Fuzz target: a dsp_graph built from the fuzzer's bytes (any class index 0..52,
// channel counts up to a few dozen, parameters, nodes from a small pool, hardware
// variants 0..3 and both rates), compiled through the graph form of compile.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compile_checks.h"
#include "tavrinocompiler/compile.h"
#include "tavrinocompilerinterface/modclass_parser.h"

namespace {

namespace iface = lumeko::devices::tavrinocompilerinterface;

constexpr std::size_t kMaxModules = 12;
constexpr std::uint32_t kMaxChannels = 40;

// Mostly small parameters (stages, taps, delays), sometimes any 32-bit value.
std::uint32_t param_value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.ConsumeIntegral<std::uint32_t>();
        case 1: return in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
        default: return in.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    }
}

// Mostly a few channels, now and then up to a few dozen: wide modules are slow to place.
std::uint32_t channel_count(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxChannels)
                                                     : in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
}

std::vector<iface::node> nodes(FuzzedDataProvider& in, std::uint32_t count, std::uint32_t pool) {
    std::vector<iface::node> result;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto id = in.ConsumeIntegralInRange<std::uint32_t>(0, pool);
        const auto type = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? iface::node::not_connected
                                                                   : iface::node::connected;
        result.emplace_back(id, type);
    }
    return result;
}

iface::dsp_graph build_graph(FuzzedDataProvider& in) {
    iface::dsp_graph graph;
    graph.set_hw_variant(static_cast<iface::hw_config::variant>(in.ConsumeIntegralInRange<std::uint32_t>(0, 3)));
    graph.set_srate(static_cast<iface::hw_config::srate>(in.ConsumeBool() ? 0u : in.ConsumeIntegral<std::uint8_t>()));
    const auto pool = in.ConsumeIntegralInRange<std::uint32_t>(1, 24);
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, kMaxModules);
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        const auto cls = static_cast<ModuleClassIdx>(in.ConsumeIntegralInRange<std::uint32_t>(0, 52));
        // Names repeat now and then, and "Input"/"Output" may be given or left to the compiler.
        std::string name;
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: name = "Input"; break;
            case 1: name = "Output"; break;
            case 2: name = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 12)); break;
            default: name = "m" + std::to_string(in.ConsumeIntegralInRange<int>(0, 15)); break;
        }
        const auto inputs = nodes(in, channel_count(in), pool);
        const auto outputs = nodes(in, channel_count(in), pool);
        std::vector<std::uint32_t> params;
        const auto nparams = in.ConsumeIntegralInRange<int>(0, 2);
        for (int p = 0; p < nparams; ++p) params.push_back(param_value(in));
        graph.add_module(iface::module(cls, name, inputs, outputs, params));
    }
    return graph;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lumeko::fuzz::quiet_logging();
    lumeko::fuzz::shared_handle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const iface::dsp_graph graph = build_graph(in);
    lumeko::fuzz::begin_compile();
    dsp_overlay::overlay ovl;
    nlohmann::json definitions;
    const int result = lumeko::devices::tavrinocompiler::compile(graph, lumeko::fuzz::shared_handle(), ovl, definitions);
    lumeko::fuzz::check_compile(result, ovl);
    if (result == 0) {
        // The definitions handed back are a catalogue its own parser accepts.
        try {
            const dsp_overlay::modclass_parser parser(definitions);
            LUMEKO_FUZZ_CHECK(parser.get_module_class_name(parser.get_module("GainSISD")) == "GainSISD",
                              "control definitions lack GainSISD");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "control definitions refused: %s\n", e.what());
            LUMEKO_FUZZ_CHECK(false, "control definitions refused by modclass_parser");
        }
    }
    return 0;
}
