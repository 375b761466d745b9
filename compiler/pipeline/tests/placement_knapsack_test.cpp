// Knapsack solver: the walk over the candidates, the bound, pass-through
// refunds, the algorithm-output limit and the copy charges on DSP 5.
#include "placement_test_support.h"

using namespace placement_test;
using tc::NO_POS;

namespace {

// Bit 0 is printed first, so "110" means candidates 0 and 1 were taken.
std::string bits(const boost::dynamic_bitset<>& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += b.test(i) ? '1' : '0';
    return s;
}

// maxWeights are filled from capacity only when all nine are zero, so preset limits survive.
// Readers of arriving signals are marked before solving, because the pass-through refund depends
// on that flag.
void solve(world_t& w, tc::dsp_t& d) {
    if (d.maxWeights == std::vector<uint32_t>(9, 0)) d.maxWeights = d.capacity;
    tc::mark_algo_input_readers(d, w.spModIdxV, w.pred);
    tc::solve_knapsack(d, w.spModIdxV, w.graph, w.candPosV, w.pred, w.succ, w.conNodeV);
}

}  // namespace

// Only the Input is taken on DSP 0, and it costs no cycles.
TEST(Knapsack, Dsp0WithOnlyInputAndOutputTakesInputOnly) {
    world_t w;
    const auto in = w.input();
    const auto out = w.output();
    w.edge(in, out);
    w.candidates({in, out});
    auto& d = w.dsp(0);
    solve(w, d);
    EXPECT_EQ(d.bestCycles, 0u);
    EXPECT_EQ(bits(d.selection), "10");
}

// 5000 + 3000 = 8000 fits, but adding c's 1000 gives 9000, over 8797. c and the Output, which
// follows c, stay out.
TEST(Knapsack, ChainTakesWhatFitsAndStopsAtTheFirstOverflow) {
    world_t w;
    const auto in = w.input();
    const auto a = w.add("a", 3, 1, 1, w9(5000));
    const auto b = w.add("b", 3, 1, 1, w9(3000));
    const auto c = w.add("c", 3, 1, 1, w9(1000));
    const auto out = w.output();
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, b);
    w.edge(b, c);
    w.edge(c, out);
    w.candidates({in, a, b, c, out});
    auto& d = w.dsp(0);
    solve(w, d);
    EXPECT_EQ(d.bestCycles, 8000u);
    EXPECT_EQ(bits(d.selection), "11100");
}

// 8000 + 797 = 8797 fills the cycle capacity exactly, so the search stops and c is never added.
TEST(Knapsack, ExactFillBecomesBestAndEndsTheSearch) {
    world_t w;
    const auto a = w.add("a", 2, 0, 1, w9(8000));
    const auto b = w.add("b", 2, 0, 1, w9(797));
    const auto c = w.add("c", 2, 0, 1, w9(1));
    w.candidates({a, b, c});
    auto& d = w.dsp(1);
    solve(w, d);
    EXPECT_EQ(d.bestCycles, 8797u);
    EXPECT_EQ(bits(d.selection), "110");
}

TEST(Knapsack, CandidateWithMissingPredecessorIsPassedOver) {
    world_t w;
    const auto a = w.add("a", 3, 1, 1, w9(9000));  // fits nowhere
    const auto b = w.add("b", 3, 1, 1, w9(10));     // needs a
    const auto c = w.add("c", 2, 0, 1, w9(20));
    w.edge(a, b);
    w.candidates({b, c, a});
    // a stands last as a candidate, so b's predecessor is neither taken nor placed.
    auto& d = w.dsp(1);
    solve(w, d);
    EXPECT_EQ(bits(d.selection), "010");
    EXPECT_EQ(d.bestCycles, 20u);
}

// ghost has no candidate position, so b's predecessor list holds NO_POS and b is skipped like a
// module whose predecessor is missing.
TEST(Knapsack, UnsetPredecessorPositionCountsAsNotTaken) {
    world_t w;
    const auto ghost = w.add("ghost", 2, 0, 1, w9(1));  // in no group: no candidate position
    const auto b = w.add("b", 3, 1, 1, w9(10));
    const auto c = w.add("c", 2, 0, 1, w9(20));
    w.edge(ghost, b);
    w.candidates({b, c});
    ASSERT_EQ(w.pred[0], (tc::pos_vec_t{NO_POS}));
    auto& d = w.dsp(1);
    solve(w, d);
    EXPECT_EQ(bits(d.selection), "01");
}

