// A DSP never ends a compile over its budget: the copies to further physical
// outputs on DSP 5 are reserved where the knapsack weighs DSP 5, and any DSP
// whose usage still comes out above 100 % fails the compile with a line saying so.
#include <fstream>

#include "placement_test_support.h"
#include "tavrinocompiler/compile.h"

using namespace placement_test;
using lumeko::devices::tavrinocompilerinterface::output_handle;
namespace ovl = tc::ovl;

namespace {

class OverBudget : public logged_test {
protected:
    output_handle handle;
    ovl::overlay overlay;

    int compile_text(const std::string& text) {
        const std::string path = handle.directory() + "../netlist.txt";
        std::ofstream(path) << text;
        return tc::compile(path, handle, overlay);
    }
    static double percent(uint32_t used, uint32_t capacity) {
        return static_cast<double>(static_cast<float>(used) * 100.0f / static_cast<float>(capacity));
    }
};

const char* const NODES = "CON_NODE, n1\nCON_NODE, n2\nCON_NODE, n3\nCON_NODE, n4\nCON_NODE, n5\n"
                          "CON_NODE, n6\nCON_NODE, n7\nMODULE, Input, Input, 0, 2, n1, n2\n";

// A fills DSP 0; n3 arrives on DSP 5 and is read there by six physical outputs.
std::string six_outputs_of_one_signal(uint32_t bTaps) {
    return std::string(NODES) + "MODULE, FirSISD@8770, A, 1, 1, n1, n3\n" + "MODULE, FirSISD@" +
           std::to_string(bTaps) + ", B, 1, 1, n2, n4\n" +
           "MODULE, RouterSISD, X, 1, 3, n4, n5, n6, n7\n"
           "MODULE, Output, Output, 9, 0, n3, n3, n5, n6, n7, n3, n3, n3, n3\n";
}

// G, on DSP 5 behind B, writes one signal to eight physical outputs.
std::string one_writer_on_eight_outputs(uint32_t bTaps) {
    return std::string(NODES) + "MODULE, FirSISD@8770, A, 1, 1, n1, n3\n" + "MODULE, FirSISD@" +
           std::to_string(bTaps) + ", B, 1, 1, n2, n4\n" +
           "MODULE, GainSISD, G, 1, 1, n4, n5\n"
           "MODULE, Output, Output, 9, 0, n3, n5, n5, n5, n5, n5, n5, n5, n5\n";
}

TEST_F(OverBudget, FurtherOutputCopiesAreReservedSoTheModuleStaysUnplaced) {
    ASSERT_EQ(compile_text(six_outputs_of_one_signal(8750)), -1);
    EXPECT_TRUE(logged_exact(
        "lumeko::devices::tavrinocompiler::check_for_unplaced_modules() Module \"X\" is not yet placed on a DSP!"));
    EXPECT_FALSE(logged("over its capacity"));
    ASSERT_TRUE(overlay.get_module("B"));
    EXPECT_FALSE(overlay.get_module("X"));
    ASSERT_EQ(handle.resource_usage.count(5), 1u);
    EXPECT_LE(handle.resource_usage[5][0], 100.0);
}

TEST_F(OverBudget, FurtherOutputCopiesThatFitChangeNothing) {
    // With room for X and the six copies the compile succeeds as before; the
    // usage counts B, X and one copy module plus five further copies.
    ASSERT_EQ(compile_text(six_outputs_of_one_signal(8000)), 0);
    ASSERT_TRUE(overlay.get_module("X"));
    const auto& v = handle.resource_usage[5];
    ASSERT_EQ(v.size(), 3u);
    const uint32_t weights = overlay.get_module("B")->get_weights()[0] + overlay.get_module("X")->get_weights()[0];
    EXPECT_EQ(v[0], percent(weights + 2 * 6, 8797));
}

TEST_F(OverBudget, DspOverItsCyclesFailsTheCompileWithALine) {
    // G is charged for one copy, but writes eight: the knapsack lets it in and
    // the check after connecting the DSP stops the compile.
    ASSERT_EQ(compile_text(one_writer_on_eight_outputs(8740)), -1);
    EXPECT_TRUE(logged_exact("connect_dsp: DSP Id 5 is over its capacity: Cycles needs 8806 of 8797 (100.10 %)"));
    EXPECT_TRUE(logged("could not compile: FATAL DSP Compiler ERROR, exiting!!!"));
    EXPECT_FALSE(logged("not yet placed"));
}

TEST_F(OverBudget, WriterOnEightOutputsWithinBudgetStillCompiles) {
    ASSERT_EQ(compile_text(one_writer_on_eight_outputs(8700)), 0);
    EXPECT_FALSE(logged("over its capacity"));
}

TEST_F(OverBudget, UsageCheckAllowsExactlyFullAndRefusesOneMore) {
    tc::dsp_t d;
    d.dspId = 3;
    d.maxSel = {8795, 24573, 0, 0, 16777216, 0, 0, 0, 0};
    d.copyModuleM[7] = {0, 0};
    EXPECT_NO_THROW(tc::check_usage_within_capacity(d));
    EXPECT_FALSE(logged("over its capacity"));

    EXPECT_THROW(tc::check_usage_within_capacity(d, 1), std::runtime_error);
    EXPECT_TRUE(logged_exact("connect_dsp: DSP Id 3 is over its capacity: Cycles needs 8799 of 8797 (100.02 %)"));
    EXPECT_TRUE(logged_exact("connect_dsp: DSP Id 3 is over its capacity: ProgMem needs 24577 of 24575 (100.01 %)"));
    EXPECT_FALSE(logged("DelayMem"));

    d.maxSel = {0, 0, 0, 0, 16777217, 0, 0, 0, 0};
    d.copyModuleM.clear();
    EXPECT_THROW(tc::check_usage_within_capacity(d), std::runtime_error);
    EXPECT_TRUE(logged_exact(
        "connect_dsp: DSP Id 3 is over its capacity: DelayMem needs 16777217 of 16777216 (100.00 %)"));
}

TEST_F(OverBudget, FurtherPhysicalOutputsCountOutputReadersBeyondTheFirst) {
    world_t w;
    const auto in = w.input(2), g = w.add("g", 3, 1, 1), out = w.output(4);
    const auto once = w.wire(in, 0, {{g, 0}, {out, 0}});
    const auto thrice = w.wire(g, 0, {{out, 1}, {out, 2}, {out, 3}});
    const auto none = w.wire(in, 1, {{g, 0}});
    EXPECT_EQ(tc::further_physical_outputs(w.conNodeV, w.modulePV, once), 0u);
    EXPECT_EQ(tc::further_physical_outputs(w.conNodeV, w.modulePV, thrice), 2u);
    EXPECT_EQ(tc::further_physical_outputs(w.conNodeV, w.modulePV, none), 0u);
}

}  // namespace
