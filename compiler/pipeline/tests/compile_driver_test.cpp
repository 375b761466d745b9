// The compile driver: which steps end a compile, which files a compile leaves,
// and what the entry points do with the overlay and the definitions.
#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "lumeko/testing/file_size_limit.h"
#include "pipeline_test_util.h"
#include "tavrinocompiler/compile.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh handle and overlay. compile_text writes the netlist to a file before
// compiling it, and out_file appends the name directly to handle.directory().
class CompileDriverTest : public PipelineTest {
protected:
    int compile_text(const std::string& netlist) { return tc::compile(write_netlist(netlist), handle, overlay); }
    bool out_file(const char* name) const { return fs::exists(handle.directory() + name); }

    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
};

// The smallest netlist that compiles: Input feeds g on node A, and g feeds Output on node B.
const char* CHAIN = "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\nMODULE,GainSISD,g,1,1,A,B\n"
                    "MODULE,Output,Output,1,0,B\n";

// g reads B and writes B, so it feeds itself, and detect_loops names it. The original drawing is
// already written with the self-edge 1->1, but the compile stops before the forward drawing and
// the overlay.
TEST_F(CompileDriverTest, LoopReachableFromFirstModuleIsNamed) {
    EXPECT_EQ(compile_text("CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\nMODULE,GainSISD,g,2,1,A,B,B\n"), -1);
    EXPECT_TRUE(lg::testing::captured("detect_loops() Loops detected: g - ; "));
    EXPECT_TRUE(lg::testing::captured("lumeko::devices::tavrinocompiler::compile_internal: DSP Compiler ERROR: loops "
                                      "detected, see above lines for involved Modules."));
    EXPECT_TRUE(lg::testing::captured(
        "could not compile: DSP Compiler ERROR: loops detected, see above lines for involved Modules."));
    EXPECT_NE(read_file(handle.directory() + "graph_orig.dot").find("1->1 [label=-1];"), std::string::npos);
    EXPECT_FALSE(out_file("graph_new_fwd.dot"));
    EXPECT_FALSE(out_file("dsp_ovl.json"));
}

// Input has no outputs, so the a-b cycle cannot be reached from the first module and detect_loops
// finds nothing. The topological sort catches the cycle instead, and its log line and final line
// differ in wording.
TEST_F(CompileDriverTest, LoopOutOfReachIsCaughtBySort) {
    EXPECT_EQ(compile_text("CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,0\nMODULE,GainSISD,a,1,1,A,B\n"
                           "MODULE,GainSISD,b,1,1,B,A\n"),
              -1);
    EXPECT_FALSE(lg::testing::captured("Loops detected"));
    EXPECT_TRUE(lg::testing::captured("lumeko::devices::tavrinocompiler::compile_internal: Topological sort: loops "
                                      "detected, see above lines for involved Modules."));
    EXPECT_TRUE(lg::testing::captured("could not compile: Topological sort: DSP Compiler ERROR: Graph has loops!"));
    EXPECT_FALSE(out_file("dsp_ovl.json"));
}

// G feeds the gain named "Input" on A, and the auxiliary edge from "Input" back to G closes the
// loop.
TEST_F(CompileDriverTest, LoopClosedByAuxiliaryEdgeIsRefused) {
    // a gain named "Input" fed by a generator: the generator is hung from "Input"
    EXPECT_EQ(compile_text("CON_NODE,A\nCON_NODE,B\nMODULE,GainSISD,G,0,1,A\nMODULE,GainSISD,Input,1,1,A,B\n"
                           "MODULE,Output,Output,1,0,B\n"),
              -1);
    EXPECT_TRUE(lg::testing::captured("lumeko::devices::tavrinocompiler::compile_internal() Graph has loops!\nExiting!!!"));
    EXPECT_TRUE(lg::testing::captured("could not compile: DSP Compiler ERROR: Graph has loops!\nExiting!!!"));
}

// Three lines: each drawing that cannot be opened, and the rank writer, which is tried all the
// same; the compile goes on past them.
TEST_F(CompileDriverTest, UnwritableOutputDirectoryLogsEveryDrawingOnce) {
    // With the directory gone, every file open fails. The compile still runs on to the placement,
    // and the loader files end it.
    fs::remove_all(handle.directory());
    compile_text(CHAIN);
    const std::string dir = handle.directory();
    const std::vector<std::string> expected = {
        "lumeko::devices::tavrinocompiler::write_graph() Can't write dot file: " + dir + "graph_orig.dot",
        "lumeko::devices::tavrinocompiler::write_graph() Can't write dot file: " + dir + "graph_new_fwd.dot",
        "lumeko::devices::tavrinocompiler::graphviz_rank_writer() Can't write dot file: " + dir + "graph_new_fwd.dot"};
    // Only the drawing lines are compared, so the other errors do not affect the expected list.
    std::vector<std::string> drawings;
    for (const auto& line : error_lines())
        if (line.find("dot file") != std::string::npos) drawings.push_back(line);
    EXPECT_EQ(drawings, expected) << ::testing::PrintToString(error_lines());
    // The compile went on to the placement, whose loader files end it.
    ASSERT_FALSE(error_lines().empty());
    EXPECT_EQ(error_lines().back(), "could not compile: FATAL DSP Compiler ERROR, exiting!!!");
}

