// Knapsack placement solver: chooses which candidates go onto one DSP. A
// best-first search over nine resource dimensions maximising Cycles, where a
// candidate needs its predecessors taken or placed earlier, arriving signals
// cost a pass-through copy unless all their readers are taken, and the signals
// leaving the DSP are limited by its algorithm outputs.
#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <set>

#include "lumeko/checked.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

using bitset_t = boost::dynamic_bitset<>;

// One node of the branch-and-bound tree: level is the last candidate position decided, weight the
// summed resources of the chosen positions, bound the Cycles upper estimate used for ordering and
// pruning, and maxWeight the node's own limits, which refunds and output counting raise as the
// node grows.
struct node_t {
    uint32_t level = 0;
    std::vector<uint32_t> weight;
    uint32_t bound = 0;
    bitset_t chosen;
    std::vector<uint32_t> maxWeight;
    // Set when the signals leaving the chosen set need more algorithm outputs than the node
    // allows; such a node is never recorded as best.
    bool outputsExceeded = false;
};
using node_ptr = std::shared_ptr<node_t>;

// Orders the max-heap by bound, so the queue always yields the node with the highest bound first.
struct bound_less {
    bool operator()(const node_ptr& a, const node_ptr& b) const { return a->bound < b->bound; }
};

// A position "not set" (0xFFFFFFFF) or beyond the bit set counts as clear.
bool bit_set(const bitset_t& bits, uint32_t pos) { return pos < bits.size() && bits.test(pos); }

bool is_output_module(const Module& m) { return (m.ioMask & IO_OUTPUT_MODULE) != 0; }

// True when each of the NUM_WGHT_DIM dimensions is within its maximum; both vectors must hold at
// least that many entries.
bool fits(const std::vector<uint32_t>& w, const std::vector<uint32_t>& max) {
    for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j)
        if (w[j] > max[j]) return false;
    return true;
}

// Everything one search needs besides the nodes.
struct search_t {
    const dsp_t& d;
    const cand_vec_t& cands;
    const pos_vec_t& candPosV;
    const pos_vv_t& predCandVV;
    const pos_vv_t& succCandVV;
    const std::vector<con_node_t>& conNodeV;
    // Candidates placed on a lower-numbered DSP: they satisfy predecessor checks and refunds but
    // are never chosen.
    bitset_t prePlaced;
    // Number of candidate positions the search decides, 0 to u - 1.
    uint32_t u = 0;

    const Module& mod(uint32_t p) const { return *cands[p].spMod; }
    // A position with no predecessor list is treated as having no predecessors.
    const std::vector<uint32_t>& pred(uint32_t p) const {
        static const std::vector<uint32_t> none;
        return p < predCandVV.size() ? predCandVV[p] : none;
    }
    uint32_t cand_pos(uint32_t modIdx) const { return modIdx < candPosV.size() ? candPosV[modIdx] : NO_POS; }

    // Each predecessor must be chosen in a, pre-placed, or chosen in the optional b; a predecessor
    // recorded as NO_POS never passes, since bit_set reads it as clear.
    bool preds_ok(uint32_t p, const bitset_t& a, const bitset_t* b) const {
        for (uint32_t q : pred(p)) {
            if (bit_set(a, q) || bit_set(prePlaced, q) || (b && bit_set(*b, q))) continue;
            return false;
        }
        return true;
    }

