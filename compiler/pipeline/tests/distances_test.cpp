// Pruning, longest distances, the two auxiliary-edge passes and the distance
// groups, on small hand-built graphs of plain modules.
#include "pipeline_test_util.h"

namespace pipeline_test {
namespace {

// Kinds passed to world_t::add: the tests use SINK for modules that only take a signal (meters),
// SOURCE for modules that only give one (generators) and BOTH for modules that do both.
constexpr uint32_t SINK = 1, SOURCE = 2, BOTH = 3;
// Matrix entry for a pair with no path, e.g. dm[a][in] in a chain.
constexpr int32_t NONE = tc::NO_DISTANCE;

class DistancesTest : public PipelineTest {
protected:
    // The driver's road from pruning to the groups.
    void analyse(world_t& w) {
        tc::prune_all_unconnected_modules(w.graph, w.modulePV);
        const auto n = boost::num_vertices(w.graph);
        // The matrix is sized n x n here; HelpersOnTheMatrix clears it instead, so
        // calc_longest_distances also fills an empty one.
        dm.assign(n, std::vector<int32_t>(n, 0));
        tc::calc_longest_distances(w.graph, dm);
        tc::print_distances_from_srcVertex("Input", "Output", w.graph, dm);
        tc::add_auxiliary_edges(w.modulePV, w.graph, dm);
        std::vector<std::size_t> order;
        ASSERT_EQ(tc::do_top_sort(w.graph, order), 0);
        tc::calc_longest_distances(w.graph, dm);
        tc::add_isolated_tree_edges(w.modulePV, w.graph, dm);
        longest = tc::calc_longest_distances(w.graph, dm);
        // One group per distance 0..longest; a distance no module has keeps an empty group.
        groups.assign(longest + 1, {});
        tc::build_fwd_dist_grps(w.graph, tc::get_vertexID_from_name("Input", w.graph), groups, dm, longest);
    }

    tc::dist_matrix_t dm;
    uint32_t longest = 0;
    tc::dist_grps_t groups;
};

// Each -1 edge is one step and the longest path wins: Input->A->Output gives 2 over the direct
// edge's 1.
TEST_F(DistancesTest, ChainGivesOneGroupPerStep) {
    world_t w;
    const auto in = w.input(), out = w.output(), a = w.add("A", BOTH);
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, out);
    analyse(w);
    EXPECT_EQ(dm[in][a], 1);
    EXPECT_EQ(dm[in][out], 2);
    EXPECT_EQ(dm[a][in], NONE);
    EXPECT_EQ(dm[a][a], 0);
    EXPECT_EQ(longest, 2u);
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}, {a}, {out}}));
}

// B has no input, so it is pruned; C, fed only by B, then goes too. Pruned modules keep no edges.
TEST_F(DistancesTest, OneSidedModulesWithoutPartnersArePruned) {
    world_t w;
    const auto in = w.input(), out = w.output();
    const auto meter = w.add("meter", SINK);   // nothing feeds it
    const auto gen = w.add("gen", SOURCE);     // feeds nothing
    const auto b = w.add("B", BOTH), c = w.add("C", BOTH);
    w.edge(in, out);
    w.edge(b, c);
    w.edge(c, out);  // B has no incoming connection
    analyse(w);
    for (const auto v : {meter, gen, b, c}) {
        EXPECT_TRUE(w.modulePV[v]->pruned) << v;
        EXPECT_EQ(boost::in_degree(v, w.graph) + boost::out_degree(v, w.graph), 0u) << v;
    }
    EXPECT_FALSE(w.modulePV[in]->pruned);
    EXPECT_FALSE(w.modulePV[out]->pruned);
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}, {out}}));
}

TEST_F(DistancesTest, InputAndOutputAreNeverPruned) {
    world_t w;
    const auto in = w.input(), out = w.output();
    analyse(w);
    EXPECT_FALSE(w.modulePV[in]->pruned);
    EXPECT_FALSE(w.modulePV[out]->pruned);
    // With no edges nothing is pruned, but Output is unreachable, so only Input's group exists.
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}})) << "without the Input-Output edge Output has no distance";
}

// Parallel edges count separately: A->B twice plus C->B gives 3 in-edges; B->C and B->A give 2
// out-edges.
TEST_F(DistancesTest, PruneHelpersCountWhatTheyRemove) {
    world_t w;
    const auto a = w.add("A", BOTH), b = w.add("B", BOTH), c = w.add("C", BOTH);
    w.edge(a, b);
    w.edge(a, b);
    w.edge(c, b);
    w.edge(b, c);
    w.edge(b, a);
    EXPECT_EQ(tc::prune_in_edges(w.graph, b), 3u);
    EXPECT_EQ(boost::in_degree(b, w.graph), 0u);
    EXPECT_EQ(tc::prune_out_edges(w.graph, b), 2u);
    EXPECT_EQ(boost::num_edges(w.graph), 0u);
    EXPECT_EQ(tc::prune_vertex(w.modulePV, c), 1u);
    EXPECT_TRUE(w.modulePV[c]->pruned);
}

// d(Input, B) = 2 and d(S, B) = 1, so slack 1 gives an Input->S edge of weight -1 and S joins A at
// distance 1.
TEST_F(DistancesTest, GeneratorHangsFromInputByItsSlack) {
    world_t w;
    const auto in = w.input(), out = w.output();
    const auto a = w.add("A", BOTH), b = w.add("B", BOTH), s = w.add("S", SOURCE);
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, b);
    w.edge(b, out);
    w.edge(s, b);
    analyse(w);
    EXPECT_TRUE(w.has_edge(in, s, -1));
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}, {a, s}, {b}, {out}}));
}

