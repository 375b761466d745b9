// The steps of a compile from reading the input to the distance groups, one
// source file each; the driver (compile.cpp) calls them in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "compile_context.h"
#include "tavrinocompilerinterface/dsp_graph.h"
#include "tavrinocompilerinterface/output_handle.h"

namespace lumeko::devices::tavrinocompiler {

using graph_input_t = std::pair<const tavrinocompilerinterface::dsp_graph&, bool>;

// netlist_reader.cpp
bool is_unconnected_name(const std::string& text);
std::string trim_blanks(const std::string& text);
int read_module_and_conNode_data(const std::string& path, compile_context& ctx, graph_input_t graphInput);

// class_params.cpp
void extract_ModClassParams(const std::string& classField, const std::map<std::string, ModuleClassIdx>& classNameToIdxMap,
                            std::shared_ptr<Module>& module);

// module_weights.cpp
void calc_module_weights(std::vector<std::shared_ptr<Module>>& modulePV, uint32_t sampleRate);
void add_io_module(int32_t selector, std::vector<std::shared_ptr<Module>>& modulePV,
                   std::map<std::string, uint32_t>& nameToModuleIdxMap, hw_setting_t& hwSetting);
void check_consecutive_inputs(std::vector<std::shared_ptr<Module>>& modulePV, const module_graph_t& graph,
                              const std::vector<con_node_t>& conNodeV);
// Cycles, ProgMem and Patch Points again, once inpConsecutive is final.
void recalc_consecutive_weights(std::vector<std::shared_ptr<Module>>& modulePV);

// control_definitions.cpp
nlohmann::json store_modClass_Control_Serialized(tavrinocompilerinterface::output_handle& oh, nlohmann::json& defs);
void write_control_definitions(const nlohmann::json& defs, tavrinocompilerinterface::output_handle& oh);

// module_graph.cpp
int add_edge_from_map(module_graph_t& graph, uint32_t u, uint32_t v, int32_t weight);
int add_edge_from_map_by_name(module_graph_t& graph, const std::map<std::string, uint32_t>& nvMap,
                              const std::string& source, const std::string& target, int32_t weight);
uint32_t get_vertexID_from_name(std::string name, const module_graph_t& graph);
void print_name_to_vertex_map(std::map<std::string, uint32_t> nvMap);
void add_module_vertices(compile_context& ctx);
void add_input_output_edge(compile_context& ctx);
void add_connection_edges(compile_context& ctx);

// graph_drawing.cpp
// A drawing that cannot be written whole is logged, and no file is left.
void write_graph(const std::string& path, const module_graph_t& graph);
void graphviz_rank_writer(const std::string& path, const dist_grps_t& dist_grps, uint32_t longestDistance);

// loops.cpp
using loop_list_t = std::list<std::set<uint32_t>>;
using back_edge_t = std::pair<uint32_t, uint32_t>;
bool detect_loops(const module_graph_t& graph, loop_list_t& loops);
void collect_back_edges(uint32_t root, const module_graph_t& graph, loop_list_t& loops);
void collect_loop_members(const back_edge_t& backEdge, const module_graph_t& graph, std::set<uint32_t>& members);
int do_top_sort(const module_graph_t& graph, std::vector<std::size_t>& order);

// pruning.cpp
void prune_all_unconnected_modules(module_graph_t& graph, std::vector<std::shared_ptr<Module>>& modulePV);
uint32_t prune_pass(module_graph_t& graph, std::vector<std::shared_ptr<Module>>& modulePV);
uint32_t prune_in_edges(module_graph_t& graph, uint32_t vertex);
uint32_t prune_out_edges(module_graph_t& graph, uint32_t vertex);
uint32_t prune_vertex(std::vector<std::shared_ptr<Module>>& modulePV, uint32_t vertex);

// distances.cpp: the all-pairs matrix form of the distance steps
uint32_t calc_longest_distances(const module_graph_t& graph, dist_matrix_t& dist_matrix);
void print_distances_from_srcVertex(std::string source, std::string target, const module_graph_t& graph,
                                    const dist_matrix_t& dist_matrix);
void add_auxiliary_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph,
                         const dist_matrix_t& dist_matrix);
void add_isolated_tree_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph,
                             const dist_matrix_t& dist_matrix);
int32_t get_input_connected_target_vertex_len(const std::vector<std::shared_ptr<Module>>& modulePV,
                                              const module_graph_t& graph, const dist_matrix_t& dist_matrix,
                                              uint32_t vertex, uint32_t inputVertex);
int32_t get_output_connected_target_vertex_len(const std::vector<std::shared_ptr<Module>>& modulePV,
                                               const module_graph_t& graph, const dist_matrix_t& dist_matrix,
                                               uint32_t vertex, uint32_t outputVertex);
int32_t get_max_fwd_dist_to_module(const module_graph_t& graph, const dist_matrix_t& dist_matrix, uint32_t vertex);
int32_t get_max_bwd_dist_to_module(const module_graph_t& graph, const dist_matrix_t& dist_matrix, uint32_t vertex);
void build_fwd_dist_grps(const module_graph_t& graph, uint32_t fromVertex, dist_grps_t& dist_grps,
                         const dist_matrix_t& dist_matrix, uint32_t bound);
void build_bwd_dist_grps(const module_graph_t& graph, uint32_t toVertex, dist_grps_t& dist_grps,
                         const dist_matrix_t& dist_matrix, uint32_t bound);
void print_dist_grps(const std::string& label, const module_graph_t& graph, dist_grps_t dist_grps,
                     uint32_t longestDistance);
void get_target_vertex_ids(const module_graph_t& graph, uint32_t vertex, std::vector<uint32_t>& targets);

// distance_search.cpp: the same steps as the driver runs them, computing only
// the rows and columns they read (memory in proportion to the graph). The graph
// must be acyclic with edge weights of 0 or below, as every compile's graph is.
class distance_search {
public:
    // Topological order; a graph with loops is fatal.
    explicit distance_search(const module_graph_t& graph);

    // {vertex, longest distance} of every vertex reached from the vertex (forward)
    // or reaching it (backward), the vertex itself at 0; valid until the next call.
    struct entry_t {
        uint32_t vertex;
        int32_t distance;
    };
    const std::vector<entry_t>& reach_from(uint32_t vertex);
    const std::vector<entry_t>& reach_to(uint32_t vertex);
    // The matrix row d(vertex, *) and column d(*, vertex), NO_DISTANCE where none.
    std::vector<int32_t> row_from(uint32_t vertex);
    std::vector<int32_t> column_to(uint32_t vertex);
    // The greatest distance between any two vertices (0 without edges).
    uint32_t longest() const;

private:
    void collect(uint32_t vertex, bool forward);
    const std::vector<entry_t>& take_result();

    const module_graph_t& graph_;
    uint32_t n_;
    std::vector<uint32_t> order_, position_;
    std::vector<uint8_t> mark_;
    std::vector<int64_t> dist_;  // scratch, -1 outside a search
    std::vector<uint32_t> reached_;
    std::vector<entry_t> result_;
};
void add_auxiliary_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph);
void add_isolated_tree_edges(std::vector<std::shared_ptr<Module>>& modulePV, module_graph_t& graph);
uint32_t longest_distance(const module_graph_t& graph);
void build_fwd_dist_grps(const module_graph_t& graph, uint32_t fromVertex, dist_grps_t& dist_grps, uint32_t bound);

}  // namespace lumeko::devices::tavrinocompiler