    // Greedy relaxation: from the node's weight, later candidates are added in full while they fit
    // and their predecessors are taken in the node or earlier in this estimate (s). The first
    // candidate overflowing any dimension ends the scan, adding a rounded share of its Cycles if
    // its predecessors are met; candidates with unmet predecessors are skipped without ending it.
    uint32_t calc_bound(const node_t& x) const {
        // A node whose last candidate is an output module is pruned outright, except on the DSP
        // with id 5; so is one already at or above any maximum.
        if (x.level < cands.size() && is_output_module(mod(x.level)) && d.dspId != 5) return 0;
        for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j)
            if (x.weight[j] >= x.maxWeight[j]) return 0;
        uint32_t result = x.weight[WGHT_CYCLES];
        std::vector<uint32_t> r = x.weight;
        bitset_t s(x.chosen.size());
        for (uint32_t i = x.level + 1; i < u; ++i) {
            const auto& w = mod(i).weightV;
            bool over = false;
            for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j)
                if (saturating_add(r[j], w[j]) > x.maxWeight[j]) over = true;
            const bool ok = preds_ok(i, x.chosen, &s);
            if (over) {
                if (ok) {
                    const float f = fraction_fitting(r, w, x.maxWeight);
                    // With 90 of 100 Cycles used and a candidate of 20, the fraction is 0.5, so
                    // 10.5 floors to 10.
                    const float part = static_cast<float>(w[WGHT_CYCLES]) * f + 0.5f;
                    result += static_cast<uint32_t>(std::floor(part));
                }
                break;
            }
            if (ok) {
                for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j) r[j] = saturating_add(r[j], w[j]);
                result += w[WGHT_CYCLES];
                s.set(i);
            }
        }
        return result;
    }

    // Each output connection node of a chosen module whose signal reaches a destination outside
    // the set takes one algorithm output. Modules without outputs, input modules and modules whose
    // successor candidates are all chosen, including those with none, take nothing. When the count
    // fits, the patch-point maximum grows by the same count.
    void count_algo_outputs(node_t& c) const {
        const std::size_t n = cands.size();
        int32_t free = static_cast<int32_t>(c.maxWeight[WGHT_ALGO_OUTPUTS]);
        uint32_t extra = 0;
        for (auto p = c.chosen.find_first(); p != bitset_t::npos; p = c.chosen.find_next(p)) {
            const Module& m = mod(static_cast<uint32_t>(p));
            if (!(m.ioMask & IO_HAS_OUTPUTS) || (m.ioMask & IO_INPUT_MODULE)) continue;
            const auto& succ = succCandVV[p];
            if (std::all_of(succ.begin(), succ.end(), [&](uint32_t q) { return bit_set(c.chosen, q); })) continue;
            for (const auto& [port, b] : m.outConNodeM) {
                const auto& dests = checked::at_index(conNodeV, b).destinations;
                const bool leaves = std::any_of(dests.begin(), dests.end(), [&](const mod_port_t& dst) {
                    const uint32_t q = cand_pos(dst.modIdx);
                    // q >= n covers readers that are not candidates at all, NO_POS included.
                    return q >= n || !c.chosen.test(q);
                });
                if (leaves) {
                    --free;
                    ++extra;
                }
            }
        }
        c.outputsExceeded = free < 0;
        if (free >= 0) c.maxWeight[WGHT_PATCH_POINTS] += extra;
    }

    // Raises the node's maxima for every arriving signal that candidate x reads
    // and whose readers are now all taken: its pass-through copy is not needed.
    void refund_pass_through(node_t& c, uint32_t x) const {
        // Only modules flagged by mark_algo_input_readers and not output modules can earn a
        // refund.
        const Module& m = mod(x);
        if (!m.readsAlgoInput || is_output_module(m)) return;
        // The answer depends on the node only: a module with many ports on one node
        // asks once per node, not once per port and reader.
        std::map<uint32_t, bool> allReadersChosen;
        for (const auto& [port, a] : m.inpConNodeM) {
            if (!d.algoInConNodeS.count(a)) continue;
            // try_emplace starts each node as all chosen; only its first sighting walks the
            // readers.
            auto [it, fresh] = allReadersChosen.try_emplace(a, true);
            if (fresh) {
                for (const auto& dst : checked::at_index(conNodeV, a).destinations) {
                    const uint32_t q = cand_pos(dst.modIdx);
                    // x itself is the reader just taken, so it does not count against the node.
                    if (q == x) continue;
                    if (q == NO_POS || !(bit_set(c.chosen, q) || bit_set(prePlaced, q))) {
                        it->second = false;
                        break;
                    }
                }
            }
            // The refund is applied for each port whose node qualifies, so repeated ports on one
            // node are each refunded.
            if (!it->second) continue;
            c.maxWeight[WGHT_CYCLES] += 2;
            c.maxWeight[WGHT_PROG_MEM] += 2;
            // On the DSP with id 5 only Cycles and program memory are refunded.
            if (d.dspId != 5) c.maxWeight[WGHT_ALGO_OUTPUTS] += 1;
        }
    }
};

}  // namespace

