// Candidate ordering for one DSP: the unplaced modules group by group (Input
// first, Output last, larger modules first), then the modules placed on earlier
// DSPs; plus the candidate position of every vertex and the predecessor and
// successor positions of every candidate.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "lumeko/checked.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

bool is_input_module(const Module& m) { return (m.ioMask & IO_INPUT_MODULE) != 0; }
bool is_output_module(const Module& m) { return (m.ioMask & IO_OUTPUT_MODULE) != 0; }

// Sum of the nine relative weights, added in index order.
float rel_sum(const Module& m) {
    float s = 0.0f;
    for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j) s += checked::at_index(m.relWeightV, j);
    return s;
}

// 0 = goes first, 1 = ordered by size, 2 = goes last.
int forward_rank(const Module& m) { return is_input_module(m) ? 0 : (is_output_module(m) ? 2 : 1); }
int backward_rank(const Module& m) { return is_output_module(m) ? 0 : (is_input_module(m) ? 2 : 1); }

// A strict weak ordering that agrees with compare_forward / compare_backward
// wherever those are one; entries they cannot separate (equal sums, two Input
// modules in one group) keep their module-index order.
bool ordered_before(const cand_entry_t& a, const cand_entry_t& b, bool forward) {
    const Module& ma = *a.spMod;
    const Module& mb = *b.spMod;
    const int ra = forward ? forward_rank(ma) : backward_rank(ma);
    const int rb = forward ? forward_rank(mb) : backward_rank(mb);
    if (ra != rb) return ra < rb;
    if (ra == 1) {
        const float sa = rel_sum(ma);
        const float sb = rel_sum(mb);
        if (sa > sb) return true;
        if (sb > sa) return false;
    }
    return a.modIdx < b.modIdx;
}

}  // namespace

bool compare_forward(cand_entry_t a, cand_entry_t b) {
    if (a.spMod == b.spMod && a.modIdx == b.modIdx) return false;
    if (is_input_module(*a.spMod) || is_output_module(*b.spMod)) return true;
    if (is_output_module(*a.spMod) || is_input_module(*b.spMod)) return false;
    return rel_sum(*a.spMod) > rel_sum(*b.spMod);
}

bool compare_backward(cand_entry_t a, cand_entry_t b) {
    if (is_input_module(*a.spMod) || is_output_module(*b.spMod)) return false;
    if (is_output_module(*a.spMod) || is_input_module(*b.spMod)) return true;
    return rel_sum(*a.spMod) > rel_sum(*b.spMod);
}

void sort_spModIdxV(bool forward, const module_graph_t& graph, const module_vec_t& modulePV,
                    const dist_grps_t& dist_grps, uint32_t longestDistance, cand_vec_t& spModIdxV,
                    const std::vector<uint32_t>& capacity) {
    cand_vec_t work;
    work.reserve(boost::num_vertices(graph));
    for (uint64_t g = 0; g <= longestDistance && g < dist_grps.size(); ++g) {
        work.clear();
        for (uint32_t m : dist_grps[g]) {
            const auto& mod = checked::at_index(modulePV, m);
            if (mod->get_placed_on_dsp() != -1 || mod->pruned) continue;
            work.push_back({mod, m});
        }
        for (auto& e : work) {
            for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j) {
                checked::at_index(e.spMod->relWeightV, j) =
                    static_cast<float>(checked::at_index(e.spMod->weightV, j)) /
                    static_cast<float>(checked::at_index(capacity, j));
            }
        }
        std::stable_sort(work.begin(), work.end(), [forward](const cand_entry_t& a, const cand_entry_t& b) {
            return ordered_before(a, b, forward);
        });
        spModIdxV.insert(spModIdxV.end(), work.begin(), work.end());
    }
    const auto n = std::min<std::size_t>(boost::num_vertices(graph), modulePV.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& mod = modulePV[i];
        if (mod->get_placed_on_dsp() != -1 && !mod->pruned) spModIdxV.push_back({mod, static_cast<uint32_t>(i)});
    }
}

void build_cand_pos(const module_graph_t& graph, const cand_vec_t& spModIdxV, pos_vec_t& candPosV) {
    // Last candidate of each instance name: one pass instead of a scan per vertex.
    std::unordered_map<std::string_view, uint32_t> lastPos;
    lastPos.reserve(spModIdxV.size());
    for (std::size_t p = 0; p < spModIdxV.size(); ++p)
        lastPos[spModIdxV[p].spMod->modName] = static_cast<uint32_t>(p);
    const auto n = boost::num_vertices(graph);
    candPosV.reserve(candPosV.size() + n);
    for (std::size_t v = 0; v < n; ++v) {
        auto it = lastPos.find(graph[v].name);
        candPosV.push_back(it == lastPos.end() ? NO_POS : it->second);
    }
}

void build_pred_succ(bool forward, const module_graph_t& graph, const cand_vec_t& spModIdxV,
                     const pos_vec_t& candPosV, pos_vv_t& predCandVV, pos_vv_t& succCandVV) {
    predCandVV.assign(spModIdxV.size(), {});
    succCandVV.assign(spModIdxV.size(), {});
    const auto nv = boost::num_vertices(graph);
    auto pos_of = [&](std::size_t v) { return v < candPosV.size() ? candPosV[v] : NO_POS; };
    for (std::size_t p = 0; p < spModIdxV.size(); ++p) {
        const uint32_t m = spModIdxV[p].modIdx;
        if (m >= nv) continue;
        auto& ins = forward ? predCandVV[p] : succCandVV[p];
        auto& outs = forward ? succCandVV[p] : predCandVV[p];
        for (auto [e, end] = boost::in_edges(m, graph); e != end; ++e) ins.push_back(pos_of(boost::source(*e, graph)));
        for (auto [e, end] = boost::out_edges(m, graph); e != end; ++e)
            outs.push_back(pos_of(boost::target(*e, graph)));
    }
}

}  // namespace lumeko::devices::tavrinocompiler
