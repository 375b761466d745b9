// The compile driver: the three entry points and compile_internal, which runs
// the steps of a compile in their order. Each step lives in a file of its own.
#include "tavrinocompiler/compile.h"

#include "compile_steps.h"
#include "lumeko/checked.h"
#include "lumeko/server/HostInterface.h"
#include "pipeline_log.h"
#include "placement_steps.h"
#include "tables.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace tci = tavrinocompilerinterface;

// Prefix of every log line that fail writes; each logText starts with its own separator (": " or
// "()") because it is appended directly.
constexpr const char* DRIVER = "lumeko::devices::tavrinocompiler::compile_internal";

// Logs the text, then throws. The public compile entry points catch the exception and turn it into
// a critical log line and a return of -1.
[[noreturn]] void fail(const char* logText, const char* exceptionText) {
    log_error("{0}{1}", DRIVER, logText);
    throw std::runtime_error(exceptionText);
}

// Vertices are added before any edge, so module i is already vertex i when the edge steps name it.
void build_module_graph(compile_context& ctx) {
    add_module_vertices(ctx);
    add_input_output_edge(ctx);
    add_connection_edges(ctx);
}

// detect_loops logs the modules of each loop it finds, which is why both messages point to the
// lines above. The topological sort is a second check and also fills topOrder.
void reject_loops(compile_context& ctx, std::vector<std::size_t>& topOrder) {
    loop_list_t loops;
    if (detect_loops(ctx.graph, loops))
        fail(": DSP Compiler ERROR: loops detected, see above lines for involved Modules.",
             "DSP Compiler ERROR: loops detected, see above lines for involved Modules.");
    if (do_top_sort(ctx.graph, topOrder) != 0)
        fail(": Topological sort: loops detected, see above lines for involved Modules.",
             "Topological sort: DSP Compiler ERROR: Graph has loops!");
}

void compute_distances(compile_context& ctx, std::vector<std::size_t>& topOrder) {
    print_distances_from_srcVertex("Input", "Output", ctx.graph, dist_matrix_t{});
    add_auxiliary_edges(ctx.modulePV, ctx.graph);
    // The auxiliary edges just added could close a loop, so the graph is sorted again before the
    // isolated-tree edges and the longest distance are computed.
    if (do_top_sort(ctx.graph, topOrder) != 0)
        fail("() Graph has loops!\nExiting!!!", "DSP Compiler ERROR: Graph has loops!\nExiting!!!");
    add_isolated_tree_edges(ctx.modulePV, ctx.graph);
    ctx.longestDistance = longest_distance(ctx.graph);
}

void build_distance_groups(compile_context& ctx) {
    // One group per distance from 0 to longestDistance inclusive: a longest distance of 3 gives 4
    // groups.
    ctx.dist_grps.assign(std::size_t{ctx.longestDistance} + 1, {});
    build_fwd_dist_grps(ctx.graph, lumeko::checked::at_key(ctx.nvMap, std::string("Input")), ctx.dist_grps,
                        ctx.longestDistance);
    print_dist_grps("Forward", ctx.graph, ctx.dist_grps, ctx.longestDistance);
}

void place_modules(compile_context& ctx, tci::dsp_overlay::overlay& overlay, tci::output_handle& handle) {
    ctx.spModIdxV.reserve(boost::num_vertices(ctx.graph));
    ctx.candPosV.reserve(boost::num_vertices(ctx.graph));
    // The passes run in this fixed order, and every pass shares the same candidate vectors,
    // reserved once to the vertex count.
    for (auto pass : {first_dsp_pass, middle_dsps_pass, last_dsp_pass}) {
        pass(ctx.dspList, ctx.spModIdxV, ctx.graph, ctx.modulePV, ctx.dist_grps, ctx.longestDistance, ctx.candPosV,
             ctx.conNodeV, overlay, handle);
    }
}