// The chain with a meter (an auxiliary edge to Output) and modules joined to nothing: these are
// pruned and placed nowhere, so they fill the drawings alone and make them larger than any
// loader or overlay file.
std::string padded_chain() {
    // Each module joined to nothing has '-' on both sides. The long names exist only to make the
    // drawings large.
    std::string net = "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\nMODULE,GainSISD,g,1,1,A,B\n"
                      "MODULE,MeterPeakSISD,m,1,0,B\nMODULE,Output,Output,1,0,B\n";
    for (int i = 0; i < 30; ++i) net += "MODULE,GainSISD,module_joined_to_nothing_" + std::to_string(i) + ",1,1,-,-\n";
    return net;
}

// A drawing or the control definitions that cannot be written whole (the file-size limit here)
// are removed and logged with the reason; the compile goes on, its result and every other file as
// without the limit.
TEST_F(CompileDriverTest, DrawingOrDefinitionsCutShortAreLeftOutAndTheCompileGoesOn) {
    // An unlimited run first, whose file sizes set the limits and whose contents are the reference
    // for every limited run.
    const std::string netlist = write_netlist(padded_chain());
    ASSERT_EQ(tc::compile(netlist, handle, overlay), 0) << ::testing::PrintToString(error_lines());
    const std::vector<std::string> names = {"graph_orig.dot", "graph_new_fwd.dot", "Overlay_DSP_0.ldr",
                                            "Overlay_DSP_5.ldr", "dsp_ovl.json", "dsp_ovl.fb",
                                            "dsp_mod_Class_Control_def.json"};
    std::map<std::string, std::string> whole;
    for (const auto& name : names) whole[name] = read_file(handle.directory() + name);
    const std::size_t orig = whole["graph_orig.dot"].size();
    const std::size_t fwd = whole["graph_new_fwd.dot"].size();
    // write_graph alone writes everything before "{ rank" plus its own closing "}\n". A limit of
    // beforeRanks - 1 therefore cuts write_graph, while fwd - 1 lets it through and cuts only the
    // rank writer.
    const std::size_t beforeRanks = whole["graph_new_fwd.dot"].find("{ rank") + 2;  // with write_graph's "}\n"
    std::size_t essential = 0;
    for (const char* name : {"Overlay_DSP_0.ldr", "Overlay_DSP_5.ldr", "dsp_ovl.json", "dsp_ovl.fb"})
        essential = std::max(essential, whole[name].size());
    // Each limit cuts its file and every file the compile must have whole fits below it.
    ASSERT_LT(essential, orig - 1);
    ASSERT_LT(orig, beforeRanks - 1);
    ASSERT_LT(beforeRanks, fwd - 1);
    ASSERT_LT(fwd, 20000u);
    ASSERT_GT(whole["dsp_mod_Class_Control_def.json"].size(), 20000u);

    const std::string orig_line = "write_graph() Can't write dot file: {}graph_orig.dot, error: File too large";
    const std::string fwd_line = "write_graph() Can't write dot file: {}graph_new_fwd.dot, error: File too large";
    const std::string rank_open_line = "graphviz_rank_writer() Can't write dot file: {}graph_new_fwd.dot";
    const std::string rank_line = rank_open_line + ", error: File too large";
    const std::string defs_line =
        "store_modClass_Control_Serialized() Can't write JSON file: {}dsp_mod_Class_Control_def.json, error: File too "
        "large";
    // At orig - 1, the forward drawing is removed after write_graph fails, so the rank writer logs
    // only that it cannot open the file, without a reason. At fwd - 1, the rank writer itself is
    // cut and logs "File too large".
    const struct {
        std::size_t limit;
        std::vector<std::string> gone;
        std::vector<std::string> logged;
    } cases[] = {
        // graph_orig.dot is cut; graph_new_fwd.dot, no smaller, is cut in its turn and not found by the rank
        // writer. The control definitions, larger than any drawing, are cut by every limit.
        {orig - 1,
         {"graph_orig.dot", "graph_new_fwd.dot", "dsp_mod_Class_Control_def.json"},
         {orig_line, fwd_line, rank_open_line, defs_line}},
        {beforeRanks - 1,
         {"graph_new_fwd.dot", "dsp_mod_Class_Control_def.json"},
         {fwd_line, rank_open_line, defs_line}},
        {fwd - 1, {"graph_new_fwd.dot", "dsp_mod_Class_Control_def.json"}, {rank_line, defs_line}},
        {20000, {"dsp_mod_Class_Control_def.json"}, {defs_line}},
    };
    for (const auto& c : cases) {
        tci::output_handle cut;
        tci::dsp_overlay::overlay placed;
        lg::testing::clearCaptured();
        // -2 differs from both results compile returns, so a compile that never ran would show.
        int result = -2;
        {
            lumeko::testing::FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.set());
            result = tc::compile(netlist, cut, placed);
        }
        EXPECT_EQ(result, 0) << c.limit << ": " << ::testing::PrintToString(error_lines());
        for (const auto& line : c.logged) {
            // The line is a runtime string with a {} placeholder for the directory, hence
            // fmt::runtime.
            const std::string text = fmt::format(fmt::runtime(line), cut.directory());
            EXPECT_TRUE(lg::testing::captured(text)) << c.limit << ": " << text << "\n"
                                                     << ::testing::PrintToString(error_lines());
        }
        // The exact count fails the test on any error line beyond the expected ones.
        EXPECT_EQ(error_lines().size(), c.logged.size()) << c.limit << ": " << ::testing::PrintToString(error_lines());
        for (const auto& name : names) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
            EXPECT_EQ(fs::exists(cut.directory() + name), !gone) << c.limit << ": " << name;
            if (!gone) {
                // A surviving file must match the unlimited run byte for byte, so cutting one file
                // changes no other.
                EXPECT_TRUE(read_file(cut.directory() + name) == whole[name]) << c.limit << ": " << name;
            }
        }
    }
}

