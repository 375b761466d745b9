// Candidate ordering: group order, Input first and Output last, larger relative
// size first, placed modules at the end, candidate positions and neighbours.
#include "placement_test_support.h"

using namespace placement_test;
using tc::NO_POS;

namespace {

// Collects the module name of each candidate in order, so a whole ordering can be checked with one
// comparison.
std::vector<std::string> names(const tc::cand_vec_t& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.spMod->modName);
    return out;
}

// Default per-resource capacity used as the divisor for relative weights: cycles 8797 and program
// 24575 here, as the expectations on big and mid show.
const std::vector<uint32_t> CAP(tc::DEFAULT_DSP_CAPACITY.begin(), tc::DEFAULT_DSP_CAPACITY.end());

}  // namespace

TEST(CandidateOrder, GroupsInputFirstOutputLastLargerFirst) {
    world_t w;
    const auto small = w.add("small", 3, 1, 1, w9(100));
    const auto in = w.input();
    const auto big = w.add("big", 3, 1, 1, w9(4000));
    const auto out = w.output();
    const auto mid = w.add("mid", 3, 1, 1, w9(10, 24575));  // 0.0011 + 1.0 > big's 0.4547
    tc::dist_grps_t groups{{small, in, big}, {mid}, {out}};
    // The fifth argument is the index of the last group in every call of this file: 2 for three
    // groups, 0 for one.
    tc::sort_spModIdxV(true, w.graph, w.modulePV, groups, 2, w.spModIdxV, CAP);
    // Groups keep their given order. Inside group 0, Input comes first, then big (4000/8797 ≈
    // 0.4547) ahead of small (100/8797 ≈ 0.0114). Output comes last in its own group.
    EXPECT_EQ(names(w.spModIdxV), (std::vector<std::string>{"Input", "big", "small", "mid", "Output"}));
    EXPECT_FLOAT_EQ(w.modulePV[big]->relWeightV[0], 4000.0f / 8797.0f);
    // A program weight of 24575 against a capacity of 24575 gives exactly 1.0. The relative size
    // is summed over the resources, so mid would outrank big if the two shared a group.
    EXPECT_FLOAT_EQ(w.modulePV[mid]->relWeightV[1], 1.0f);

    // Emptied so that the backward ordering is checked on its own.
    w.spModIdxV.clear();
    tc::sort_spModIdxV(false, w.graph, w.modulePV, groups, 2, w.spModIdxV, CAP);
    // Backward order moves Input to the end of its group. Output still comes last here only
    // because its group is last.
    EXPECT_EQ(names(w.spModIdxV), (std::vector<std::string>{"big", "small", "Input", "mid", "Output"}));
}

// Both ioMask 0x0E modules count as Input and come ahead of the rest. Where relative sizes tie (50
// each), the module index decides: in2 (1) before in1 (3), and a, b, c by index.
TEST(CandidateOrder, TiesAndTwoInputModulesKeepModuleIndexOrder) {
    world_t w;
    const auto a = w.add("a", 3, 1, 1, w9(50));
    const auto in2 = w.add("in2", 0x0E, 0, 2);
    const auto b = w.add("b", 3, 1, 1, w9(50));
    const auto in1 = w.add("in1", 0x0E, 0, 2);
    const auto c = w.add("c", 3, 1, 1, w9(50));
    tc::dist_grps_t groups{{a, in2, b, in1, c}};
    tc::sort_spModIdxV(true, w.graph, w.modulePV, groups, 0, w.spModIdxV, CAP);
    EXPECT_EQ(names(w.spModIdxV), (std::vector<std::string>{"in2", "in1", "a", "b", "c"}));
}

TEST(CandidateOrder, PlacedModulesFollowInIndexOrderPrunedNever) {
    world_t w;
    const auto in = w.input();
    const auto a = w.add("a", 3, 1, 1, w9(10));
    const auto b = w.add("b", 3, 1, 1, w9(10));
    const auto pr = w.add("pruned", 3, 1, 1, w9(10));
    const auto out = w.output();
    w.modulePV[in]->placedOnDsp = 0;
    w.modulePV[b]->placedOnDsp = 0;
    w.modulePV[pr]->pruned = true;
    tc::dist_grps_t groups{{in}, {a, b}, {out}};
    tc::sort_spModIdxV(true, w.graph, w.modulePV, groups, 2, w.spModIdxV, CAP);
    // a and Output stay in group order. Input and b are already placed, so they move to the end in
    // module index order (0, then 2). The pruned module never appears.
    EXPECT_EQ(names(w.spModIdxV), (std::vector<std::string>{"a", "Output", "Input", "b"}));

    tc::build_cand_pos(w.graph, w.spModIdxV, w.candPosV);
    // The vector is indexed by module and holds candidate positions: Input→2, a→0, b→3,
    // pruned→NO_POS, Output→1.
    EXPECT_EQ(w.candPosV, (tc::pos_vec_t{2, 0, 3, NO_POS, 1}));
}

