// Longest distances the way the driver reads them: one row or column at a time,
// from or to the vertices the auxiliary-edge passes and the distance groups ask
// about, and the greatest distance of the whole graph. Memory stays in
// proportion to the graph; the values are those of the all-pairs matrix.
#include <algorithm>
#include <tuple>

#include "compile_steps.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr int64_t NONE64 = -1;

int32_t clamp_distance(int64_t d) { return static_cast<int32_t>(std::min<int64_t>(d, NO_DISTANCE - 1)); }

struct new_edge_t {
    uint32_t u, v;
    int32_t weight;
};

// The passes decide on the distances as they were before the pass, so their
// edges are added only when every vertex has been looked at.
void add_edges(module_graph_t& graph, const std::vector<new_edge_t>& edges) {
    for (const auto& e : edges) add_edge_from_map(graph, e.u, e.v, e.weight);
}

bool has_out_edge_to_other(const module_graph_t& graph, uint32_t v) {
    for (auto [e, end] = boost::out_edges(v, graph); e != end; ++e)
        if (boost::target(*e, graph) != v) return true;
    return false;
}

bool has_in_edge_from_other(const module_graph_t& graph, uint32_t v) {
    for (auto [e, end] = boost::in_edges(v, graph); e != end; ++e)
        if (boost::source(*e, graph) != v) return true;
    return false;
}

}  // namespace

distance_search::distance_search(const module_graph_t& graph)
    : graph_(graph), n_(static_cast<uint32_t>(boost::num_vertices(graph))), position_(n_), mark_(n_, 0),
      dist_(n_, NONE64) {
    // Kahn's order; the distance steps only run on graphs that passed the sort.
    std::vector<uint32_t> indegree(n_);
    order_.reserve(n_);
    for (uint32_t v = 0; v < n_; ++v) {
        indegree[v] = static_cast<uint32_t>(boost::in_degree(v, graph_));
        if (indegree[v] == 0) order_.push_back(v);
    }
    for (std::size_t k = 0; k < order_.size(); ++k) {
        for (auto [e, end] = boost::out_edges(order_[k], graph_); e != end; ++e) {
            const auto w = static_cast<uint32_t>(boost::target(*e, graph_));
            if (--indegree[w] == 0) order_.push_back(w);
        }
    }
    if (order_.size() != n_)
        fatal("{0}() Graph has loops!", "lumeko::devices::tavrinocompiler::calc_longest_distances");
    for (uint32_t k = 0; k < n_; ++k) position_[order_[k]] = k;
}

// Everything reachable from the vertex (forward) or reaching it (backward),
// in the order in which longest paths can be relaxed.
void distance_search::collect(uint32_t vertex, bool forward) {
    reached_.clear();
    std::vector<uint32_t> stack{vertex};
    mark_[vertex] = 1;
    while (!stack.empty()) {
        const uint32_t u = stack.back();
        stack.pop_back();
        reached_.push_back(u);
        auto visit = [&](uint32_t w) {
            if (!mark_[w]) {
                mark_[w] = 1;
                stack.push_back(w);
            }
        };
        if (forward) {
            for (auto [e, end] = boost::out_edges(u, graph_); e != end; ++e)
                visit(static_cast<uint32_t>(boost::target(*e, graph_)));
        } else {
            for (auto [e, end] = boost::in_edges(u, graph_); e != end; ++e)
                visit(static_cast<uint32_t>(boost::source(*e, graph_)));
        }
    }
    for (uint32_t v : reached_) mark_[v] = 0;
    std::sort(reached_.begin(), reached_.end(), [&](uint32_t a, uint32_t b) {
        return forward ? position_[a] < position_[b] : position_[a] > position_[b];
    });
}

const std::vector<distance_search::entry_t>& distance_search::reach_from(uint32_t vertex) {
    collect(vertex, true);
    dist_[vertex] = 0;
    for (uint32_t u : reached_) {
        if (dist_[u] == NONE64) continue;
        for (auto [e, end] = boost::out_edges(u, graph_); e != end; ++e) {
            const auto w = static_cast<uint32_t>(boost::target(*e, graph_));
            const int64_t d = dist_[u] - graph_[*e].weight;
            if (d > dist_[w]) dist_[w] = d;
        }
    }
    return take_result();
}

const std::vector<distance_search::entry_t>& distance_search::reach_to(uint32_t vertex) {
    collect(vertex, false);
    dist_[vertex] = 0;
    for (uint32_t u : reached_) {
        if (dist_[u] == NONE64) continue;
        for (auto [e, end] = boost::in_edges(u, graph_); e != end; ++e) {
            const auto p = static_cast<uint32_t>(boost::source(*e, graph_));
            const int64_t d = dist_[u] - graph_[*e].weight;
            if (d > dist_[p]) dist_[p] = d;
        }
    }
    return take_result();
}

