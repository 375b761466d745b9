// Reading a text netlist or a dsp_graph: tables filled, hardware and DSP list,
// port rules, and every refusal with its message and the result -1.
#include <random>

#include "pipeline_test_util.h"
#include "tavrinocompiler/compile.h"

namespace pipeline_test {
namespace {

using ReaderTest = PipelineTest;

// One refusal: a label for the trace, the netlist text, an optional error line from the reader,
// and the text that follows "could not compile: ".
struct error_case_t {
    const char* label;
    std::string netlist;
    const char* errorLine;   // expected error-level text, nullptr: none of the reader's
    // Checked after the prefix for every case, including those with no reader line.
    const char* exception;   // text after "could not compile: "
};

TEST_F(ReaderTest, TextErrorsEndTheCompileWithTheirMessage) {
    // 130 characters is over the 127-character field limit that FieldOfExactly127CharactersIsKept
    // shows is still kept.
    const std::string longName(130, 'x');
    // The cases show the reader's rules: nodes must be declared before a module names them, class
    // names are matched exactly (case and inner blanks count), an absent port field becomes an
    // empty node name, counts go through stoi and then a range check (-1 and 2000000000 are
    // refused), instance names must be unique, numeric classes need an @ parameter, and a FIR
    // order below 4 is refused.
    const std::vector<error_case_t> cases = {
        {"rate", "HW_CONFIG,0,44\n", "read_module_and_conNode_data() Sample Rate can only be 48 or 96 kHz, exiting!!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"hw no number", "HW_CONFIG,x,48\n", nullptr, "invalid stoi argument"},
        {"hw range", "HW_CONFIG,0,99999999999\n", nullptr, "stoi argument out of range"},
        {"input node before CON_NODE", "MODULE,GainSISD,g,1,1,A,B\nCON_NODE,A\n",
         "read_module_and_conNode_data() Processing Input Ports: Connection Node \"A\" not found in Connection Node "
         "table!!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"output node unknown", "CON_NODE,A\nMODULE,GainSISD,g,1,1,A,B\n", nullptr,
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"missing port fields", "CON_NODE,A\nMODULE,GainSISD,g,2,0,A\n",
         "Processing Input Ports: Connection Node \"\" not found", "FATAL DSP Compiler ERROR, exiting!!!"},
        {"class case", "MODULE,gainSISD,g,0,0\n", "extract_ModClassParams() Module Class \"gainSISD\" does not  exist!!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"class blank", "MODULE,Gain SISD,g,0,0\n", "extract_ModClassParams() Module Class \"Gain SISD\" does not  exist!!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"param not a number", "MODULE,GainSISD@x,g,0,0\n", nullptr,
         "modClassParams expected to contain number, but could not lexical cast 'x' to integral"},
        {"count not a number", "MODULE,GainSISD,g,one,1\n", nullptr, "invalid stoi argument"},
        {"count negative", "MODULE,GainSISD,g,-1,1\n",
         "read_module_and_conNode_data() Module \"g\": channel count -1 out of range, exiting!!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"count huge", "CON_NODE,\nMODULE,GainSISD,g,2000000000,1\n", "channel count 2000000000 out of range",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        // a field beyond 127 characters is cut and empties the rest of its line
        {"long field", "MODULE,GainSISD," + longName + ",0,0\n", nullptr, "invalid stoi argument"},
        {"duplicate instance", "MODULE,GainSISD,g,0,0\nMODULE,GainSISD,g,0,0\n",
         "read_module_and_conNode_data() Module instance name \"g\" is used more than once!!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"numeric class without number", "MODULE,BiquadSISD,b,1,1,-,-\n",
         "extract_ModClassParams() Module Class \"BiquadSISD\" requires a numeric parameter: \"BiquadSISD@123\"",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"fir order", "MODULE,FirSISD@3,f,1,1,-,-\n", "extract_ModClassParams() FIR Filter order must be >= 4 !!!",
         "FATAL DSP Compiler ERROR, exiting!!!"},
    };
    // Each case writes its netlist to a file and compiles from that path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared per case so that a line from an earlier case cannot satisfy a later one.
        lg::testing::clearCaptured();
        tci::output_handle handle;
        tci::dsp_overlay::overlay overlay;
        // Every refusal, whether from a logged check or from a library exception, ends the compile
        // with -1.
        EXPECT_EQ(tc::compile(write_netlist(c.netlist), handle, overlay), -1);
        if (c.errorLine) {
            // On failure the captured error lines are printed, so the actual message is visible.
            EXPECT_TRUE(lg::testing::captured(c.errorLine)) << ::testing::PrintToString(error_lines());
        }
        EXPECT_TRUE(lg::testing::captured(std::string("could not compile: ") + c.exception))
            << ::testing::PrintToString(error_lines());
    }
}

// A missing file is refused with -1. The overlay still holds the module added beforehand, so a
// failed read does not reset it.
TEST_F(ReaderTest, MissingFileIsRefusedAndOverlayKept) {
    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
    overlay.add_module(ModuleClassIdx::GainSISD, tci::dsp_overlay::dsp_placement(1), "kept");
    const std::string missing = path("nothing-here.txt");
    EXPECT_EQ(tc::compile(missing, handle, overlay), -1);
    EXPECT_TRUE(lg::testing::captured("read_module_and_conNode_data() ERROR: Can't read file: " + missing));
    EXPECT_TRUE(lg::testing::captured("could not compile: FATAL DSP Compiler ERROR, exiting!!!"));
    EXPECT_NE(overlay.serialize_as_json_string().find("kept"), std::string::npos);
}

// Builds a node id marked as connected; off() builds the same id marked not connected.
tci::node on(uint32_t id) { return tci::node(id, tci::node::connected); }
tci::node off(uint32_t id) { return tci::node(id, tci::node::not_connected); }

// Casts the plain numbers to the variant and sample-rate enums. The defaults 0 give variant 0 at
// 48 kHz, as CommentsOnlyGiveTwoDspsAtDefaults reads for text.
tci::dsp_graph graph_of(std::vector<tci::module> modules, uint32_t variant = 0, uint32_t srate = 0) {
    tci::dsp_graph g;
    for (const auto& m : modules) g.add_module(m);
    g.set_hw_variant(static_cast<tci::hw_config::variant>(variant));
    g.set_srate(static_cast<tci::hw_config::srate>(srate));
    return g;
}

// Graph counterpart of error_case_t.
struct graph_error_case_t {
    const char* label;
    tci::dsp_graph graph;
    const char* errorLine;
    const char* exception;
};

TEST_F(ReaderTest, GraphErrorsEndTheCompileWithTheirMessage) {
    using M = tci::module;
    // Variant 3 is refused outright. Class 40 is refused with a message, but class 60 fails in a
    // map lookup, so the two out-of-table classes take different paths. Numeric classes report the
    // class number in place of a name.
    const std::vector<graph_error_case_t> cases = {
        {"variant", graph_of({}, 3), nullptr, "FATAL DSP Compiler ERROR: hw_config not existing"},
        {"class 40", graph_of({M(static_cast<ModuleClassIdx>(40), "x")}),
         "read_module_and_conNode_data() Module Class \"40\" does not  exist!!!", "FATAL DSP Compiler ERROR, exiting!!!"},
        {"unknown class", graph_of({M(static_cast<ModuleClassIdx>(60), "x")}), nullptr, "invalid map<K, T> key"},
        {"numeric without params", graph_of({M(ModuleClassIdx::BiquadSISD, "b", {on(1)}, {on(2)}, {})}),
         "read_module_and_conNode_data() Module Class \"4\" requires a numeric parameter: \"4@123\"",
         "FATAL DSP Compiler ERROR, exiting!!!"},
        {"fir order", graph_of({M(ModuleClassIdx::FirSIMD, "f", {on(1), on(2)}, {on(3), on(4)}, {3})}),
         "read_module_and_conNode_data() FIR Filter order must be >= 4 !!!", "FATAL DSP Compiler ERROR, exiting!!!"},
        {"duplicate instance",
         graph_of({M(ModuleClassIdx::GainSISD, "g", {on(1)}, {on(2)}, {}), M(ModuleClassIdx::GainSISD, "g", {on(2)}, {on(3)}, {})}),
         "Module instance name \"g\" is used more than once!!!", "FATAL DSP Compiler ERROR, exiting!!!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        lg::testing::clearCaptured();
        tci::output_handle handle;
        tci::dsp_overlay::overlay overlay;
        // A sentinel array that must come back unchanged after each failed compile.
        nlohmann::json defs = nlohmann::json::array({1, 2});
        EXPECT_EQ(tc::compile(c.graph, handle, overlay, defs), -1);
        if (c.errorLine) {
            EXPECT_TRUE(lg::testing::captured(c.errorLine)) << ::testing::PrintToString(error_lines());
        }
        EXPECT_TRUE(lg::testing::captured(std::string("could not compile: ") + c.exception))
            << ::testing::PrintToString(error_lines());
        EXPECT_EQ(defs, nlohmann::json::array({1, 2})) << "a failed compile leaves the definitions alone";
    }
}

TEST_F(ReaderTest, CommentsOnlyGiveTwoDspsAtDefaults) {
    tc::compile_context ctx;
    // Comment lines, a commented-out MODULE, blank lines and unknown keywords are all skipped
    // without error.
    read_text(ctx, "# a comment\n#MODULE,GainSISD,g,0,0\n\nUNKNOWN,1,2\n");
    EXPECT_TRUE(ctx.modulePV.empty());
    EXPECT_EQ(ctx.hwSetting.hwVariant, 0u);
    EXPECT_EQ(ctx.hwSetting.sampleRateKHz, 48u);
    ASSERT_EQ(ctx.dspList.size(), 2u);
    EXPECT_EQ(ctx.dspList.front().dspId, 0u);
    EXPECT_EQ(ctx.dspList.back().dspId, 5u);
    for (const auto& d : ctx.dspList) EXPECT_EQ(d.sampleRate, 48000u);
    // DSP 0 and DSP 5 share every capacity except entries 7 and 8, which are swapped: 40/256 on
    // DSP 0 and 256/40 on DSP 5.
    EXPECT_EQ(ctx.dspList.front().capacity,
              (std::vector<uint32_t>{8797, 24575, 40960, 24576, 16777216, 512, 4094, 40, 256}));
    EXPECT_EQ(ctx.dspList.back().capacity,
              (std::vector<uint32_t>{8797, 24575, 40960, 24576, 16777216, 512, 4094, 256, 40}));
}

TEST_F(ReaderTest, HardwareLineChoosesBoardRateAndCapacity) {
    // Expected result for one HW_CONFIG text: stored variant, kHz, cycle capacity, sample rate in
    // Hz, DSP ids, and the smaller of entries 7 and 8 on DSPs 0 and 5.
    struct hw_case_t {
        const char* line;
        uint32_t index, khz, cycles, rate;
        std::vector<uint32_t> ids;
        uint32_t dsp0AlgoIn;
    };
    // Text variants 1 and 2 are both stored as 1, with six DSPs and 144. Variant 0 gives DSPs 0
    // and 5 with 40. 96 kHz gives 4097 cycles. A later HW_CONFIG line replaces an earlier one, and
    // blanks around fields are trimmed.
    const std::vector<hw_case_t> cases = {
        {"HW_CONFIG,1,96\n", 1, 96, 4097, 96000, {0, 1, 2, 3, 4, 5}, 144},
        {"HW_CONFIG,2,48\n", 1, 48, 8797, 48000, {0, 1, 2, 3, 4, 5}, 144},
        {"HW_CONFIG,0,96\n", 0, 96, 4097, 96000, {0, 5}, 40},
        {"HW_CONFIG,1,96\nHW_CONFIG,0,48\n", 0, 48, 8797, 48000, {0, 5}, 40},
        {"HW_CONFIG, 1 , 48 \n", 1, 48, 8797, 48000, {0, 1, 2, 3, 4, 5}, 144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        tc::compile_context ctx;
        read_text(ctx, c.line);
        EXPECT_EQ(ctx.hwSetting.hwVariant, c.index);
        EXPECT_EQ(ctx.hwSetting.sampleRateKHz, c.khz);
        EXPECT_EQ(ctx.dspCapacity[0], c.cycles);
        std::vector<uint32_t> ids;
        for (const auto& d : ctx.dspList) {
            ids.push_back(d.dspId);
            EXPECT_EQ(d.sampleRate, c.rate);
            // Only DSP 0 takes the smaller value in entry 7 and only DSP 5 in entry 8. Every other
            // DSP has 256 in both.
            EXPECT_EQ(d.capacity[7], d.dspId == 0 ? c.dsp0AlgoIn : 256u);
            EXPECT_EQ(d.capacity[8], d.dspId == 5 ? c.dsp0AlgoIn : 256u);
        }
        EXPECT_EQ(ids, c.ids);
    }
}

// In graph form the variant is stored as given (2, not 1), and 2 yields only two DSPs. hwSetting
// keeps 48 kHz, while extSetting holds 96 kHz and the DSP records follow it: 4097 cycles, 96000 Hz
// and 80 in entry 7.
TEST_F(ReaderTest, GraphHardwareUsesVariantAsIndex) {
    tc::compile_context ctx;
    read_graph(ctx, graph_of({}, 2, 1));
    EXPECT_EQ(ctx.hwSetting.hwVariant, 2u);
    EXPECT_EQ(ctx.hwSetting.sampleRateKHz, 48u);
    EXPECT_EQ(ctx.extSetting.hwVariant, 0u);
    EXPECT_EQ(ctx.extSetting.sampleRateKHz, 96u);
    EXPECT_EQ(ctx.dspCapacity[0], 4097u);
    ASSERT_EQ(ctx.dspList.size(), 2u);
    EXPECT_EQ(ctx.dspList.front().capacity[7], 80u);
    EXPECT_EQ(ctx.dspList.front().sampleRate, 96000u);

    tc::compile_context board;
    read_graph(board, graph_of({}, 1, 0));
    // Graph variant 1 gives the six-DSP layout at 48000 Hz.
    EXPECT_EQ(board.dspList.size(), 6u);
    EXPECT_EQ(board.dspList.front().sampleRate, 48000u);
}

TEST_F(ReaderTest, PortsNodesAndFlagsFromText) {
    tc::compile_context ctx;
    // Lines may end in \r\n or have no line feed, and fields are trimmed of spaces and tabs. A
    // repeated CON_NODE is ignored, and "-" and names beginning "NC_" never become nodes, while
    // plain "NC" does. Fields past the declared ports ("extra") are ignored.
    read_text(ctx,
              "CON_NODE,A\r\n"
              "CON_NODE , B \n"
              "CON_NODE,A\n"          // a second time: ignored
              "CON_NODE,-\n"          // unconnected names are never nodes
              "CON_NODE,NC_x\n"
              "CON_NODE,N\n"
              "CON_NODE,NC\n"
              "MODULE,Input,Input,0,2,A,B\n"
              " MODULE , GainSISD ,\tg\t, 2, 2 , A , B , N , NC , extra\n"
              "MODULE,GainSISD,open,3,0,-,NC_,NC_foo\n"
              "MODULE,RouterSISD,r,2,1,-,N,NC\n"
              "MODULE,Output,Output,1,0,NC");  // last line without a line feed
    ASSERT_EQ(ctx.modulePV.size(), 5u);
    std::vector<std::string> names;
    for (const auto& n : ctx.conNodeV) names.push_back(n.name);
    // Nodes are indexed in first-declaration order, so NC is index 3.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "N", "NC"}));
    EXPECT_EQ(ctx.conNodeIdxMap.at("NC"), 3u);

    const Module& g = *ctx.modulePV[ctx.nameToModuleIdxMap.at("g")];
    EXPECT_EQ(g.modName, "g");
    EXPECT_EQ(g.nrOfInputs, 2u);
    // A plain processing module reads as ioMask 3.
    EXPECT_EQ(g.ioMask, 3u);
    // Each module points at the context's own hardware setting rather than at a copy.
    EXPECT_EQ(g.hwSettingP, &ctx.hwSetting);
    // Input ports 0 and 1 map to nodes A (0) and B (1). Outputs map to N (2) and NC (3).
    EXPECT_EQ(g.inpConNodeM, (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}}));
    EXPECT_EQ(g.outConNodeM, (std::map<uint32_t, uint32_t>{{0, 2}, {1, 3}}));
    EXPECT_TRUE(g.inpConsecutive);

    EXPECT_FALSE(ctx.modulePV[2]->inpConsecutive) << "open inputs clear the flag";
    EXPECT_TRUE(ctx.modulePV[2]->inpConNodeM.empty());
    EXPECT_TRUE(ctx.modulePV[3]->inpConsecutive) << "a router keeps it";
    EXPECT_TRUE(ctx.modulePV[4]->inpConsecutive) << "so does the Output module";

    // node A: written by Input output 0, read by g input 0
    ASSERT_EQ(ctx.conNodeV[0].sources.size(), 1u);
    EXPECT_EQ(ctx.conNodeV[0].sources[0].modIdx, 0u);
    EXPECT_EQ(ctx.conNodeV[0].sources[0].port, 0u);
    ASSERT_EQ(ctx.conNodeV[0].destinations.size(), 1u);
    EXPECT_EQ(ctx.conNodeV[0].destinations[0].modIdx, 1u);
    // node NC: written by g output 1 and by the router, read by Output
    EXPECT_EQ(ctx.conNodeV[3].sources.size(), 2u);
    EXPECT_EQ(ctx.conNodeV[3].destinations.size(), 1u);
    EXPECT_EQ(ctx.conNodeV[2].destinations.size(), 1u);
    // DSP 0 receives the Input module's nodes as algorithm inputs
    EXPECT_EQ(ctx.dspList.front().algoInConNodeS, (std::set<uint32_t>{0, 1}));
    // DSP 5 gets no algorithm inputs from the reader.
    EXPECT_TRUE(ctx.dspList.back().algoInConNodeS.empty());
}

TEST_F(ReaderTest, FieldOfExactly127CharactersIsKept) {
    // 127 characters is the longest field kept whole.
    const std::string name(127, 'n');
    tc::compile_context ctx;
    read_text(ctx, "MODULE,GainSISD," + name + ",0,0\n");
    ASSERT_EQ(ctx.modulePV.size(), 1u);
    EXPECT_EQ(ctx.modulePV[0]->modName, name);
}

TEST_F(ReaderTest, SimdCountsAreRoundedUp) {
    tc::compile_context ctx;
    read_text(ctx, "CON_NODE,A\nCON_NODE,B\nCON_NODE,C\n"
                   "MODULE,GainSIMD,v,3,3,A,B,C,-,-,-\nMODULE,GainSISD,s,3,3,A,B,C,-,-,-\n");
    // A SIMD count of 3 is raised to 4 for both inputs and outputs, and the padded module is not
    // input-consecutive. The SISD module keeps 3 and stays consecutive.
    EXPECT_EQ(ctx.modulePV[0]->nrOfInputs, 4u);
    EXPECT_EQ(ctx.modulePV[0]->nrOfOutputs, 4u);
    EXPECT_FALSE(ctx.modulePV[0]->inpConsecutive);
    EXPECT_EQ(ctx.modulePV[1]->nrOfInputs, 3u);
    EXPECT_EQ(ctx.modulePV[1]->nrOfOutputs, 3u);
    EXPECT_TRUE(ctx.modulePV[1]->inpConsecutive);
}

TEST_F(ReaderTest, GraphAndTextFormsReadAlike) {
    using M = tci::module;
    // Graph node ids 1 to 5 play the part of text nodes N1 to N5. Unconnected graph nodes
    // correspond to "-" and "NC_8" in the text.
    const auto graph = graph_of({M(ModuleClassIdx::Input, "Input", {}, {on(1), on(2), off(9)}, {}),
                                 M(ModuleClassIdx::GainSIMD, "v", {on(1), on(2), off(7)}, {on(3), on(4), on(5)}, {5}),
                                 M(ModuleClassIdx::GainSISD, "s", {on(3), on(5)}, {off(8)}, {})});
    tc::compile_context fromGraph, fromText;
    read_graph(fromGraph, graph);
    read_text(fromText, "CON_NODE,N1\nCON_NODE,N2\nCON_NODE,N3\nCON_NODE,N4\nCON_NODE,N5\n"
                        "MODULE,Input,Input,0,3,N1,N2,-\n"
                        "MODULE,GainSIMD,v,3,3,N1,N2,-,N3,N4,N5\n"
                        "MODULE,GainSISD,s,2,1,N3,N5,NC_8\n");
    ASSERT_EQ(fromGraph.modulePV.size(), fromText.modulePV.size());
    for (std::size_t i = 0; i < fromGraph.modulePV.size(); ++i) {
        const Module& a = *fromGraph.modulePV[i];
        const Module& b = *fromText.modulePV[i];
        SCOPED_TRACE(a.modName);
        EXPECT_EQ(a.modName, b.modName);
        EXPECT_EQ(a.nrOfInputs, b.nrOfInputs);
        EXPECT_EQ(a.nrOfOutputs, b.nrOfOutputs);
        EXPECT_EQ(a.ioMask, b.ioMask);
        EXPECT_EQ(a.inpConsecutive, b.inpConsecutive);
        EXPECT_EQ(a.paramsV, b.paramsV) << "GainSIMD takes no parameter in either form";
        EXPECT_EQ(a.inpConNodeM, b.inpConNodeM);
        EXPECT_EQ(a.outConNodeM, b.outConNodeM);
    }
    // The two forms must also build the same node name-to-index map and the same algorithm inputs
    // for DSP 0.
    EXPECT_EQ(fromGraph.conNodeIdxMap, fromText.conNodeIdxMap);
    EXPECT_EQ(fromGraph.dspList.front().algoInConNodeS, fromText.dspList.front().algoInConNodeS);
}

// Damaged netlists end with an exception, never with a crash or a runaway allocation.
TEST_F(ReaderTest, ScrambledNetlistsFailCleanly) {
    // The tokens mix keywords, real and misspelt class names, @ parameters with and without
    // numbers, blanks, separators, \r, counts at and past the 32-bit limit, and a 140-character
    // field over the length cap.
    const std::vector<std::string> tokens = {
        "MODULE", "CON_NODE", "HW_CONFIG", "#", "GainSISD", "GainSIMD", "DelaySISD@", "FirSIMD@2", "BiquadSISD@7",
        "Input", "Output", "RouterSISD", "-", "NC_", "A", "B", "", " ", "\t", "0", "1", "2", "3", "-1", "96", "48",
        "65536", "4294967296", "@", ",", "\r", std::string(140, 'z'), "MixerSIMD", "MeterPeakSISD"};
    // A fixed seed makes each of the 300 rounds repeat exactly, and SCOPED_TRACE prints the
    // failing text.
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int lines = 1 + static_cast<int>(random() % 12);
        for (int l = 0; l < lines; ++l) {
            const int fields = 1 + static_cast<int>(random() % 10);
            // Joins 1 to 10 random tokens with commas and no leading comma.
            for (int f = 0; f < fields; ++f) text += (f ? "," : "") + tokens[random() % tokens.size()];
            // One line in four ends in \r\n.
            text += random() % 4 ? "\n" : "\r\n";
        }
        SCOPED_TRACE(text);
        tc::compile_context ctx;
        // Throwing any std::exception counts as a pass. A read that returns must still have set up
        // at least the two default DSPs.
        try {
            read_text(ctx, text);
            EXPECT_GE(ctx.dspList.size(), 2u);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace
}  // namespace pipeline_test