// d(Input, A) = 1 but S reaches A in 3 steps: slack -2, so Input->S gets weight 0, S shares
// Input's group and A is pushed to distance 3.
TEST_F(DistancesTest, NegativeSlackGivesZeroWeightEdge) {
    world_t w;
    const auto in = w.input(), out = w.output();
    const auto a = w.add("A", BOTH), s = w.add("S", SOURCE), x = w.add("X", BOTH), y = w.add("Y", BOTH);
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, out);
    w.edge(s, x);
    w.edge(x, y);
    w.edge(y, a);
    analyse(w);
    EXPECT_TRUE(w.has_edge(in, s, 0));
    EXPECT_EQ(groups, (tc::dist_grps_t{{in, s}, {x}, {y}, {a}, {out}}));
}

TEST_F(DistancesTest, SinkHangsOnOutputByItsSlack) {
    world_t w;
    const auto in = w.input(), out = w.output();
    const auto a = w.add("A", BOTH), b = w.add("B", BOTH), m = w.add("M", SINK);
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, b);
    w.edge(b, out);
    w.edge(a, m);  // d(A, Output) = 2, d(A, M) = 1: slack 1
    analyse(w);
    // M gets an edge to Output of weight -1 and lands at distance 2 with B.
    EXPECT_TRUE(w.has_edge(m, out, -1));
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}, {a}, {b, m}, {out}}));
}

// Neither end touches Input or Output, so only the isolated-tree pass adds edges: Input->gen and
// meter->Output, 4 edges in all.
TEST_F(DistancesTest, IsolatedTreeHangsOnBothEnds) {
    world_t w;
    const auto in = w.input(), out = w.output();
    const auto g = w.add("gen", SOURCE), m = w.add("meter", SINK);
    w.edge(in, out);
    w.edge(g, m);
    analyse(w);
    EXPECT_TRUE(w.has_edge(in, g, -1));
    EXPECT_TRUE(w.has_edge(m, out, -1));
    EXPECT_EQ(boost::num_edges(w.graph), 4u) << "the first pass adds nothing";
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}, {g}, {m}, {out}}));
}

TEST_F(DistancesTest, EmptyGroupKeepsItsPlace) {
    world_t w;
    const auto in = w.input(), out = w.output(), a = w.add("A", BOTH);
    // A weight of -2 counts as two steps, so A sits at distance 2 and group 1 stays empty.
    w.edge(in, a, -2);
    w.edge(a, out);
    analyse(w);
    EXPECT_EQ(groups, (tc::dist_grps_t{{in}, {}, {a}, {out}}));
}

// There is no Input->Output edge here; lone has no edges, so both max helpers give -1 for it while
// the target-length helper gives NONE.
TEST_F(DistancesTest, HelpersOnTheMatrix) {
    world_t w;
    const auto in = w.input(), out = w.output(), a = w.add("A", BOTH), lone = w.add("lone", BOTH);
    w.edge(in, a);
    w.edge(a, out);
    dm.clear();
    EXPECT_EQ(tc::calc_longest_distances(w.graph, dm), 2u);
    EXPECT_EQ(tc::get_max_fwd_dist_to_module(w.graph, dm, in), 2);
    EXPECT_EQ(tc::get_max_bwd_dist_to_module(w.graph, dm, out), 2);
    EXPECT_EQ(tc::get_max_fwd_dist_to_module(w.graph, dm, lone), -1);
    EXPECT_EQ(tc::get_max_bwd_dist_to_module(w.graph, dm, lone), -1);
    EXPECT_EQ(tc::get_input_connected_target_vertex_len(w.modulePV, w.graph, dm, lone, in), NONE);
    tc::dist_grps_t back(3);
    tc::build_bwd_dist_grps(w.graph, out, back, dm, 2);
    // Backward groups count steps toward Output.
    EXPECT_EQ(back, (tc::dist_grps_t{{out}, {a}, {in}}));
    std::vector<uint32_t> targets = {9};
    // The result holds only A, the one direct successor of Input; the preset 9 is gone.
    tc::get_target_vertex_ids(w.graph, in, targets);
    EXPECT_EQ(targets, (std::vector<uint32_t>{a}));
}

// Without Output the search for it fails: the error is logged and then thrown.
TEST_F(DistancesTest, MissingInputOrOutputIsFatal) {
    world_t w;
    w.input();
    w.add("A", BOTH);
    dm.clear();
    tc::calc_longest_distances(w.graph, dm);
    EXPECT_THROW(tc::print_distances_from_srcVertex("Input", "Output", w.graph, dm), std::runtime_error);
    EXPECT_TRUE(lg::testing::captured(
        "lumeko::devices::tavrinocompiler::print_distances_from_srcVertex() Source vertex Output not found, exiting!!!"));
}

// A chain of 3000 modules gives a longest distance of 3001 steps, with Output alone in the last
// group.
TEST_F(DistancesTest, LongChainHasItsLengthAsLongestDistance) {
    world_t w;
    const auto in = w.input(), out = w.output();
    uint32_t prev = in;
    for (int i = 0; i < 3000; ++i) {
        const auto v = w.add("m" + std::to_string(i), BOTH);
        w.edge(prev, v);
        prev = v;
    }
    w.edge(prev, out);
    w.edge(in, out);
    tc::loop_list_t loops;
    EXPECT_FALSE(tc::detect_loops(w.graph, loops));
    analyse(w);
    EXPECT_EQ(longest, 3001u);
    EXPECT_EQ(groups.back(), (std::list<uint32_t>{out}));
}

}  // namespace
}  // namespace pipeline_test