TEST(CandidateOrder, RelativeSumAt96kHz) {
    world_t w;
    const auto m = w.add("m", 3, 1, 1, w9(8797));
    auto cap96 = CAP;
    cap96[0] = 4097;
    tc::dist_grps_t groups{{m}};
    tc::sort_spModIdxV(true, w.graph, w.modulePV, groups, 0, w.spModIdxV, cap96);
    // With a cycle capacity of 4097, 8797/4097 ≈ 2.147, so a relative weight may exceed 1.
    EXPECT_NEAR(w.modulePV[m]->relWeightV[0], 2.147, 0.001);
}

TEST(CandidateOrder, CompareRules) {
    world_t w;
    const auto in = w.input();
    const auto out = w.output();
    const auto x = w.add("x", 3, 1, 1);
    const auto y = w.add("y", 3, 1, 1);
    w.modulePV[x]->relWeightV[0] = 0.5f;
    w.modulePV[y]->relWeightV[0] = 0.25f;
    auto e = [&](uint32_t m) { return tc::cand_entry_t{w.modulePV[m], m}; };
    // The comparison is irreflexive, as a strict ordering must be.
    EXPECT_FALSE(tc::compare_forward(e(x), e(x)));
    EXPECT_TRUE(tc::compare_forward(e(in), e(x)));
    EXPECT_TRUE(tc::compare_forward(e(x), e(out)));
    EXPECT_FALSE(tc::compare_forward(e(out), e(x)));
    EXPECT_TRUE(tc::compare_forward(e(x), e(y)));
    EXPECT_FALSE(tc::compare_forward(e(y), e(x)));
    // Backward comparison gives up Input-first and puts Output first, while the larger relative
    // weight still wins.
    EXPECT_FALSE(tc::compare_backward(e(in), e(x)));
    EXPECT_TRUE(tc::compare_backward(e(out), e(x)));
    EXPECT_TRUE(tc::compare_backward(e(x), e(y)));
    w.modulePV[y]->relWeightV.resize(8);
    // With only 8 entries the comparison throws std::out_of_range, so it reads a relWeightV index
    // past 7 through a checked access.
    EXPECT_THROW(tc::compare_forward(e(x), e(y)), std::out_of_range);
}

TEST(CandidateOrder, SameInstanceNamePointsAtLaterCandidate) {
    world_t w;
    const auto a1 = w.add("dup", 3, 1, 1);
    const auto a2 = w.add("dup", 3, 1, 1);
    w.candidates({a1, a2});
    // Both modules map to position 1: for a repeated instance name, the later candidate's position
    // wins.
    EXPECT_EQ(w.candPosV, (tc::pos_vec_t{1, 1}));
}

TEST(CandidateOrder, PredecessorsAndSuccessorsFollowEdgeOrder) {
    world_t w;
    const auto in = w.input();
    const auto a = w.add("a", 3, 1, 1);
    const auto pr = w.add("p", 3, 1, 1);
    const auto out = w.output();
    w.edge(in, out);
    w.edge(in, a);
    w.edge(pr, a);
    w.edge(a, out);
    w.edge(a, out);  // parallel edges count once each
    w.candidates({in, a, out});
    // Each edge into a adds one entry, in edge order. pr is not a candidate, so its edge gives
    // NO_POS.
    EXPECT_EQ(w.pred[1], (tc::pos_vec_t{0, NO_POS}));
    EXPECT_EQ(w.succ[1], (tc::pos_vec_t{2, 2}));
    // The two parallel a→Output edges give two entries for position 1.
    EXPECT_EQ(w.pred[2], (tc::pos_vec_t{0, 1, 1}));

    tc::pos_vv_t pred, succ;
    // With false, the roles swap: pred takes the successors and succ the predecessors.
    tc::build_pred_succ(false, w.graph, w.spModIdxV, w.candPosV, pred, succ);
    EXPECT_EQ(pred[1], (tc::pos_vec_t{2, 2}));
    EXPECT_EQ(succ[1], (tc::pos_vec_t{0, NO_POS}));
}