// in is already on DSP 0, so the last unplaced candidate is out, and it is taken at zero cycles.
// big's 9000 cycles do not fit.
TEST(Knapsack, Dsp5AlwaysTakesTheLastUnplacedCandidate) {
    world_t w;
    const auto in = w.input();
    const auto big = w.add("big", 3, 1, 1, w9(9000));
    const auto out = w.output();
    w.edge(in, big);
    w.edge(big, out);
    w.edge(in, out);
    w.modulePV[in]->placedOnDsp = 0;
    w.candidates({big, out, in});
    auto& d = w.dsp(5);
    solve(w, d);
    EXPECT_EQ(bits(d.selection), "010");
    EXPECT_EQ(d.bestCycles, 0u);
}

TEST(Knapsack, PassThroughRefundOnlyAtTheLastReader) {
    // Three readers of one arriving signal: the maxima grow by 2/2/1 once the
    // last of them is taken, which is what lets the third one fit.
    world_t w;
    const auto src = w.add("src", 2, 0, 1);
    const auto r1 = w.add("r1", 1, 1, 0, w9(2931));
    const auto r2 = w.add("r2", 1, 1, 0, w9(2931));
    const auto r3 = w.add("r3", 1, 1, 0, w9(2931));
    const auto a = w.wire(src, 0, {{r1, 0}, {r2, 0}, {r3, 0}});
    w.modulePV[src]->placedOnDsp = 0;
    for (auto r : {r1, r2, r3}) w.edge(src, r);
    w.candidates({r1, r2, r3, src});
    auto& d = w.dsp(1);
    // Marking the signal as arriving on this DSP is what makes the solver flag its readers.
    d.algoInConNodeS.insert(a);
    d.maxWeights = d.capacity;
    d.maxWeights[0] -= 2;
    d.maxWeights[1] -= 2;
    d.maxWeights[8] -= 1;  // 8795 cycles offered: 3 x 2931 = 8793 fits, 2 over after the refund
    solve(w, d);
    EXPECT_TRUE(w.modulePV[r1]->readsAlgoInput);
    EXPECT_EQ(bits(d.selection), "1110");
    EXPECT_EQ(d.bestCycles, 8793u);

    // Without the refund a 2932-cycle third reader would not fit (8796 > 8795),
    // with it (8797) it does.
    world_t w2;
    const auto s2 = w2.add("src", 2, 0, 1);
    const auto q1 = w2.add("r1", 1, 1, 0, w9(2932));
    const auto q2 = w2.add("r2", 1, 1, 0, w9(2932));
    const auto q3 = w2.add("r3", 1, 1, 0, w9(2932));
    const auto a2 = w2.wire(s2, 0, {{q1, 0}, {q2, 0}, {q3, 0}});
    w2.modulePV[s2]->placedOnDsp = 0;
    for (auto r : {q1, q2, q3}) w2.edge(s2, r);
    w2.candidates({q1, q2, q3, s2});
    auto& d2 = w2.dsp(1);
    d2.algoInConNodeS.insert(a2);
    d2.maxWeights = d2.capacity;
    d2.maxWeights[0] -= 2;
    d2.maxWeights[1] -= 2;
    d2.maxWeights[8] -= 1;
    solve(w2, d2);
    EXPECT_EQ(bits(d2.selection), "1110");
    // 3 x 2932 = 8796 is only reachable with the refund, since the offered limit is 8795.
    EXPECT_EQ(d2.bestCycles, 8796u);
}

// Taking gen without sink would send 257 signals off the DSP, one more than the 256 allowed, and
// sink's 9000 cycles never fit. So nothing is taken.
TEST(Knapsack, SignalsLeavingTheDspAreLimitedByAlgoOutputs) {
    world_t w;
    const auto g = w.add("gen", 2, 0, 257, w9(10));
    const auto sink = w.add("sink", 1, 257, 0, w9(9000));
    for (uint32_t k = 0; k < 257; ++k) w.wire(g, k, {{sink, k}});
    w.edge(g, sink);
    w.candidates({g, sink});
    auto& d = w.dsp(1);
    solve(w, d);
    EXPECT_EQ(d.bestCycles, 0u);
    EXPECT_EQ(bits(d.selection), "00");

    // 256 leaving signals are allowed.
    world_t w2;
    const auto g2 = w2.add("gen", 2, 0, 256, w9(10));
    const auto sink2 = w2.add("sink", 1, 256, 0, w9(9000));
    for (uint32_t k = 0; k < 256; ++k) w2.wire(g2, k, {{sink2, k}});
    w2.edge(g2, sink2);
    w2.candidates({g2, sink2});
    auto& d2 = w2.dsp(1);
    solve(w2, d2);
    EXPECT_EQ(bits(d2.selection), "10");
}

