// Module weights, the created Input and Output modules, and the check that
// clears inpConsecutive where a module's inputs are not one run of source outputs.
#include "compile_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

bool is_router(const Module& m) { return m.modClassIdx == ModuleClassIdx::RouterSISD; }
bool is_physical(const Module& m) { return (m.ioMask & IO_PHYSICAL) != 0; }

}  // namespace

void calc_module_weights(std::vector<std::shared_ptr<Module>>& modulePV, uint32_t sampleRate) {
    for (auto& m : modulePV) {
        m->sampleRate = sampleRate;
        m->calc_cycles();
        m->calc_prog_mem();
        m->calc_param_mem();
        m->calc_modulo_mem();
        m->calc_delay_mem();
        m->calc_meter_mem();
        m->calc_patch_points();
        m->calc_algo_inputs();
        m->calc_algo_outputs();
    }
}

void add_io_module(int32_t selector, std::vector<std::shared_ptr<Module>>& modulePV,
                   std::map<std::string, uint32_t>& nameToModuleIdxMap, hw_setting_t& hwSetting) {
    std::shared_ptr<Module> m;
    if (selector == 0) {
        m = moduleFactory(ModuleClassIdx::Input);
        m->init("Input", 0, max_input_channels(hwSetting), hwSetting.sampleRateKHz, &hwSetting, {});
    } else if (selector == 5) {
        m = moduleFactory(ModuleClassIdx::Output);
        m->init("Output", max_output_channels(hwSetting), 0, hwSetting.sampleRateKHz, &hwSetting, {});
    } else {
        return;
    }
    nameToModuleIdxMap.emplace(m->modName, static_cast<uint32_t>(modulePV.size()));
    modulePV.push_back(std::move(m));
}

void check_consecutive_inputs(std::vector<std::shared_ptr<Module>>& modulePV, const module_graph_t& graph,
                              const std::vector<con_node_t>& conNodeV) {
    // Inputs from more than one source module: the graph has one edge per source.
    const auto n = std::min<std::size_t>(boost::num_vertices(graph), modulePV.size());
    for (std::size_t v = 0; v < n; ++v) {
        Module& m = *modulePV[v];
        if (boost::in_degree(v, graph) > 1 && !is_physical(m) && !is_router(m)) m.inpConsecutive = false;
    }
    // Source output ports must follow each other one by one, across all inputs.
    for (auto& mp : modulePV) {
        Module& m = *mp;
        if (!m.inpConsecutive || m.nrOfInputs < 2 || is_router(m) || is_physical(m)) continue;
        bool havePrevious = false;
        uint32_t previous = 0;
        for (const auto& [port, node] : m.inpConNodeM) {
            for (const auto& source : conNodeV[node].sources) {
                if (havePrevious && source.port != previous + 1) m.inpConsecutive = false;
                previous = source.port;
                havePrevious = true;
            }
        }
    }
}

void recalc_consecutive_weights(std::vector<std::shared_ptr<Module>>& modulePV) {
    for (auto& m : modulePV) {
        m->calc_cycles();
        m->calc_prog_mem();
        m->calc_patch_points();
    }
}

}  // namespace lumeko::devices::tavrinocompiler
