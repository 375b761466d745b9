// Loop detection with a report of the modules involved, and the topological
// sort that rejects any remaining cycle.
#include <iterator>

#include <boost/graph/topological_sort.hpp>

#include "compile_steps.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Marks for the depth-first search: white is not yet reached, grey is on the current search path,
// black is finished. Only a grey target marks an edge as closing a cycle.
enum class mark_t : uint8_t { white, grey, black };

// Marks every vertex reachable from start, over out-edges (forward) or in-edges.
std::vector<bool> reach(const module_graph_t& graph, uint32_t start, bool forward) {
    // The start vertex is marked before the loop, so it is always in the result, even when it has
    // no edges in the chosen direction.
    std::vector<bool> seen(boost::num_vertices(graph), false);
    std::vector<uint32_t> stack{start};
    seen[start] = true;
    while (!stack.empty()) {
        const uint32_t u = stack.back();
        stack.pop_back();
        auto visit = [&](uint32_t w) {
            if (!seen[w]) {
                seen[w] = true;
                stack.push_back(w);
            }
        };
        if (forward) {
            for (auto [e, end] = boost::out_edges(u, graph); e != end; ++e)
                visit(static_cast<uint32_t>(boost::target(*e, graph)));
        } else {
            for (auto [e, end] = boost::in_edges(u, graph); e != end; ++e)
                visit(static_cast<uint32_t>(boost::source(*e, graph)));
        }
    }
    return seen;
}

}  // namespace

// The loop of a back edge u to w is every vertex reachable forward from w that also reaches u.
// Example: with edges 0→1, 1→2, 2→1 and back edge (2,1), the forward set from 1 is {1,2} and the
// backward set from 2 is {0,1,2}, giving members {1,2}.
void collect_loop_members(const back_edge_t& backEdge, const module_graph_t& graph, std::set<uint32_t>& members) {
    const std::vector<bool> fromTarget = reach(graph, backEdge.second, true);
    const std::vector<bool> toSource = reach(graph, backEdge.first, false);
    for (uint32_t v = 0; v < fromTarget.size(); ++v) {
        if (fromTarget[v] && toSource[v]) members.insert(v);
    }
}

// Only vertices reachable from root are searched, so a cycle that root cannot reach yields no back
// edge here.
void collect_back_edges(uint32_t root, const module_graph_t& graph, loop_list_t& loops) {
    using out_iter = module_graph_t::out_edge_iterator;
    std::vector<back_edge_t> backEdges;
    std::vector<mark_t> mark(boost::num_vertices(graph), mark_t::white);
    // Depth-first visit from the root, out-edges in their order; explicit stack
    // so deep chains cannot exhaust the call stack.
    std::vector<std::pair<uint32_t, std::pair<out_iter, out_iter>>> stack;
    mark[root] = mark_t::grey;
    stack.push_back({root, boost::out_edges(root, graph)});
    while (!stack.empty()) {
        auto& [u, range] = stack.back();
        if (range.first == range.second) {
            mark[u] = mark_t::black;
            stack.pop_back();
            continue;
        }
        const auto w = static_cast<uint32_t>(boost::target(*range.first, graph));
        // The iterator is advanced before any push_back, because push_back can move the stack and
        // leave the references u and range dangling.
        ++range.first;
        // A black target is a finished vertex reached along another branch, so it closes no cycle
        // and is skipped.
        if (mark[w] == mark_t::grey) {
            backEdges.emplace_back(u, w);
        } else if (mark[w] == mark_t::white) {
            mark[w] = mark_t::grey;
            stack.push_back({w, boost::out_edges(w, graph)});
        }
    }
    // Each back edge appends one member set. Entries already in loops are kept.
    for (const auto& be : backEdges) {
        loops.emplace_back();
        collect_loop_members(be, graph, loops.back());
    }
}

bool detect_loops(const module_graph_t& graph, loop_list_t& loops) {
    // An empty graph reports no loops and leaves loops untouched.
    if (boost::num_vertices(graph) == 0) return false;
    collect_back_edges(0, graph, loops);
    std::string report;
    bool any = false;
    for (const auto& members : loops) {
        // Member sets are ordered by vertex index. Each name is followed by " - ", and each loop
        // ends in "; ". Loop {1,2} named A and B gives "A - B - ; ".
        for (const uint32_t v : members) report += graph[v].name + " - ";
        report += "; ";
        any = any || !members.empty();
    }
    if (!any) return false;
    log_error("{0}() Loops detected: {1}", "detect_loops", report);
    return true;
}

// Boost writes vertices in reverse topological order and throws on a cycle. On that exception the
// function logs it and returns 1; on success it returns 0.
int do_top_sort(const module_graph_t& graph, std::vector<std::size_t>& order) {
    order.clear();
    try {
        boost::topological_sort(graph, std::back_inserter(order));
    } catch (const std::exception& e) {
        log_critical("{0}() FATAL ERROR: {1} !!!", "lumeko::devices::tavrinocompiler::do_top_sort", e.what());
        return 1;
    }
    return 0;
}

}  // namespace lumeko::devices::tavrinocompiler
