// Placement passes: fill the DSPs one after the other (first, middle, last).
// For each DSP: trim the arriving signals, reserve room for their pass-through
// copies, order the candidates, run the knapsack, store and check its choice,
// then connect, image and write the DSP. Finally report unplaced modules.
#include <algorithm>
#include <iterator>

#include "lumeko/checked.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

uint32_t further_physical_outputs(const std::vector<con_node_t>& conNodeV, const module_vec_t& modulePV, uint32_t a) {
    uint32_t outputs = 0;
    for (const auto& dst : checked::at_index(conNodeV, a).destinations)
        if (checked::at_index(modulePV, dst.modIdx)->ioMask & IO_OUTPUT_MODULE) ++outputs;
    return outputs > 1 ? outputs - 1 : 0;
}

void check_store_knapsack_result(dsp_t& d, cand_vec_t& spModIdxV) {
    const auto& sel = d.selection;
    for (auto p = sel.find_first(); p != boost::dynamic_bitset<>::npos; p = sel.find_next(p)) {
        Module& m = *checked::at_index(spModIdxV, p).spMod;
        m.placedOnDsp = static_cast<int32_t>(d.dspId);
        for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j) d.maxSel[j] += checked::at_index(m.weightV, j);
    }
    const char* fn = "lumeko::devices::tavrinocompiler::check_store_knapsack_result";
    if (d.maxSel[WGHT_CYCLES] != d.bestCycles) log_error("{0}() maxSel[cycles] != dspIt->bestCycles", fn);
    for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j) {
        if (d.maxSel[j] > d.capacity[j])
            log_error("{0}() maxSel[{1}] = {2} exceeds max. {3} = {4}", fn, j, d.maxSel[j], wghtDimNames[j],
                                d.capacity[j]);
    }
}

int check_for_unplaced_modules(const cand_vec_t& spModIdxV) {
    int result = 0;
    for (const auto& e : spModIdxV) {
        if (e.spMod->get_placed_on_dsp() != -1) continue;
        log_error("{0}() Module \"{1}\" is not yet placed on a DSP!",
                            "lumeko::devices::tavrinocompiler::check_for_unplaced_modules", e.spMod->modName);
        result = -1;
    }
    return result;
}

void solve_dsp(dsp_list_t& dspList, dsp_iter_t d, cand_vec_t& spModIdxV, module_graph_t& graph,
               module_vec_t& modulePV, const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
               std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle) {
    // A signal whose readers all sit on some DSP is no longer needed here.
    for (auto it = d->algoInConNodeS.begin(); it != d->algoInConNodeS.end();) {
        const auto& dests = checked::at_index(conNodeV, *it).destinations;
        bool allPlaced = true;
        for (const auto& dst : dests)
            if (checked::at_index(modulePV, dst.modIdx)->get_placed_on_dsp() == -1) allPlaced = false;
        it = allPlaced ? d->algoInConNodeS.erase(it) : std::next(it);
    }

    // Every arriving signal is assumed to need a pass-through copy; the
    // knapsack hands the room back for the signals whose readers it takes.
    d->maxWeights = d->capacity;
    const auto s = static_cast<uint32_t>(d->algoInConNodeS.size());
    d->maxWeights[WGHT_CYCLES] -= 2 * s;
    d->maxWeights[WGHT_PROG_MEM] -= 2 * s;
    if (d->dspId != 5) d->maxWeights[WGHT_ALGO_OUTPUTS] -= s;
    // On DSP 5 an arriving signal that the Output module reads on k inputs
    // needs k - 1 copies to further physical outputs besides its copy module.
    if (d->dspId == 5) {
        uint32_t further = 0;
        for (const uint32_t a : d->algoInConNodeS) further += further_physical_outputs(conNodeV, modulePV, a);
        for (const auto j : {WGHT_CYCLES, WGHT_PROG_MEM})
            d->maxWeights[j] -= std::min(d->maxWeights[j], 2 * further);
    }

    spModIdxV.clear();
    sort_spModIdxV(d->forward, graph, modulePV, dist_grps, longestDistance, spModIdxV, d->capacity);
    candPosV.clear();
    build_cand_pos(graph, spModIdxV, candPosV);
    pos_vv_t predCandVV;
    pos_vv_t succCandVV;
    build_pred_succ(d->forward, graph, spModIdxV, candPosV, predCandVV, succCandVV);

    mark_algo_input_readers(*d, spModIdxV, predCandVV);
    solve_knapsack(*d, spModIdxV, graph, candPosV, predCandVV, succCandVV, conNodeV);
    check_store_knapsack_result(*d, spModIdxV);
    connect_dsp(dspList, d, spModIdxV, modulePV, conNodeV, overlay, handle);
}

void first_dsp_pass(dsp_list_t& dspList, cand_vec_t& spModIdxV, module_graph_t& graph, module_vec_t& modulePV,
                    const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
                    std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle) {
    if (dspList.empty()) return;
    solve_dsp(dspList, dspList.begin(), spModIdxV, graph, modulePV, dist_grps, longestDistance, candPosV, conNodeV,
              overlay, handle);
}

void middle_dsps_pass(dsp_list_t& dspList, cand_vec_t& spModIdxV, module_graph_t& graph, module_vec_t& modulePV,
                      const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
                      std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle) {
    if (dspList.size() < 3) return;
    const auto last = std::prev(dspList.end());
    for (auto it = std::next(dspList.begin()); it != last; ++it)
        solve_dsp(dspList, it, spModIdxV, graph, modulePV, dist_grps, longestDistance, candPosV, conNodeV, overlay,
                  handle);
}

void last_dsp_pass(dsp_list_t& dspList, cand_vec_t& spModIdxV, module_graph_t& graph, module_vec_t& modulePV,
                   const dist_grps_t& dist_grps, uint32_t longestDistance, pos_vec_t& candPosV,
                   std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle) {
    if (dspList.size() < 2) return;
    solve_dsp(dspList, std::prev(dspList.end()), spModIdxV, graph, modulePV, dist_grps, longestDistance, candPosV,
              conNodeV, overlay, handle);
}

}  // namespace lumeko::devices::tavrinocompiler