// Largest share of w that fits in the room r leaves under m: the smallest room-to-demand ratio
// over dimensions with nonzero demand, capped at 1. Room 10 and demand 20 in Cycles gives 0.5.
float fraction_fitting(const std::vector<uint32_t>& r, const std::vector<uint32_t>& w, const std::vector<uint32_t>& m) {
    float f = 1.0f;
    for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j) {
        if (w[j] == 0) continue;
        const float part = static_cast<float>(static_cast<uint32_t>(m[j] - r[j])) / static_cast<float>(w[j]);
        f = std::min(f, part);
    }
    return f;
}

// Recomputes readsAlgoInput for each candidate: an unplaced module with inputs is flagged when a
// predecessor is an Input-class module (on DSP 0) or sits on a lower-numbered DSP (on later DSPs).
// refund_pass_through reads this flag.
void mark_algo_input_readers(const dsp_t& d, const cand_vec_t& spModIdxV, const pos_vv_t& predCandVV) {
    for (std::size_t p = 0; p < spModIdxV.size(); ++p) {
        Module& m = *spModIdxV[p].spMod;
        m.readsAlgoInput = false;
        if (!(m.ioMask & IO_HAS_INPUTS) || m.get_placed_on_dsp() != -1) continue;
        for (uint32_t q : predCandVV[p]) {
            // Predecessors outside the candidate list are ignored.
            if (q == NO_POS || q >= spModIdxV.size()) continue;
            const Module& pm = *spModIdxV[q].spMod;
            const bool reads = d.dspId == 0 ? pm.modClassIdx == ModuleClassIdx::Input
                                            : (pm.get_placed_on_dsp() >= 0 &&
                                               static_cast<int64_t>(pm.get_placed_on_dsp()) < d.dspId);
            if (reads) {
                m.readsAlgoInput = true;
                break;
            }
        }
    }
}

// Charges copy costs to predecessors of the last searched candidate o, position u - 1, whose
// outputs do not map cleanly onto o. Returns at once for u of 0 or past the candidate list.
void handle_output_related_copy_modules_on_output_dsp(uint32_t u, const cand_vec_t& spModIdxV,
                                                      const pos_vv_t& predCandVV,
                                                      const std::vector<con_node_t>& conNodeV) {
    if (u == 0 || u > spModIdxV.size()) return;
    const uint32_t o = spModIdxV[u - 1].modIdx;
    // A predecessor listed more than once is charged only once.
    std::set<const Module*> charged;
    for (uint32_t p : predCandVV[u - 1]) {
        if (p == NO_POS || p >= spModIdxV.size()) continue;
        Module& pm = *spModIdxV[p].spMod;
        if (!(pm.ioMask & IO_HAS_OUTPUTS) || pm.get_placed_on_dsp() != -1 || pm.outConNodeM.empty()) continue;
        if (charged.count(&pm)) continue;
        uint32_t prev = NO_POS;
        uint32_t entries = 0;
        uint32_t hits = 0;
        bool flag = false;
        // A module is charged when a connection node has no destinations, when its destinations in
        // o are not on consecutive ports across nodes in iteration order, or when the running
        // count of those destinations differs from the nodes seen. Nodes feeding o's ports 3 and 4
        // pass; ports 3 and 5 charge.
        for (const auto& [port, b] : pm.outConNodeM) {
            ++entries;
            const auto& dests = checked::at_index(conNodeV, b).destinations;
            if (dests.empty()) {
                flag = true;
                break;
            }
            for (const auto& dst : dests) {
                if (dst.modIdx != o) continue;
                ++hits;
                if (prev != NO_POS && prev + 1 != dst.port) flag = true;
                prev = dst.port;
            }
            if (hits != entries) flag = true;
        }
        if (!flag) continue;
        // n outputs cost 2n Cycles, 2n program memory and n patch points, and n is kept on the
        // module.
        const uint32_t n = pm.nrOfOutputs;
        pm.set_weight(WGHT_CYCLES, pm.weightV[WGHT_CYCLES] + 2 * n);
        pm.set_weight(WGHT_PROG_MEM, pm.weightV[WGHT_PROG_MEM] + 2 * n);
        pm.set_weight(WGHT_PATCH_POINTS, pm.weightV[WGHT_PATCH_POINTS] + n);
        pm.outputCopiesCharged = n;
        charged.insert(&pm);
    }
}