// read_graph takes the hardware variant from the graph. For variant 2, ids 0 and 5 create Input
// and Output with 80 channels each, and id 3 creates nothing, so the size stays 2.
TEST_F(CompileDriverTest, CreatedInputAndOutputFollowTheHardware) {
    tc::compile_context ctx;
    read_graph(ctx, [] {
        tci::dsp_graph g;
        g.set_hw_variant(tci::hw_config::hw_variant_2);
        return g;
    }());
    tc::add_io_module(0, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);
    tc::add_io_module(5, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);
    tc::add_io_module(3, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);
    ASSERT_EQ(ctx.modulePV.size(), 2u);
    EXPECT_EQ(ctx.modulePV[0]->modName, "Input");
    EXPECT_EQ(ctx.modulePV[0]->nrOfOutputs, 80u);
    EXPECT_EQ(ctx.modulePV[0]->ioMask, 0x0Eu);
    EXPECT_EQ(ctx.modulePV[1]->modName, "Output");
    EXPECT_EQ(ctx.modulePV[1]->nrOfInputs, 80u);
    EXPECT_EQ(ctx.modulePV[1]->hwSettingP, &ctx.hwSetting);
    EXPECT_EQ(ctx.nameToModuleIdxMap.at("Output"), 1u);
    for (const auto w : ctx.modulePV[1]->weightV) EXPECT_EQ(w, 0u);
}

// The graph form clears the stale overlay entry and replaces the definitions with 51, one per
// named class. The forward drawing lists an extra 0->2 edge first, then the two node edges, then
// one rank line per vertex.
TEST_F(CompileDriverTest, GraphFormResetsOverlayAndFillsDefinitions) {
    using M = tci::module;
    const auto on = [](uint32_t id) { return tci::node(id, tci::node::connected); };
    tci::dsp_graph graph;
    graph.add_module(M(ModuleClassIdx::Input, "Input", {}, {on(1)}, {}));
    graph.add_module(M(ModuleClassIdx::GainSISD, "g", {on(1)}, {on(2)}, {}));
    graph.add_module(M(ModuleClassIdx::Output, "Output", {on(2)}, {}, {}));
    overlay.add_module(ModuleClassIdx::GainSISD, tci::dsp_overlay::dsp_placement(1), "stale");
    nlohmann::json defs = nlohmann::json::array({"old"});
    EXPECT_EQ(tc::compile(graph, handle, overlay, defs), 0) << ::testing::PrintToString(error_lines());
    EXPECT_EQ(defs.size(), 51u);
    const std::string json = overlay.serialize_as_json_string();
    EXPECT_EQ(json.find("stale"), std::string::npos);
    EXPECT_NE(json.find("\"g\""), std::string::npos);
    for (const char* f : {"graph_orig.dot", "graph_new_fwd.dot", "dsp_ovl.json", "dsp_ovl.fb",
                          "dsp_mod_Class_Control_def.json"})
        EXPECT_TRUE(out_file(f)) << f;
    // The file is the same text as the in-memory serialization.
    EXPECT_EQ(read_file(handle.directory() + "dsp_ovl.json"), json);
    EXPECT_EQ(read_file(handle.directory() + "graph_new_fwd.dot"),
              "digraph G {\ngraph [\nrankdir=LR, ratio=fill];\n0[label=Input];\n1[label=g];\n2[label=Output];\n"
              "0->2 [label=-1];\n0->1 [label=-1];\n1->2 [label=-1];\n"
              "{ rank = same; 0 }\n{ rank = same; 1 }\n{ rank = same; 2 }\n}\n");
}

