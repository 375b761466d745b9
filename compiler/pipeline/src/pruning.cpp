// Pruning: modules that lack a connection on a side they need lose their edges
// and are marked, pass after pass, until nothing changes.
#include "compile_steps.h"

namespace lumeko::devices::tavrinocompiler {

// Collects the sources first and removes the edges afterwards, so the removals do not disturb the
// walk over the in-edges. The return value is the number of sources collected.
uint32_t prune_in_edges(module_graph_t& graph, uint32_t vertex) {
    std::vector<uint32_t> sources;
    for (auto [e, end] = boost::in_edges(vertex, graph); e != end; ++e)
        sources.push_back(static_cast<uint32_t>(boost::source(*e, graph)));
    for (const uint32_t s : sources) boost::remove_edge(s, vertex, graph);
    return static_cast<uint32_t>(sources.size());
}

// Always removes the first remaining out-edge and asks for the out-edges again on each round, so
// no iterator outlives a removal. It stops when the out-degree reaches zero and returns the number
// of edges removed.
uint32_t prune_out_edges(module_graph_t& graph, uint32_t vertex) {
    uint32_t count = 0;
    while (boost::out_degree(vertex, graph) > 0) {
        boost::remove_edge(*boost::out_edges(vertex, graph).first, graph);
        ++count;
    }
    return count;
}

// Only sets the flag and leaves the module's edges alone. It returns 1 so that callers can add the
// result straight into their change count.
uint32_t prune_vertex(std::vector<std::shared_ptr<Module>>& modulePV, uint32_t vertex) {
    modulePV[vertex]->pruned = true;
    return 1;
}

// One sweep over the vertices that exist both in the graph and in modulePV. A module whose mask is
// inputs-only is marked when nothing feeds it, and an outputs-only module is marked when nothing
// reads it. A module with both first loses the edges on its connected side, which counts as one
// change, and is marked on a later visit once both degrees are zero. Any other mask value is left
// alone. Removals can cascade within the same sweep: vertex 0 losing its out-edges can leave
// vertex 1 with in-degree 0 by the time vertex 1 is checked.
uint32_t prune_pass(module_graph_t& graph, std::vector<std::shared_ptr<Module>>& modulePV) {
    uint32_t changes = 0;
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(boost::num_vertices(graph), modulePV.size()));
    for (uint32_t j = 0; j < n; ++j) {
        const Module& m = *modulePV[j];
        const auto in = boost::in_degree(j, graph);
        const auto out = boost::out_degree(j, graph);
        switch (m.ioMask) {
            case IO_HAS_INPUTS:
                if (in == 0 && !m.pruned) changes += prune_vertex(modulePV, j);
                break;
            case IO_HAS_OUTPUTS:
                if (out == 0 && !m.pruned) changes += prune_vertex(modulePV, j);
                break;
            case IO_HAS_INPUTS | IO_HAS_OUTPUTS:
                if (in == 0 && out > 0) {
                    prune_out_edges(graph, j);
                    ++changes;
                } else if (in == 0 && out == 0 && !m.pruned) {
                    changes += prune_vertex(modulePV, j);
                } else if (in > 0 && out == 0) {
                    prune_in_edges(graph, j);
                    ++changes;
                }
                break;
            default:
                break;
        }
    }
    return changes;
}

// This ends because each change removes at least one edge or flags a module that was not yet
// pruned, and both are finite.
void prune_all_unconnected_modules(module_graph_t& graph, std::vector<std::shared_ptr<Module>>& modulePV) {
    while (prune_pass(graph, modulePV) != 0) {
    }
}

}  // namespace lumeko::devices::tavrinocompiler
