// Longest distances between all pairs of modules as a matrix, the auxiliary
// edges that hang one-sided modules and isolated trees onto Input and Output, and
// the distance groups by longest distance from Input. The matrix grows with the
// square of the module count, so a compile runs the same steps through
// distance_search (distance_search.cpp); this form stays as their reference.
#include <algorithm>

#include "compile_steps.h"
#include "lumeko/checked.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

// Topological order of an acyclic graph (Kahn); the distance steps only run on
// graphs that passed the sort, anything else is refused.
std::vector<uint32_t> topological_order(const module_graph_t& graph) {
    // Kahn's method: vertices with no incoming edges seed the order, and each other vertex is
    // appended once the last edge into it has been counted off.
    const auto n = static_cast<uint32_t>(boost::num_vertices(graph));
    std::vector<uint32_t> indegree(n), order;
    order.reserve(n);
    for (uint32_t v = 0; v < n; ++v) {
        indegree[v] = static_cast<uint32_t>(boost::in_degree(v, graph));
        if (indegree[v] == 0) order.push_back(v);
    }
    // order doubles as the work queue: it grows while this loop walks it, so k reaches every
    // vertex whose in-degree ever drops to zero.
    for (std::size_t k = 0; k < order.size(); ++k) {
        for (auto [e, end] = boost::out_edges(order[k], graph); e != end; ++e) {
            const auto w = static_cast<uint32_t>(boost::target(*e, graph));
            if (--indegree[w] == 0) order.push_back(w);
        }
    }
    // Vertices on a cycle never reach in-degree zero, so a short order means a loop and the
    // compile stops; the message names calc_longest_distances, the caller shown here.
    if (order.size() != n)
        fatal("{0}() Graph has loops!", "lumeko::devices::tavrinocompiler::calc_longest_distances");
    return order;
}

// Linear scan over every vertex name, true on the first match.
bool is_vertex_name(const module_graph_t& graph, const std::string& name) {
    for (auto [v, end] = boost::vertices(graph); v != end; ++v) {
        if (graph[*v].name == name) return true;
    }
    return false;
}

}  // namespace

// Longest paths from every source in topological order: the same values as
// all-pairs shortest paths over the (non-positive) weights, negated, in
// O(V * (V + E)) without a dense relaxation over all pairs.
uint32_t calc_longest_distances(const module_graph_t& graph, dist_matrix_t& dist_matrix) {
    // Fills row s with the longest distance from s to every vertex, NO_DISTANCE where s reaches
    // nothing, and returns the largest finite entry over all rows.
    const auto n = static_cast<uint32_t>(boost::num_vertices(graph));
    const std::vector<uint32_t> order = topological_order(graph);
    std::vector<uint32_t> position(n);
    // position inverts order: position[v] is v's index in the topological order.
    for (uint32_t k = 0; k < n; ++k) position[order[k]] = k;

    dist_matrix.resize(n);
    int64_t longest = 0;
    std::vector<int64_t> dist(n);
    constexpr int64_t none = -1;
    // One pass per source: -1 marks vertices not yet reached and lies below every real distance,
    // so the first edge into a vertex always wins the comparison.
    for (uint32_t s = 0; s < n; ++s) {
        std::fill(dist.begin(), dist.end(), none);
        dist[s] = 0;
        // Nothing earlier in the order than s can be reached from s, so the walk starts at s's own
        // position.
        for (uint32_t k = position[s]; k < n; ++k) {
            const uint32_t u = order[k];
            if (dist[u] == none) continue;
            for (auto [e, end] = boost::out_edges(u, graph); e != end; ++e) {
                const auto w = static_cast<uint32_t>(boost::target(*e, graph));
                // Weights are stored non-positive, so subtracting lengthens the path: an edge of
                // weight -3 from a vertex at distance 2 gives 5, and the larger of competing
                // values is kept.
                const int64_t d = dist[u] - graph[*e].weight;
                if (d > dist[w]) dist[w] = d;
            }
        }
        auto& row = dist_matrix[s];
        // Every row is rebuilt in full, so a reused matrix keeps no stale entries; unreached
        // vertices stay NO_DISTANCE and s itself gets 0.
        row.assign(n, NO_DISTANCE);
        for (uint32_t v = 0; v < n; ++v) {
            if (dist[v] == none) continue;
            // Clamping below NO_DISTANCE keeps a very long path from being read as unreachable
            // after the narrowing to int32_t.
            const int64_t d = std::min<int64_t>(dist[v], NO_DISTANCE - 1);
            row[v] = static_cast<int32_t>(d);
            longest = std::max(longest, d);
        }
    }
    // 0 when the graph has no edges.
    return static_cast<uint32_t>(longest);
}

