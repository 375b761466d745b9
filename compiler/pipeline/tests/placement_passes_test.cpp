// Placement passes: storing and checking the knapsack's choice, trimming the
// arriving signals and reserving room for their pass-through copies, and the
// report of unplaced modules.
#include "placement_test_support.h"

using namespace placement_test;
using lumeko::devices::tavrinocompilerinterface::output_handle;
namespace ovl = tc::ovl;

namespace {

// Every test gets a fresh world, an output handle and an overlay, with log lines captured through
// logged_test.
class Passes : public logged_test {
protected:
    world_t w;
    output_handle handle;
    ovl::overlay overlay;
};

}  // namespace

// Each set selection bit places the candidate at that position on the DSP and adds its weight
// vector into maxSel. Here a+b gives cycles 150, program 610 and entry 6 4092, while c is left
// unplaced.
TEST_F(Passes, StoreMarksSelectedModulesAndSumsTheirWeights) {
    const auto a = w.add("a", 3, 1, 1, {100, 10, 5, 0, 0, 0, 2, 0, 0});
    const auto b = w.add("b", 3, 1, 1, {50, 600, 6, 0, 0, 0, 4090, 0, 0});
    const auto c = w.add("c", 3, 1, 1, w9(7));
    w.candidates({a, b, c});
    auto& d = w.dsp(2);
    // The selection has one bit per candidate position.
    d.selection.resize(3);
    d.selection.set(0);
    d.selection.set(1);
    // Set equal to maxSel[0] (100+50), so no mismatch line is expected.
    d.bestCycles = 150;
    // Lowered so that the program sum 610 goes over it and produces the single logged line.
    d.capacity[1] = 500;
    tc::check_store_knapsack_result(d, w.spModIdxV);
    EXPECT_EQ(w.modulePV[a]->get_placed_on_dsp(), 2);
    EXPECT_EQ(w.modulePV[b]->get_placed_on_dsp(), 2);
    EXPECT_EQ(w.modulePV[c]->get_placed_on_dsp(), -1);
    EXPECT_EQ(d.maxSel, (std::vector<uint32_t>{150, 610, 11, 0, 0, 0, 4092, 0, 0}));
    EXPECT_FALSE(logged("maxSel[cycles] != dspIt->bestCycles"));
    EXPECT_TRUE(logged_exact(
        "lumeko::devices::tavrinocompiler::check_store_knapsack_result() maxSel[1] = 610 exceeds max. ProgMem = 500"));
    // Exactly one line is expected: the program overflow. The matching cycles and the other
    // entries log nothing.
    EXPECT_EQ(lumeko::common::log::testing::capturedLines().size(), 1u);
}

TEST_F(Passes, StoreReportsABookkeepingMismatchAndShortWeights) {
    const auto a = w.add("a", 3, 1, 1, w9(100));
    w.candidates({a});
    auto& d = w.dsp(0);
    d.selection.resize(1);
    d.selection.set(0);
    // One below the 100 cycles that maxSel[0] will hold, which triggers the mismatch line.
    d.bestCycles = 99;
    tc::check_store_knapsack_result(d, w.spModIdxV);
    EXPECT_TRUE(logged_exact(
        "lumeko::devices::tavrinocompiler::check_store_knapsack_result() maxSel[cycles] != dspIt->bestCycles"));

    w.modulePV[a]->weightV.resize(8);
    // A weight vector shorter than 9 entries makes the store throw std::out_of_range instead of
    // summing.
    EXPECT_THROW(tc::check_store_knapsack_result(d, w.spModIdxV), std::out_of_range);
}

// The third module is not among the candidates, so it is never reported. Each unplaced candidate
// gives one line and the result -1.
TEST_F(Passes, UnplacedModulesAreLoggedOncePrunedOnesNever) {
    const auto a = w.add("a", 3, 1, 1);
    const auto b = w.add("b", 3, 1, 1);
    w.modulePV[a]->placedOnDsp = 0;
    w.add("pruned", 3, 1, 1);
    w.candidates({a, b});
    EXPECT_EQ(tc::check_for_unplaced_modules(w.spModIdxV), -1);
    EXPECT_TRUE(logged_exact(
        "lumeko::devices::tavrinocompiler::check_for_unplaced_modules() Module \"b\" is not yet placed on a DSP!"));
    EXPECT_EQ(lumeko::common::log::testing::capturedLines().size(), 1u);
    w.modulePV[b]->placedOnDsp = 5;
    // Any DSP id counts as placed, so the check returns 0.
    EXPECT_EQ(tc::check_for_unplaced_modules(w.spModIdxV), 0);
}