// charged says whether the feeder's weights should grow.
struct ChargeCase {
    std::vector<uint32_t> outputInputs;  // Output input fed by feeder output port k
    bool charged;
};

class OutputDspCharge : public ::testing::TestWithParam<ChargeCase> {};

// An in-order consecutive run such as {4, 5, 6}, or a single port, costs nothing. A gap or a
// descending order charges 2 per port on slots 0 and 1 and 1 on slot 6. With n = 2: 104, 14 and 5.
TEST_P(OutputDspCharge, FeederPaysForCopiesUnlessItWritesOutputInOrder) {
    const auto& cs = GetParam();
    world_t w;
    const auto n = static_cast<uint32_t>(cs.outputInputs.size());
    const auto f = w.add("feeder", 3, 1, n, {100, 10, 0, 0, 0, 0, 3, 0, 0});
    const auto out = w.output(8);
    for (uint32_t k = 0; k < n; ++k) w.wire(f, k, {{out, cs.outputInputs[k]}});
    w.edge(f, out);
    w.candidates({f, out});
    tc::handle_output_related_copy_modules_on_output_dsp(2, w.spModIdxV, w.pred, w.conNodeV);
    const auto& wv = w.modulePV[f]->weightV;
    if (cs.charged) {
        EXPECT_EQ(wv[0], 100 + 2 * n);
        EXPECT_EQ(wv[1], 10 + 2 * n);
        EXPECT_EQ(wv[6], 3 + n);
    } else {
        EXPECT_EQ(wv[0], 100u);
        EXPECT_EQ(wv[1], 10u);
        EXPECT_EQ(wv[6], 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Knapsack, OutputDspCharge,
                         ::testing::Values(ChargeCase{{4, 5, 6}, false}, ChargeCase{{4, 6}, true},
                                           ChargeCase{{5, 4}, true}, ChargeCase{{0}, false}));

// One unread port in f, or one port read twice in g, charges the whole module: 100 + 2 x 2 ports =
// 104.
TEST(Knapsack, OutputDspChargeForUnreadOutputAndTwoReadsOfOnePort) {
    world_t w;
    const auto f = w.add("f", 3, 1, 2, w9(100));
    const auto g = w.add("g", 3, 1, 2, w9(100));
    const auto out = w.output(8);
    w.wire(f, 0, {{out, 0}});
    w.wire(f, 1, {});               // a written node nobody reads
    w.wire(g, 0, {{out, 2}, {out, 3}});  // one port on two Output inputs
    w.wire(g, 1, {{out, 4}});
    w.edge(f, out);
    w.edge(g, out);
    w.candidates({f, g, out});
    tc::handle_output_related_copy_modules_on_output_dsp(3, w.spModIdxV, w.pred, w.conNodeV);
    EXPECT_EQ(w.modulePV[f]->weightV[0], 104u);
    EXPECT_EQ(w.modulePV[g]->weightV[0], 104u);
}

// Results are compared to float precision.
TEST(Knapsack, FractionFittingIsSinglePrecisionOverNonZeroWeights) {
    EXPECT_FLOAT_EQ(tc::fraction_fitting(w9(100), w9(0), w9(200)), 1.0f);
    EXPECT_FLOAT_EQ(tc::fraction_fitting({100, 10, 0, 0, 0, 0, 0, 0, 0}, {400, 20, 0, 0, 0, 0, 0, 0, 0},
                                         {200, 100, 0, 0, 0, 0, 0, 0, 0}),
                    0.25f);
}

TEST(Knapsack, BoundAddsTheFittingFractionOfTheFirstOverflowingCandidate) {
    // After a (8000 cycles) the bound counts 797/1000 of b, rounded: 8797, so
    // the take node of a is pushed and b is tried (and fails).
    world_t w;
    const auto a = w.add("a", 2, 0, 1, w9(8000));
    const auto b = w.add("b", 2, 0, 1, w9(1000));
    const auto c = w.add("c", 2, 0, 1, w9(700));
    w.candidates({a, b, c});
    auto& d = w.dsp(1);
    solve(w, d);
    // Only a is taken, 8000 cycles, although a plus c (8700) would also be under 8797.
    EXPECT_EQ(bits(d.selection), "100");
    EXPECT_EQ(d.bestCycles, 8000u);
}