// Only checks that both names are vertices, stopping the compile on the first one missing; the
// matrix is not read.
void print_distances_from_srcVertex(std::string source, std::string target, const module_graph_t& graph,
                                    const dist_matrix_t&) {
    for (const std::string* name : {&source, &target}) {
        if (!is_vertex_name(graph, *name))
            fatal("{0}() Source vertex {1} not found, exiting!!!",
                  "lumeko::devices::tavrinocompiler::print_distances_from_srcVertex", *name);
    }
}

// For a vertex Input does not reach, finds the longest edge Input->vertex that lengthens no
// distance from Input: for each j reached by both, Input's distance to j minus vertex's distance
// to j, keeping the minimum. Example: Input reaches j at 5 and vertex reaches j at 3, so the edge
// may be 2 long. NO_DISTANCE when no such j exists.
int32_t get_input_connected_target_vertex_len(const std::vector<std::shared_ptr<Module>>&, const module_graph_t&,
                                              const dist_matrix_t& dm, uint32_t vertex, uint32_t inputVertex) {
    int64_t least = NO_DISTANCE;
    for (uint32_t j = 0; j < dm.size(); ++j) {
        if (j == inputVertex || j == vertex) continue;
        if (dm[inputVertex][j] == NO_DISTANCE || dm[vertex][j] == NO_DISTANCE) continue;
        least = std::min<int64_t>(least, int64_t{dm[inputVertex][j]} - dm[vertex][j]);
    }
    return static_cast<int32_t>(least);
}

// Mirror of the Input case over common predecessors j: the longest edge vertex->Output that makes
// no path into Output longer, NO_DISTANCE when no j reaches both.
int32_t get_output_connected_target_vertex_len(const std::vector<std::shared_ptr<Module>>&, const module_graph_t&,
                                               const dist_matrix_t& dm, uint32_t vertex, uint32_t outputVertex) {
    int64_t least = NO_DISTANCE;
    for (uint32_t j = 0; j < dm.size(); ++j) {
        if (j == outputVertex || j == vertex) continue;
        if (dm[j][outputVertex] == NO_DISTANCE || dm[j][vertex] == NO_DISTANCE) continue;
        least = std::min<int64_t>(least, int64_t{dm[j][outputVertex]} - dm[j][vertex]);
    }
    return static_cast<int32_t>(least);
}

// Largest distance from vertex to any other vertex, -1 when it reaches none.
int32_t get_max_fwd_dist_to_module(const module_graph_t&, const dist_matrix_t& dm, uint32_t vertex) {
    int32_t best = -1;
    for (uint32_t j = 0; j < dm.size(); ++j) {
        if (j != vertex && dm[vertex][j] != NO_DISTANCE) best = std::max(best, dm[vertex][j]);
    }
    return best;
}

// Largest distance into vertex from any other vertex, -1 when none reaches it.
int32_t get_max_bwd_dist_to_module(const module_graph_t&, const dist_matrix_t& dm, uint32_t vertex) {
    int32_t best = -1;
    for (uint32_t j = 0; j < dm.size(); ++j) {
        if (j != vertex && dm[j][vertex] != NO_DISTANCE) best = std::max(best, dm[j][vertex]);
    }
    return best;
}