// Chooses the candidate set for DSP d and stores its Cycles and selection in d; predecessor and
// successor lists hold candidate positions.
void solve_knapsack(dsp_t& d, const cand_vec_t& spModIdxV, const module_graph_t& /*graph*/,
                    const pos_vec_t& candPosV, const pos_vv_t& predCandVV, const pos_vv_t& succCandVV,
                    const std::vector<con_node_t>& conNodeV) {
    const std::size_t n = spModIdxV.size();
    search_t s{d, spModIdxV, candPosV, predCandVV, succCandVV, conNodeV, bitset_t(n), 0};
    bitset_t best(n);
    uint32_t k = 0;
    // On later DSPs, candidates already placed on a lower-numbered DSP are marked and counted, and
    // u excludes that count.
    if (d.dspId > 0) {
        for (std::size_t p = 0; p < n; ++p) {
            const int32_t on = spModIdxV[p].spMod->get_placed_on_dsp();
            if (on != -1 && static_cast<int64_t>(on) < d.dspId) {
                s.prePlaced.set(p);
                ++k;
            }
        }
    }
    s.u = static_cast<uint32_t>(n) - k;
    if (d.dspId == 5 && s.u > 0) handle_output_related_copy_modules_on_output_dsp(s.u, spModIdxV, predCandVV, conNodeV);

    auto root = std::make_shared<node_t>();
    // NO_POS as level makes the first child's position wrap to 0; bound 1 lets the root pass the
    // first pruning test against maxValue 0.
    root->level = NO_POS;
    root->weight.assign(NUM_WGHT_DIM, 0);
    root->chosen = bitset_t(n);
    root->maxWeight = d.maxWeights;
    root->bound = 1;
    // On DSP 0 position 0 is taken from the start, stays in best, and the search continues from
    // position 1.
    if (d.dspId == 0 && n > 0) {
        root->level = 0;
        root->chosen.set(0);
        best.set(0);
        root->bound = s.calc_bound(*root);
    }

    uint32_t maxValue = 0;
    std::priority_queue<node_ptr, std::vector<node_ptr>, bound_less> queue;
    queue.push(root);
    while (!queue.empty()) {
        node_ptr t = queue.top();
        queue.pop();
        // The top node has the highest bound, so once it cannot beat the best Cycles no queued
        // node can.
        if (t->bound <= maxValue) break;
        const uint32_t x = t->level + 1;
        // The search ends at the first popped node that has decided every searched position.
        if (x >= s.u) break;

        // When x cannot be taken, the node is carried past x with a recomputed bound only if it
        // was the last one queued; otherwise it is dropped.
        if (!s.preds_ok(x, t->chosen, nullptr)) {
            if (queue.empty()) {
                t->outputsExceeded = false;
                t->level = x;
                t->bound = s.calc_bound(*t);
                if (t->bound > maxValue) queue.push(t);
            }
            continue;
        }

        auto c = std::make_shared<node_t>();
        c->level = x;
        c->weight = t->weight;
        const auto& w = s.mod(x).weightV;
        for (uint32_t j = 0; j < NUM_WGHT_DIM; ++j)
            c->weight[j] = saturating_add(c->weight[j], checked::at_index(w, j));
        c->chosen = t->chosen;
        c->chosen.set(x);
        c->maxWeight = t->maxWeight;
        // Each child starts from a patch-point maximum of 4094 before its refunds and output
        // counting adjust it.
        c->maxWeight[WGHT_PATCH_POINTS] = 4094;
        c->outputsExceeded = false;
        s.refund_pass_through(*c, x);
        const bool fit = fits(c->weight, c->maxWeight);
        // Outputs are counted only for a child that fits, so outputsExceeded stays false
        // otherwise.
        if (fit) s.count_algo_outputs(*c);
        c->bound = s.calc_bound(*c);
        // A child becomes the best only if it fits, beats the best Cycles so far and stays within
        // its algorithm outputs.
        if (fit && c->weight[WGHT_CYCLES] > maxValue && !c->outputsExceeded) {
            maxValue = c->weight[WGHT_CYCLES];
            best = c->chosen;
        }
        if (c->bound > maxValue) queue.push(c);
    }

    // On the DSP with id 5 the last searched candidate is always in the selection.
    if (d.dspId == 5 && s.u > 0) best.set(s.u - 1);
    d.bestCycles = maxValue;
    d.selection = best;
}

}  // namespace lumeko::devices::tavrinocompiler