// The text form adds to the overlay without clearing it, so the earlier entry stays beside g.
TEST_F(CompileDriverTest, TextFormKeepsEarlierOverlayEntries) {
    overlay.add_module(ModuleClassIdx::GainSISD, tci::dsp_overlay::dsp_placement(1), "earlier");
    EXPECT_EQ(compile_text(CHAIN), 0) << ::testing::PrintToString(error_lines());
    const std::string json = overlay.serialize_as_json_string();
    EXPECT_NE(json.find("earlier"), std::string::npos);
    EXPECT_NE(json.find("\"g\""), std::string::npos);
    EXPECT_TRUE(out_file("dsp_mod_Class_Control_def.json"));
}

// A directory at the definitions path makes the open fail. This is logged, yet the result is still
// 0 and the overlay file is written. Once the directory is removed, the next compile writes all 51
// definitions.
TEST_F(CompileDriverTest, ThreeArgumentGraphFormWritesDefinitionsAndSurvivesUnwritableFile) {
    tci::dsp_graph graph;
    graph.add_module(tci::module(ModuleClassIdx::Input, "Input"));
    // a directory where the definitions file should be: it cannot be opened
    fs::create_directories(handle.directory() + "dsp_mod_Class_Control_def.json");
    EXPECT_EQ(tc::compile(graph, handle, overlay), 0) << ::testing::PrintToString(error_lines());
    EXPECT_TRUE(lg::testing::captured("store_modClass_Control_Serialized() Can't write JSON file: " + handle.directory() +
                                      "dsp_mod_Class_Control_def.json"));
    EXPECT_TRUE(out_file("dsp_ovl.json"));

    fs::remove(handle.directory() + "dsp_mod_Class_Control_def.json");
    EXPECT_EQ(tc::compile(graph, handle, overlay), 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(handle.directory() + "dsp_mod_Class_Control_def.json")).size(), 51u);
}

// 260 × 16777216 = 4362076160, which passes 2^32 (256 × 16777216). With saturating sums, the total
// stops at 0xFFFFFFFF instead of wrapping to a small value that would fit. A DSP whose delay
// memory one delay already fills takes at most one, and the placement map has six DSPs, so at most
// 6 are placed.
TEST_F(CompileDriverTest, WeightsNeverFitByWrappingRound) {
    // A delay whose memory weight would wrap round 32 bits is refused by its class.
    EXPECT_EQ(compile_text("CON_NODE,A\nCON_NODE,B\nCON_NODE,C\nMODULE,Input,Input,0,2,A,B\n"
                           "MODULE,DelaySISD@2147483647,d,2,2,A,B,C,-\nMODULE,Output,Output,1,0,C\n"),
              -1);
    // 260 delays of a whole DSP's delay memory each: their sum passes 2^32, yet only
    // one fits per DSP, so the compile reports unplaced modules.
    std::string net = "HW_CONFIG,1,48\nCON_NODE,n0\nMODULE,Input,Input,0,1,n0\n";
    const int count = 260;
    for (int i = 1; i <= count; ++i) net += "CON_NODE,n" + std::to_string(i) + "\n";
    for (int i = 1; i <= count; ++i)
        net += "MODULE,DelaySISD@16777216,d" + std::to_string(i) + ",1,1,n" + std::to_string(i - 1) + ",n" +
               std::to_string(i) + "\n";
    net += "MODULE,Output,Output,1,0,n" + std::to_string(count) + "\n";
    // The unplaced delays make the compile fail, yet dsp_ovl.json is still read back to count the
    // delays that were placed.
    EXPECT_EQ(compile_text(net), -1);
    const std::string json = read_file(handle.directory() + "dsp_ovl.json");
    int placed = 0;
    for (int i = 1; i <= count; ++i) placed += json.find("\"d" + std::to_string(i) + "\"") != std::string::npos;
    EXPECT_LE(placed, 6) << "one delay per DSP at most";
}

}  // namespace
}  // namespace pipeline_test