// Works from the matrix as passed in, so edges added here do not change dm; only modules whose
// mask is exactly outputs-only or inputs-only are considered.
void add_auxiliary_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph,
                         const dist_matrix_t& dm) {
    const uint32_t in = get_vertexID_from_name("Input", graph);
    const uint32_t out = get_vertexID_from_name("Output", graph);
    for (uint32_t i = 0; i < modulePV.size() && i < dm.size(); ++i) {
        const uint32_t mask = modulePV[i]->ioMask;
        if (mask == IO_HAS_OUTPUTS && dm[in][i] == NO_DISTANCE) {
            const int32_t slack = get_input_connected_target_vertex_len(modulePV, graph, dm, i, in);
            // A negative slack becomes a zero-length edge, and the length is negated to match the
            // non-positive weight convention.
            if (slack != NO_DISTANCE) add_edge_from_map(graph, in, i, -std::max(slack, 0));
        }
        if (mask == IO_HAS_INPUTS && dm[i][out] == NO_DISTANCE) {
            const int32_t slack = get_output_connected_target_vertex_len(modulePV, graph, dm, i, out);
            if (slack != NO_DISTANCE) add_edge_from_map(graph, i, out, -std::max(slack, 0));
        }
    }
}

// Outputs-only modules that do not reach Output, and inputs-only modules not reached from Input,
// get an edge of length 1 from Input or to Output, but only when they are linked to at least one
// other module.
void add_isolated_tree_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph,
                             const dist_matrix_t& dm) {
    const uint32_t in = get_vertexID_from_name("Input", graph);
    const uint32_t out = get_vertexID_from_name("Output", graph);
    for (uint32_t i = 0; i < modulePV.size() && i < dm.size(); ++i) {
        const uint32_t mask = modulePV[i]->ioMask;
        if (mask == IO_HAS_OUTPUTS && dm[i][out] == NO_DISTANCE && get_max_fwd_dist_to_module(graph, dm, i) != -1)
            add_edge_from_map(graph, in, i, -1);
        if (mask == IO_HAS_INPUTS && dm[in][i] == NO_DISTANCE && get_max_bwd_dist_to_module(graph, dm, i) != -1)
            add_edge_from_map(graph, i, out, -1);
    }
}

// Buckets every vertex by its distance from fromVertex, fromVertex itself in group 0; dist_grps
// must already be sized, and distances above bound, negative or past the last group are dropped.
// Groups list vertices in ascending index.
void build_fwd_dist_grps(const module_graph_t&, uint32_t fromVertex, dist_grps_t& dist_grps,
                         const dist_matrix_t& dm, uint32_t bound) {
    const auto& row = lumeko::checked::at_index(dm, fromVertex);
    for (uint32_t i = 0; i < row.size(); ++i) {
        if (row[i] <= static_cast<int32_t>(bound) && row[i] >= 0 && static_cast<std::size_t>(row[i]) < dist_grps.size())
            dist_grps[row[i]].push_back(i);
    }
}

void build_bwd_dist_grps(const module_graph_t&, uint32_t toVertex, dist_grps_t& dist_grps, const dist_matrix_t& dm,
                         uint32_t bound) {
    // Counting down from the last row lists each group's vertices in descending index; d is the
    // distance from vertex i to toVertex.
    for (uint32_t i = static_cast<uint32_t>(dm.size()); i-- > 0;) {
        const int32_t d = lumeko::checked::at_index(dm[i], toVertex);
        if (d <= static_cast<int32_t>(bound) && d >= 0 && static_cast<std::size_t>(d) < dist_grps.size())
            dist_grps[d].push_back(i);
    }
}

void print_dist_grps(const std::string&, const module_graph_t&, dist_grps_t, uint32_t) {}

// Clears targets first, so it holds only this vertex's direct successors, in out-edge order.
void get_target_vertex_ids(const module_graph_t& graph, uint32_t vertex, std::vector<uint32_t>& targets) {
    targets.clear();
    for (auto [e, end] = boost::out_edges(vertex, graph); e != end; ++e)
        targets.push_back(static_cast<uint32_t>(boost::target(*e, graph)));
}

}  // namespace lumeko::devices::tavrinocompiler