const std::vector<distance_search::entry_t>& distance_search::take_result() {
    result_.clear();
    for (uint32_t v : reached_) {
        if (dist_[v] != NONE64) result_.push_back({v, clamp_distance(dist_[v])});
        dist_[v] = NONE64;
    }
    return result_;
}

std::vector<int32_t> distance_search::row_from(uint32_t vertex) {
    std::vector<int32_t> row(n_, NO_DISTANCE);
    for (const auto& [v, d] : reach_from(vertex)) row[v] = d;
    return row;
}

std::vector<int32_t> distance_search::column_to(uint32_t vertex) {
    std::vector<int32_t> column(n_, NO_DISTANCE);
    for (const auto& [v, d] : reach_to(vertex)) column[v] = d;
    return column;
}

uint32_t distance_search::longest() const {
    // Longest path ending at each vertex from any start; a start is at 0.
    std::vector<int64_t> ending(n_, 0);
    int64_t longest = 0;
    for (uint32_t u : order_) {
        longest = std::max<int64_t>(longest, clamp_distance(ending[u]));
        for (auto [e, end] = boost::out_edges(u, graph_); e != end; ++e) {
            const auto w = static_cast<uint32_t>(boost::target(*e, graph_));
            ending[w] = std::max(ending[w], ending[u] - graph_[*e].weight);
        }
    }
    return static_cast<uint32_t>(longest);
}

void add_auxiliary_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph) {
    const uint32_t in = get_vertexID_from_name("Input", graph);
    const uint32_t out = get_vertexID_from_name("Output", graph);
    distance_search search(graph);
    const std::vector<int32_t> fromInput = search.row_from(in);
    const std::vector<int32_t> toOutput = search.column_to(out);
    std::vector<new_edge_t> edges;
    const auto n = std::min<std::size_t>(modulePV.size(), fromInput.size());
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t mask = modulePV[i]->ioMask;
        if (mask == IO_HAS_OUTPUTS && fromInput[i] == NO_DISTANCE) {
            // least d(Input, j) - d(i, j) over the vertices j both reach
            int64_t least = NO_DISTANCE;
            for (const auto& [j, d] : search.reach_from(i)) {
                if (j == in || j == i || fromInput[j] == NO_DISTANCE) continue;
                least = std::min<int64_t>(least, int64_t{fromInput[j]} - d);
            }
            const auto slack = static_cast<int32_t>(least);
            if (slack != NO_DISTANCE) edges.push_back({in, i, -std::max(slack, 0)});
        }
        if (mask == IO_HAS_INPUTS && toOutput[i] == NO_DISTANCE) {
            // least d(j, Output) - d(j, i) over the vertices j that reach both
            int64_t least = NO_DISTANCE;
            for (const auto& [j, d] : search.reach_to(i)) {
                if (j == out || j == i || toOutput[j] == NO_DISTANCE) continue;
                least = std::min<int64_t>(least, int64_t{toOutput[j]} - d);
            }
            const auto slack = static_cast<int32_t>(least);
            if (slack != NO_DISTANCE) edges.push_back({i, out, -std::max(slack, 0)});
        }
    }
    add_edges(graph, edges);
}

void add_isolated_tree_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph) {
    const uint32_t in = get_vertexID_from_name("Input", graph);
    const uint32_t out = get_vertexID_from_name("Output", graph);
    distance_search search(graph);
    const std::vector<int32_t> fromInput = search.row_from(in);
    const std::vector<int32_t> toOutput = search.column_to(out);
    std::vector<new_edge_t> edges;
    const auto n = std::min<std::size_t>(modulePV.size(), fromInput.size());
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t mask = modulePV[i]->ioMask;
        // With weights of 0 or below every vertex the module reaches (or that
        // reaches it) has a distance, so an edge to another vertex is enough.
        if (mask == IO_HAS_OUTPUTS && toOutput[i] == NO_DISTANCE && has_out_edge_to_other(graph, i))
            edges.push_back({in, i, -1});
        if (mask == IO_HAS_INPUTS && fromInput[i] == NO_DISTANCE && has_in_edge_from_other(graph, i))
            edges.push_back({i, out, -1});
    }
    add_edges(graph, edges);
}

uint32_t longest_distance(const module_graph_t& graph) { return distance_search(graph).longest(); }

void build_fwd_dist_grps(const module_graph_t& graph, uint32_t fromVertex, dist_grps_t& dist_grps, uint32_t bound) {
    if (fromVertex >= boost::num_vertices(graph))
        throw std::out_of_range("invalid vector subscript");
    const std::vector<int32_t> row = distance_search(graph).row_from(fromVertex);
    for (uint32_t i = 0; i < row.size(); ++i) {
        if (row[i] <= static_cast<int32_t>(bound) && row[i] >= 0 && static_cast<std::size_t>(row[i]) < dist_grps.size())
            dist_grps[row[i]].push_back(i);
    }
}

}  // namespace lumeko::devices::tavrinocompiler
