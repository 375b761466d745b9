// The module graph built from the read modules, the consecutive-input check,
// the two drawings with their rank lines, and loop detection.
#include <cstdlib>

#include "pipeline_test_util.h"

namespace pipeline_test {
namespace {

class ModuleGraphTest : public PipelineTest {
protected:

    // Reads the netlist and builds the graph as the driver does.
    void build(tc::compile_context& ctx, const std::string& netlist) {
        // The order matters: the missing Input and Output are appended to modulePV after the read
        // modules, so they take the last indices (the created Output becomes vertex 3 in the first
        // test). Vertices are made next, and only then are edges added between them.
        read_text(ctx, netlist);
        // Input and Output are only created when the netlist does not name them, so a netlist that
        // declares them keeps its own indices (Output is vertex 1 in the parallel-edge test).
        if (ctx.nameToModuleIdxMap.count("Input") == 0)
            tc::add_io_module(0, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);
        if (ctx.nameToModuleIdxMap.count("Output") == 0)
            tc::add_io_module(5, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);
        tc::add_module_vertices(ctx);
        tc::add_input_output_edge(ctx);
        tc::add_connection_edges(ctx);
    }

    // Lists each edge as "source->target:weight" in the order boost::edges yields them, so a test
    // checks both which edges exist and their order.
    static std::vector<std::string> edges(const tc::module_graph_t& g) {
        std::vector<std::string> out;
        for (auto [e, end] = boost::edges(g); e != end; ++e)
            out.push_back(std::to_string(boost::source(*e, g)) + "->" + std::to_string(boost::target(*e, g)) + ":" +
                          std::to_string(g[*e].weight));
        return out;
    }
};

TEST_F(ModuleGraphTest, EdgesInputOutputFirstThenBySourceAndTarget) {
    tc::compile_context ctx;
    build(ctx, "CON_NODE,A\nCON_NODE,B\nCON_NODE,C\nCON_NODE,D\nCON_NODE,E\n"
               "MODULE,GainSISD,g,3,3,A,B,C,D,D,E\n"   // three outputs into one module: one edge
               "MODULE,GainSISD,h,2,1,D,E,-\n"
               "MODULE,Input,Input,0,4,A,B,C,D\n");   // Input also feeds h directly
    // vertices: g 0, h 1, Input 2, Output 3 (created)
    EXPECT_EQ(ctx.modulePV[3]->modName, "Output");
    // An Output created by build has 40 inputs here, though no netlist line gives it any.
    EXPECT_EQ(ctx.modulePV[3]->nrOfInputs, 40u);
    // The Input->Output edge comes first, and connection edges follow sorted by source then
    // target. g's three connections into h (D, D, E) collapse to the single edge 0->1. Every edge
    // here carries weight -1.
    EXPECT_EQ(edges(ctx.graph), (std::vector<std::string>{"2->3:-1", "0->1:-1", "2->0:-1", "2->1:-1"}));
    // nvMap maps a module name to its vertex index.
    EXPECT_EQ(ctx.nvMap.at("h"), 1u);
}

TEST_F(ModuleGraphTest, InputToOutputConnectionAddsParallelEdgeAndSelfFeedAddsSelfEdge) {
    tc::compile_context ctx;
    build(ctx, "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\nMODULE,Output,Output,1,0,A\n"
               "MODULE,GainSISD,s,1,1,B,B\n");
    // The Input->Output edge added by build and the netlist's own connection from Input to Output
    // stay separate, giving two 0->1 edges. s reads its own output B, which gives the self-edge
    // 2->2.
    EXPECT_EQ(edges(ctx.graph), (std::vector<std::string>{"0->1:-1", "0->1:-1", "2->2:-1"}));
}

TEST_F(ModuleGraphTest, ConsecutiveInputsFollowSourceOutputPorts) {
    struct case_t {
        const char* label;
        const char* netlist;
        bool keeps;
    };
    const char* io = "CON_NODE,A\nCON_NODE,B\nCON_NODE,C\nCON_NODE,D\nCON_NODE,X\n"
                     "MODULE,Input,Input,0,4,A,B,C,D\n";
    const std::vector<case_t> cases = {
        {"0 1 2", "MODULE,GainSISD,g,3,0,A,B,C\n", true},
        {"0 2 3", "MODULE,GainSISD,g,3,0,A,C,D\n", false},
        {"2 1 0", "MODULE,GainSISD,g,3,0,C,B,A\n", false},
        {"one input", "MODULE,GainSISD,g,1,0,D\n", true},
        {"two sources", "MODULE,GainSISD,o,0,1,X\nMODULE,GainSISD,g,2,0,A,X\n", false},
        {"open port is skipped", "MODULE,RouterSISD,g,3,0,A,-,B\n", true},
    };
    // Input drives A, B, C, D from output ports 0 to 3. g keeps inpConsecutive only when all its
    // inputs come from one source on ports rising by one in input order. For example, C,B,A reads
    // ports 2,1,0 and fails, while A,-,B skips the open port and reads 0,1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tc::compile_context ctx;
        build(ctx, std::string(io) + c.netlist);
        // Uses the graph and conNodeV that build filled to find each input's source and port.
        tc::check_consecutive_inputs(ctx.modulePV, ctx.graph, ctx.conNodeV);
        EXPECT_EQ(ctx.modulePV[ctx.nameToModuleIdxMap.at("g")]->inpConsecutive, c.keeps);
        // Output, which nothing is connected to in these cases, keeps the flag in every case.
        EXPECT_TRUE(ctx.modulePV[ctx.nameToModuleIdxMap.at("Output")]->inpConsecutive);
    }
}

TEST_F(ModuleGraphTest, NodeWithTwoSourcesCountsBoth) {
    // Input writes A on two ports, so node A has two source ports and both are counted. A,A,B
    // gives g ports 0,1,2, while A,A,-,B leaves port 2 out and clears the flag.
    const char* head = "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,4,A,A,B,-\n";
    tc::compile_context keeps, clears;
    build(keeps, std::string(head) + "MODULE,GainSISD,g,2,0,A,B\n");  // ports 0, 1, 2
    build(clears, "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,4,A,A,-,B\nMODULE,GainSISD,g,2,0,A,B\n");
    tc::check_consecutive_inputs(keeps.modulePV, keeps.graph, keeps.conNodeV);
    tc::check_consecutive_inputs(clears.modulePV, clears.graph, clears.conNodeV);
    // modulePV[1] is g, the module read after Input.
    EXPECT_TRUE(keeps.modulePV[1]->inpConsecutive);
    EXPECT_FALSE(clears.modulePV[1]->inpConsecutive);
}

TEST_F(ModuleGraphTest, DrawingHasTheWriterLayoutAndEscapedNames) {
    tc::compile_context ctx;
    build(ctx, "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\n"
               "MODULE,GainSISD,my gain,1,1,A,B\nMODULE,GainSISD,a\"b,1,0,B\nMODULE,GainSISD,-3.5,0,0\n"
               "MODULE,GainSISD,9x,0,0\nMODULE,GainSISD,_k9,0,0\n");
    const std::string file = path("g.dot");
    tc::write_graph(file, ctx.graph);
    // Names dot reads as identifiers or numerals (Input, -3.5, _k9) stay bare. A blank, a quote or
    // a leading digit before letters (9x) forces quotes, and the quote is backslash-escaped. The
    // created Output is vertex 6, and edges follow the vertices.
    EXPECT_EQ(read_file(file),
              "digraph G {\n"
              "graph [\n"
              "rankdir=LR, ratio=fill];\n"
              "0[label=Input];\n"
              "1[label=\"my gain\"];\n"
              "2[label=\"a\\\"b\"];\n"
              "3[label=-3.5];\n"
              "4[label=\"9x\"];\n"
              "5[label=_k9];\n"
              "6[label=Output];\n"
              "0->6 [label=-1];\n"
              "0->1 [label=-1];\n"
              "1->2 [label=-1];\n"
              "}\n");
}

TEST_F(ModuleGraphTest, RankLinesReplaceTheClosingBrace) {
    tc::compile_context ctx;
    build(ctx, "MODULE,Input,Input,0,0\nMODULE,Output,Output,0,0\n");
    const std::string file = path("r.dot");
    tc::write_graph(file, ctx.graph);
    // Each inner list becomes one "rank = same" line in the given order, even when it is empty,
    // and a new closing brace follows. In every call here the last argument is the number of lists
    // minus one.
    tc::graphviz_rank_writer(file, {{0}, {}, {1, 0}}, 2);
    EXPECT_EQ(read_file(file),
              "digraph G {\ngraph [\nrankdir=LR, ratio=fill];\n0[label=Input];\n1[label=Output];\n0->1 [label=-1];\n"
              "{ rank = same; 0 }\n{ rank = same; }\n{ rank = same; 1 0 }\n}\n");
}

TEST_F(ModuleGraphTest, UnwritableDrawingIsLoggedOnly) {
    tc::compile_context ctx;
    // An empty netlist still gets the created Input and Output, so there is a graph to write.
    build(ctx, "");
    const std::string file = path("missing-dir/g.dot");
    tc::write_graph(file, ctx.graph);
    // Both writers only log a line when the file cannot be opened; neither throws, so the test
    // reaches the checks below.
    tc::graphviz_rank_writer(file, {{0}}, 0);
    EXPECT_TRUE(lg::testing::captured("lumeko::devices::tavrinocompiler::write_graph() Can't write dot file: " + file));
    EXPECT_TRUE(
        lg::testing::captured("lumeko::devices::tavrinocompiler::graphviz_rank_writer() Can't write dot file: " + file));
}

// Runs Graphviz on the drawings; selected by the "dot" label (see pipeline.cmake).
TEST_F(ModuleGraphTest, DotAcceptsBothDrawings) {
    // Needs the dot program, so the test is skipped unless the variable is set.
    if (std::getenv("LUMEKO_RUN_DOT") == nullptr) GTEST_SKIP() << "runs in the dot-labelled test";
    tc::compile_context ctx;
    build(ctx, "CON_NODE,A\nCON_NODE,B\nMODULE,Input,Input,0,1,A\nMODULE,GainSISD,my \"odd\" gain,1,1,A,B\n"
               "MODULE,Output,Output,1,0,B\n");
    const std::string plain = path("plain.dot");
    const std::string ranked = path("ranked.dot");
    tc::write_graph(plain, ctx.graph);
    tc::write_graph(ranked, ctx.graph);
    // The ranked drawing includes an empty rank, which dot must still accept.
    tc::graphviz_rank_writer(ranked, {{0}, {1}, {}, {2}}, 3);
    for (const auto& f : {plain, ranked}) {
        const std::string cmd = "dot -Tsvg '" + f + "' -o '" + f + ".svg'";
        // Checks dot's exit status and that an SVG came out, printing the drawing on failure.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(f);
        EXPECT_NE(read_file(f + ".svg").find("<svg"), std::string::npos);
    }
}

TEST(ModuleGraphUtilities, LookUpsByName) {
    lg::initializeLogger();
    lg::testing::startCapture();
    world_t w;
    w.add("a", 3);
    w.add("b", 3);
    // A second "a" adds a further vertex with the same name, and the lookup returns the first one,
    // vertex 0.
    w.add("a", 3);
    EXPECT_EQ(tc::get_vertexID_from_name("a", w.graph), 0u);
    // An unknown name both logs a line and throws.
    EXPECT_THROW(tc::get_vertexID_from_name("Input", w.graph), std::runtime_error);
    EXPECT_TRUE(lg::testing::captured(
        "lumeko::devices::tavrinocompiler::get_vertexID_from_name() Source vertex Input not found!!!"));

    const std::map<std::string, uint32_t> nv = {{"a", 0}, {"b", 1}};
    // Names missing from the map log one line per missing end, return 1 and add no edge.
    EXPECT_EQ(tc::add_edge_from_map_by_name(w.graph, nv, "x", "y", -1), 1);
    EXPECT_TRUE(lg::testing::captured(
        "lumeko::devices::tavrinocompiler::add_edge_from_map_by_name() map empty for vertex: x !!!"));
    EXPECT_TRUE(lg::testing::captured(
        "lumeko::devices::tavrinocompiler::add_edge_from_map_by_name() map empty for vertex: y !!!"));
    EXPECT_EQ(boost::num_edges(w.graph), 0u);
    // With both names mapped, the edge b->a is added with the given weight and the call returns 0.
    EXPECT_EQ(tc::add_edge_from_map_by_name(w.graph, nv, "b", "a", -4), 0);
    EXPECT_TRUE(w.has_edge(1, 0, -4));
    lg::testing::stopCapture();
}

// Loops ------------------------------------------------------------------------

TEST(Loops, ReportNamesMembersPerBackEdge) {
    lg::initializeLogger();
    lg::testing::startCapture();
    world_t w;
    const auto in = w.input();  // 0
    const auto a = w.add("A", 3);
    const auto b = w.add("B", 3);
    const auto c = w.add("C", 3);
    w.edge(in, a);
    w.edge(a, a);  // A feeds itself
    w.edge(in, b);
    w.edge(b, c);
    w.edge(c, b);  // B and C feed each other
    tc::loop_list_t loops;
    // detect_loops returns true and fills one member set per loop, in the order found: the
    // self-loop on A, then B and C together. The log line names each member followed by " - " and
    // ends each loop with " ; ".
    EXPECT_TRUE(tc::detect_loops(w.graph, loops));
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops.front(), (std::set<uint32_t>{a}));
    EXPECT_EQ(loops.back(), (std::set<uint32_t>{b, c}));
    EXPECT_TRUE(lg::testing::captured("detect_loops() Loops detected: A - ; B - C - ; "));
    std::vector<std::size_t> order;
    // The cyclic graph fails the sort with 1 and logs a fatal line.
    EXPECT_EQ(tc::do_top_sort(w.graph, order), 1);
    EXPECT_TRUE(lg::testing::captured(
        "lumeko::devices::tavrinocompiler::do_top_sort() FATAL ERROR: The graph must be a DAG. !!!"));
    lg::testing::stopCapture();
}

