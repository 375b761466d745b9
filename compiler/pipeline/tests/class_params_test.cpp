// The class field of a MODULE line: class look-up, the number after '@' and
// what each numeric class stores of it.
#include "pipeline_test_util.h"
#include "tavrinocompiler/compile.h"
#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/output_handle.h"

namespace pipeline_test {
namespace {

using ClassParamsTest = PipelineTest;

// The number after '@' is stored according to the class. DelaySISD@5 becomes 6 while @8 stays 8,
// and DelaySIMD@5 stays 5. A leading '+' and "-0" are accepted. GainSISD stores nothing, whether
// or not a number follows.
TEST_F(ClassParamsTest, NumberIsStoredByClassRule) {
    struct case_t {
        const char* field;
        ModuleClassIdx cls;
        std::vector<uint32_t> params;
    };
    const std::vector<case_t> cases = {
        {"DelaySISD@5", ModuleClassIdx::DelaySISD, {6}},
        {"DelaySISD@8", ModuleClassIdx::DelaySISD, {8}},
        {"DelaySIMD@5", ModuleClassIdx::DelaySIMD, {5}},
        {"FirSISD@4", ModuleClassIdx::FirSISD, {4}},
        {"FirSIMD@64", ModuleClassIdx::FirSIMD, {64}},
        {"BiquadSISD@+7", ModuleClassIdx::BiquadSISD, {7}},
        {"DelaySISD@-0", ModuleClassIdx::DelaySISD, {0}},
        {"GainSISD@-5", ModuleClassIdx::GainSISD, {}},
        {"DEQSIMD@3", ModuleClassIdx::DEQSIMD, {3}},
        {"AlarmSISD@2", ModuleClassIdx::AlarmSISD, {2}},
        {"TempLimScFilterSIMD@1", ModuleClassIdx::TempLimScFilterSIMD, {1}},
        {"GainSISD@12", ModuleClassIdx::GainSISD, {}},
        {"GainSISD", ModuleClassIdx::GainSISD, {}},
    };
    // Built the same way a compile builds it, so the lookups match the real path.
    const auto names = tc::build_class_name_to_idx_map();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::shared_ptr<Module> m;
        // m is created by the call itself, which is why it is asserted non-null before it is
        // dereferenced.
        tc::extract_ModClassParams(c.field, names, m);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->modClassIdx, c.cls);
        EXPECT_EQ(m->paramsV, c.params);
    }
}

// Cases with no error line fail in the number conversion and log nothing. Among them, values above
// 2147483647 and any negative value other than -0 (even "-007") are refused, and so is a second
// '@', which leaves the rest unparsable. The other cases log one line and then throw the fatal
// text: a missing number for a class that needs one, a FIR order below 4, or a weight-dimension
// name used as a class.
TEST_F(ClassParamsTest, MalformedFieldsAreRefused) {
    struct case_t {
        const char* field;
        const char* errorLine;  // nullptr: no line
        const char* exception;
    };
    const char* fatalText = "FATAL DSP Compiler ERROR, exiting!!!";
    const std::vector<case_t> cases = {
        {"GainSISD@x", nullptr, "modClassParams expected to contain number, but could not lexical cast 'x' to integral"},
        {"BiquadSISD@12x", nullptr,
         "modClassParams expected to contain number, but could not lexical cast '12x' to integral"},
        {"GainSISD@2147483648", nullptr,
         "modClassParams expected to contain number, but could not lexical cast '2147483648' to integral"},
        {"GainSISD@1@2", nullptr, "modClassParams expected to contain number, but could not lexical cast '1@2' to integral"},
        // A negative number would wrap to a huge one (a delay's to 0 when rounded up).
        {"DelaySISD@-1", nullptr, "modClassParams expected to contain number, but could not lexical cast '-1' to integral"},
        {"BiquadSISD@-1", nullptr,
         "modClassParams expected to contain number, but could not lexical cast '-1' to integral"},
        {"FirSIMD@-2147483648", nullptr,
         "modClassParams expected to contain number, but could not lexical cast '-2147483648' to integral"},
        {"ChimeSISD@-007", nullptr,
         "modClassParams expected to contain number, but could not lexical cast '-007' to integral"},
        {"BiquadSISD", "extract_ModClassParams() Module Class \"BiquadSISD\" requires a numeric parameter: \"BiquadSISD@123\"",
         fatalText},
        {"BiquadSISD@", "extract_ModClassParams() Module Class \"BiquadSISD\" requires a numeric parameter: \"BiquadSISD@123\"",
         fatalText},
        {"FirSISD@3", "extract_ModClassParams() FIR Filter order must be >= 4 !!!", fatalText},
        {"FirSIMD@0", "extract_ModClassParams() FIR Filter order must be >= 4 !!!", fatalText},
        {"NUM_WGHT_DIM", "extract_ModClassParams() Module Class \"NUM_WGHT_DIM\" does not  exist!!!", fatalText},
        {"Cycles@1", "extract_ModClassParams() Module Class \"Cycles\" does not  exist!!!", fatalText},
    };
    const auto names = tc::build_class_name_to_idx_map();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Cleared for each case, so the empty-log check sees only this case's lines.
        lg::testing::clearCaptured();
        std::shared_ptr<Module> m;
        try {
            tc::extract_ModClassParams(c.field, names, m);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.exception);
        }
        if (c.errorLine) {
            EXPECT_TRUE(lg::testing::captured(c.errorLine));
        } else {
            EXPECT_TRUE(lg::testing::capturedLines().empty());
        }
    }
}