int compile_internal(const std::string& path, graph_input_t graphInput, tci::output_handle& handle,
                     tci::dsp_overlay::overlay& overlay, nlohmann::json& controlDefinitions) {
    compile_context ctx;
    ctx.dspCapacity.assign(DEFAULT_DSP_CAPACITY.begin(), DEFAULT_DSP_CAPACITY.end());
    ctx.classNameToIdxMap = build_class_name_to_idx_map();

    read_module_and_conNode_data(path, ctx, graphInput);
    calc_module_weights(ctx.modulePV, compile_sample_rate(ctx.dspCapacity, ctx.hwSetting.hwVariant));
    // Input and Output are added only when the input did not name them, so the graph steps can
    // rely on both names.
    if (ctx.nameToModuleIdxMap.count("Input") == 0)
        add_io_module(0, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);
    if (ctx.nameToModuleIdxMap.count("Output") == 0)
        add_io_module(5, ctx.modulePV, ctx.nameToModuleIdxMap, ctx.hwSetting);

    build_module_graph(ctx);
    check_consecutive_inputs(ctx.modulePV, ctx.graph, ctx.conNodeV);
    // Runs after check_consecutive_inputs because it needs the final inpConsecutive, which that
    // check sets from the graph.
    recalc_consecutive_weights(ctx.modulePV);
    write_graph(handle.directory() + GRAPH_ORIG_FILE, ctx.graph);

    std::vector<std::size_t> topOrder;
    reject_loops(ctx, topOrder);
    // Pruning comes after the loop checks and before the distance steps, so pruned modules take no
    // part in distances or groups.
    prune_all_unconnected_modules(ctx.graph, ctx.modulePV);
    compute_distances(ctx, topOrder);
    write_graph(handle.directory() + GRAPH_NEW_FWD_FILE, ctx.graph);
    build_distance_groups(ctx);
    // Tried whatever the drawing's fate: a drawing that could not be written has the rank writer's
    // line on the log as well.
    graphviz_rank_writer(handle.directory() + GRAPH_NEW_FWD_FILE, ctx.dist_grps, ctx.longestDistance);

    place_modules(ctx, overlay, handle);
    // 0 when every module was placed and -1 otherwise. The overlay and control files below are
    // written in both cases.
    const int result = check_for_unplaced_modules(ctx.spModIdxV);

    lumeko::server::HostInterface::writeAll(handle.directory() + OVERLAY_JSON_FILE, overlay.serialize_as_json_string());
    lumeko::server::HostInterface::writeAll(handle.directory() + OVERLAY_FB_FILE, overlay.serialize_as_flatbuf());
    store_modClass_Control_Serialized(handle, controlDefinitions);
    return result;
}

// Logs only when the compiler's logger exists; the result is -1 in either case.
int could_not_compile(const std::exception& e) {
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::DspCompiler))
        logger->critical("could not compile: {}", e.what());
    return -1;
}

}  // namespace

int compile(const std::string& netlistPath, tci::output_handle& handle, tci::dsp_overlay::overlay& overlay) {
    try {
        const tci::dsp_graph noGraph;
        nlohmann::json discarded;
        // An empty graph with false tells the reader to use netlistPath. The overlay keeps its
        // entries, and the control definitions are thrown away.
        return compile_internal(netlistPath, graph_input_t(noGraph, false), handle, overlay, discarded);
    } catch (const std::exception& e) {
        return could_not_compile(e);
    }
}

int compile(const tci::dsp_graph& graph, tci::output_handle& handle, tci::dsp_overlay::overlay& overlay) {
    nlohmann::json discarded;
    return compile(graph, handle, overlay, discarded);
}

int compile(const tci::dsp_graph& graph, tci::output_handle& handle, tci::dsp_overlay::overlay& overlay,
            nlohmann::json& controlDefinitions) {
    try {
        // The compile works on a copy and starts from an emptied overlay. The empty path is not
        // read because the flag is true.
        const tci::dsp_graph copy(graph);
        overlay = tci::dsp_overlay::overlay();
        return compile_internal(std::string(), graph_input_t(copy, true), handle, overlay, controlDefinitions);
    } catch (const std::exception& e) {
        return could_not_compile(e);
    }
}

}  // namespace lumeko::devices::tavrinocompiler
