// The distance steps as the driver runs them (rows and columns on demand)
// against their all-pairs matrix form, on random graphs: the same auxiliary
// edges in the same order, the same longest distance and the same groups.
#include <algorithm>
#include <array>
#include <random>
#include <tuple>

#include "pipeline_test_util.h"

namespace pipeline_test {
namespace {

using edge_list_t = std::vector<std::tuple<uint32_t, uint32_t, int32_t>>;

edge_list_t edge_list(const tc::module_graph_t& graph) {
    edge_list_t list;
    for (auto [e, end] = boost::edges(graph); e != end; ++e)
        list.emplace_back(static_cast<uint32_t>(boost::source(*e, graph)),
                          static_cast<uint32_t>(boost::target(*e, graph)), graph[*e].weight);
    return list;
}

struct outcome_t {
    edge_list_t edges;
    std::vector<bool> pruned;
    uint32_t longest = 0;
    tc::dist_grps_t groups;
};

outcome_t outcome(const world_t& w, uint32_t longest, tc::dist_grps_t groups) {
    outcome_t o{edge_list(w.graph), {}, longest, std::move(groups)};
    for (const auto& m : w.modulePV) o.pruned.push_back(m->pruned != 0);
    return o;
}

// The matrix form, step by step as the driver used to run it.
outcome_t by_matrix(world_t w) {
    tc::prune_all_unconnected_modules(w.graph, w.modulePV);
    const auto n = boost::num_vertices(w.graph);
    tc::dist_matrix_t dm(n, std::vector<int32_t>(n, 0));
    tc::calc_longest_distances(w.graph, dm);
    tc::print_distances_from_srcVertex("Input", "Output", w.graph, dm);
    tc::add_auxiliary_edges(w.modulePV, w.graph, dm);
    std::vector<std::size_t> order;
    EXPECT_EQ(tc::do_top_sort(w.graph, order), 0);
    tc::calc_longest_distances(w.graph, dm);
    tc::add_isolated_tree_edges(w.modulePV, w.graph, dm);
    const uint32_t longest = tc::calc_longest_distances(w.graph, dm);
    tc::dist_grps_t groups(longest + 1);
    tc::build_fwd_dist_grps(w.graph, tc::get_vertexID_from_name("Input", w.graph), groups, dm, longest);
    return outcome(w, longest, groups);
}

// The form the driver runs now.
outcome_t on_demand(world_t w) {
    tc::prune_all_unconnected_modules(w.graph, w.modulePV);
    tc::print_distances_from_srcVertex("Input", "Output", w.graph, tc::dist_matrix_t{});
    tc::add_auxiliary_edges(w.modulePV, w.graph);
    std::vector<std::size_t> order;
    EXPECT_EQ(tc::do_top_sort(w.graph, order), 0);
    tc::add_isolated_tree_edges(w.modulePV, w.graph);
    const uint32_t longest = tc::longest_distance(w.graph);
    tc::dist_grps_t groups(longest + 1);
    tc::build_fwd_dist_grps(w.graph, tc::get_vertexID_from_name("Input", w.graph), groups, longest);
    return outcome(w, longest, groups);
}

// Plain modules of every one-sided and two-sided kind in a random order, with
// Input and Output somewhere among them, joined by random forward edges
// (parallel ones included) of the weights the pipeline gives: -1 and, from the
// first auxiliary pass, 0 or another negative value.
world_t random_world(std::mt19937& rng, uint32_t n) {
    world_t w;
    std::uniform_int_distribution<uint32_t> pick(0, 99);
    const uint32_t inAt = rng() % n;
    uint32_t outAt = rng() % n;
    if (outAt == inAt) outAt = (inAt + 1) % n;
    for (uint32_t i = 0; i < n; ++i) {
        if (i == inAt) w.input();
        else if (i == outAt) w.output();
        else w.add("m" + std::to_string(i), std::array<uint32_t, 5>{1, 2, 3, 3, 4}[rng() % 5]);
    }
    // A random topological order with Input first and Output last (nothing
    // feeds the Input module, the Output module feeds nothing); edges only go
    // forward in it.
    std::vector<uint32_t> rank(n);
    for (uint32_t i = 0; i < n; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    std::swap(rank[inAt], *std::find(rank.begin(), rank.end(), 0u));
    std::swap(rank[outAt], *std::find(rank.begin(), rank.end(), n - 1));
    const uint32_t edges = rng() % (2 * n + 1);
    if (pick(rng) < 70) w.edge(inAt, outAt);
    for (uint32_t k = 0; k < edges; ++k) {
        uint32_t a = rng() % n, b = rng() % n;
        if (a == b) continue;
        if (rank[a] > rank[b]) std::swap(a, b);
        const uint32_t p = pick(rng);
        w.edge(a, b, p < 80 ? -1 : p < 90 ? 0 : -static_cast<int32_t>(2 + rng() % 3));
    }
    return w;
}

class DistanceSearchTest : public PipelineTest {};

TEST_F(DistanceSearchTest, SameEdgesLongestAndGroupsAsTheMatrixOnRandomGraphs) {
    std::mt19937 rng(20261213);
    int withAuxEdges = 0, withSlackEdges = 0, withPruning = 0;
    for (int round = 0; round < 1500; ++round) {
        const uint32_t n = 2 + rng() % (round < 1000 ? 12 : 60);
        const world_t w = random_world(rng, n);
        const outcome_t expected = by_matrix(w);
        const edge_list_t before = edge_list(w.graph);
        const std::size_t kept = std::count(expected.pruned.begin(), expected.pruned.end(), false);
        withPruning += kept < expected.pruned.size();
        const auto added = [&](const auto& e) { return std::find(before.begin(), before.end(), e) == before.end(); };
        withAuxEdges += std::any_of(expected.edges.begin(), expected.edges.end(), added);
        withSlackEdges += std::any_of(expected.edges.begin(), expected.edges.end(),
                                      [&](const auto& e) { return std::get<2>(e) != -1 && added(e); });
        const outcome_t got = on_demand(w);
        ASSERT_EQ(got.edges, expected.edges) << "round " << round;
        ASSERT_EQ(got.pruned, expected.pruned) << "round " << round;
        ASSERT_EQ(got.longest, expected.longest) << "round " << round;
        ASSERT_EQ(got.groups, expected.groups) << "round " << round;
    }
    // The rounds cover what they are meant to.
    EXPECT_GT(withAuxEdges, 400);
    EXPECT_GT(withSlackEdges, 200);
    EXPECT_GT(withPruning, 600);
}

TEST_F(DistanceSearchTest, RowsAndColumnsAreThoseOfTheMatrix) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        world_t w = random_world(rng, 2 + rng() % 40);
        const auto n = static_cast<uint32_t>(boost::num_vertices(w.graph));
        tc::dist_matrix_t dm;
        const uint32_t longest = tc::calc_longest_distances(w.graph, dm);
        tc::distance_search search(w.graph);
        ASSERT_EQ(search.longest(), longest) << "round " << round;
        for (uint32_t v = 0; v < n; ++v) {
            ASSERT_EQ(search.row_from(v), dm[v]) << "round " << round << " row " << v;
            std::vector<int32_t> column(n);
            for (uint32_t u = 0; u < n; ++u) column[u] = dm[u][v];
            ASSERT_EQ(search.column_to(v), column) << "round " << round << " column " << v;
        }
    }
}

TEST_F(DistanceSearchTest, TheDocumentedCasesGiveTheDocumentedGroups) {
    // Generator S feeding B in Input -> A -> B -> Output: slack 1.
    world_t w;
    const auto in = w.input(), out = w.output();
    const auto a = w.add("A", 3), b = w.add("B", 3), s = w.add("S", 2);
    const auto g = w.add("gen", 2), m = w.add("meter", 1);
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, b);
    w.edge(b, out);
    w.edge(s, b);
    w.edge(g, m);  // an isolated tree
    const outcome_t got = on_demand(w);
    EXPECT_EQ(got.groups, (tc::dist_grps_t{{in}, {a, s, g}, {b, m}, {out}}));
    EXPECT_EQ(got.edges, (edge_list_t{{in, out, -1}, {in, a, -1}, {a, b, -1}, {b, out, -1}, {s, b, -1}, {g, m, -1},
                                      {in, s, -1}, {in, g, -1}, {m, out, -1}}));
}

TEST_F(DistanceSearchTest, LoopsAreRefused) {
    world_t w;
    const auto a = w.add("A", 3), b = w.add("B", 3);
    w.edge(a, b);
    w.edge(b, a);
    EXPECT_THROW(tc::distance_search{w.graph}, std::runtime_error);
    EXPECT_TRUE(lg::testing::captured("lumeko::devices::tavrinocompiler::calc_longest_distances() Graph has loops!"));
}

}  // namespace
}  // namespace pipeline_test