// Through the whole text path, the reader's exception becomes the compile's final "could not
// compile: " line with result -1. The "modDelayMemAddrM empty" line never appears, so nothing
// after reading ran.
TEST_F(ClassParamsTest, NegativeDelayEndsTheCompileWithTheReadersMessage) {
    const std::string net = write_netlist(
        "CON_NODE, a\nCON_NODE, b\nMODULE, Input, Input, 0, 1, a\nMODULE, DelaySISD@-1, D, 1, 1, a, b\n"
        "MODULE, Output, Output, 1, 0, b\n");
    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
    EXPECT_EQ(tc::compile(net, handle, overlay), -1);
    EXPECT_TRUE(lg::testing::captured(
        "could not compile: modClassParams expected to contain number, but could not lexical cast '-1' to integral"));
    EXPECT_FALSE(lg::testing::captured("modDelayMemAddrM empty"));
}

// The graph form skips text parsing, so the largest 32-bit delay reaches the size check. It is
// reported against the 16777216-word delay memory instead of wrapping to zero when rounded up.
TEST_F(ClassParamsTest, LargestGraphDelayIsRefusedAsTooLongNotWrappedToZero) {
    using tci::node;
    tci::dsp_graph graph;
    graph.add_module(tci::module(ModuleClassIdx::Input, "Input", {}, {node(1, node::connected)}, {}));
    graph.add_module(tci::module(ModuleClassIdx::DelaySISD, "D", {node(1, node::connected)},
                                 {node(2, node::connected)}, {0xFFFFFFFFu}));
    graph.add_module(tci::module(ModuleClassIdx::Output, "Output", {node(2, node::connected)}, {}, {}));
    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
    EXPECT_EQ(tc::compile(graph, handle, overlay), -1);
    EXPECT_TRUE(lg::testing::captured("1 delay lines of 4294967295 samples exceed the delay memory of 16777216 words!!!"));
    EXPECT_FALSE(lg::testing::captured("modDelayMemAddrM empty"));
}

// 51 names for 52 ids because entry 40 is empty. The loop checks that every key maps back to its
// own table entry.
TEST(ClassNameTable, ReverseMapMatchesTheInterfaceNumbering) {
    const auto names = tc::build_class_name_to_idx_map();
    EXPECT_EQ(names.size(), 51u);
    EXPECT_EQ(names.at("Input"), ModuleClassIdx::Input);
    EXPECT_EQ(names.at("RouterSISD"), ModuleClassIdx::RouterSISD);
    EXPECT_EQ(names.at("ANCSISD"), static_cast<ModuleClassIdx>(39));
    EXPECT_EQ(names.at("DEQSISD"), static_cast<ModuleClassIdx>(41));
    EXPECT_EQ(names.at("TempLimScFilterSIMD"), static_cast<ModuleClassIdx>(51));
    for (const auto& [name, id] : names) EXPECT_EQ(tc::moduleClassNames[static_cast<uint32_t>(id)], name);
}

// 8796 on hardware index 2 is not the 48 kHz budget of 8797, so the rate is 96000. 0xFFFFFFF0 +
// 0x20 would need 33 bits, so it stops at 0xFFFFFFFF.
TEST(CompilerTables, RateRuleAndPlacementMap) {
    EXPECT_EQ(tc::compile_sample_rate({8797, 0, 0, 0, 0, 0, 0, 0, 0}, 0), 48000u);
    EXPECT_EQ(tc::compile_sample_rate({4097, 0, 0, 0, 0, 0, 0, 0, 0}, 0), 96000u);
    EXPECT_EQ(tc::compile_sample_rate({8796, 0, 0, 0, 0, 0, 0, 0, 0}, 2), 96000u);
    EXPECT_EQ(static_cast<int>(tc::dspIdToPlacementMap.at(4)), 2);
    EXPECT_EQ(static_cast<int>(tc::dspIdToPlacementMap.at(5)), 4);
    EXPECT_EQ(tc::dspIdToPlacementMap.count(6), 0u);
    EXPECT_EQ(tc::wghtDimNames[9], "NUM_WGHT_DIM");
    EXPECT_EQ(tc::saturating_add(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
    EXPECT_EQ(tc::saturating_add(1u, 2u), 3u);
}

}  // namespace
}  // namespace pipeline_test