TEST(Loops, LoopOutOfReachOfVertexZeroIsLeftToTheSort) {
    lg::initializeLogger();
    lg::testing::startCapture();
    world_t w;
    w.input();
    const auto a = w.add("A", 3);
    const auto b = w.add("B", 3);
    w.edge(a, b);
    w.edge(b, a);
    tc::loop_list_t loops;
    // A and B form a loop but no path from vertex 0 reaches them, so detect_loops reports and logs
    // nothing. The topological sort below still finds the cycle and fails.
    EXPECT_FALSE(tc::detect_loops(w.graph, loops));
    EXPECT_TRUE(lg::testing::capturedLines().empty());
    std::vector<std::size_t> order;
    EXPECT_EQ(tc::do_top_sort(w.graph, order), 1);
    lg::testing::stopCapture();
}

TEST(Loops, AcyclicGraphSortsEveryVertexOnce) {
    world_t w;
    const auto in = w.input();
    const auto out = w.output();
    const auto a = w.add("A", 3);
    w.edge(in, out);
    w.edge(in, a);
    w.edge(a, out);
    tc::loop_list_t loops;
    EXPECT_FALSE(tc::detect_loops(w.graph, loops));
    // The stale contents are replaced, not appended to, so the result holds exactly the three
    // vertices.
    std::vector<std::size_t> order = {7, 7, 7, 7};
    EXPECT_EQ(tc::do_top_sort(w.graph, order), 0);
    // The order is reverse topological, sinks first: out (1), a (2), in (0).
    EXPECT_EQ(order, (std::vector<std::size_t>{out, a, in}));
}

}  // namespace
}  // namespace pipeline_test