// Runs the reservation test for DSP 1 and for DSP 5.
class Reservation : public Passes, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Reservation, ArrivingSignalsAreTrimmedThenReservedFor) {
    const uint32_t id = GetParam();
    const auto src = w.add("src", 2, 0, 4);
    const auto done = w.add("done", 1, 1, 0);
    const auto q1 = w.add("q1", 1, 1, 0, w9(10));
    const auto q2 = w.add("q2", 1, 1, 0, w9(10));
    const auto q3 = w.add("q3", 1, 1, 0, w9(10));
    const auto a = w.wire(src, 0, {{done, 0}});  // its only reader sits on DSP 0
    const auto b = w.wire(src, 1, {{q1, 0}});
    const auto c = w.wire(src, 2, {{q2, 0}});
    const auto e = w.wire(src, 3, {{q3, 0}});
    for (auto q : {done, q1, q2, q3}) w.edge(src, q);
    w.modulePV[src]->placedOnDsp = 0;
    w.modulePV[done]->placedOnDsp = 0;
    // DSP 0 and DSP 5 exist in both runs. When id is 5, the record from the next line is DSP 5
    // itself.
    w.dsp(0);
    auto& d = w.dsp(id);
    if (id != 5) w.dsp(5);
    d.algoInConNodeS = {a, b, c, e};
    const tc::dist_grps_t groups{{q1, q2, q3}};
    tc::solve_dsp(w.dsps, w.dsp_it(id), w.spModIdxV, w.graph, w.modulePV, groups, 0, w.candPosV, w.conNodeV,
                  overlay, handle);
    // Node a is dropped from the arriving set because its only reader already sits on DSP 0. b, c
    // and e remain.
    EXPECT_EQ(d.algoInConNodeS, (std::set<uint32_t>{b, c, e}));
    auto expected = d.capacity;
    // Entries 0 and 1 each lose 6 for the three remaining nodes. Entry 8 loses 3, except on DSP 5.
    expected[0] -= 6;
    expected[1] -= 6;
    if (id != 5) expected[8] -= 3;
    EXPECT_EQ(d.maxWeights, expected);
    // The three readers fit and are placed here.
    for (auto q : {q1, q2, q3}) EXPECT_EQ(w.modulePV[q]->get_placed_on_dsp(), static_cast<int32_t>(id));
    // Three readers of 10 cycles each.
    EXPECT_EQ(d.maxSel[0], 30u);
    // One usage entry is expected for each of the three placed readers.
    EXPECT_EQ(handle.resource_usage[static_cast<int>(id)].size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Passes, Reservation, ::testing::Values(1u, 5u));

// With only DSPs 0 and 5 present, the middle pass adds no usage. The first pass puts Input on DSP
// 0 and the last pass puts Output on DSP 5, which gives two usage entries in all.
TEST_F(Passes, WithoutExtensionBoardTheMiddlePassDoesNothing) {
    const auto in = w.input(1);
    const auto out = w.output(1);
    w.edge(in, out);
    w.dsp(0);
    w.dsp(5);
    const tc::dist_grps_t groups{{in}, {out}};
    tc::middle_dsps_pass(w.dsps, w.spModIdxV, w.graph, w.modulePV, groups, 1, w.candPosV, w.conNodeV, overlay,
                         handle);
    EXPECT_TRUE(handle.resource_usage.empty());
    tc::first_dsp_pass(w.dsps, w.spModIdxV, w.graph, w.modulePV, groups, 1, w.candPosV, w.conNodeV, overlay, handle);
    tc::last_dsp_pass(w.dsps, w.spModIdxV, w.graph, w.modulePV, groups, 1, w.candPosV, w.conNodeV, overlay, handle);
    EXPECT_EQ(w.modulePV[in]->get_placed_on_dsp(), 0);
    EXPECT_EQ(w.modulePV[out]->get_placed_on_dsp(), 5);
    EXPECT_EQ(tc::check_for_unplaced_modules(w.spModIdxV), 0);
    EXPECT_EQ(handle.resource_usage.size(), 2u);
}
