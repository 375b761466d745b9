// The module graph: one vertex per module (vertex i is module i), one edge per
// pair of connected modules, and the small utilities the graph steps share.
#include <set>

#include "compile_steps.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

int add_edge_from_map(module_graph_t& graph, uint32_t u, uint32_t v, int32_t weight) {
    boost::add_edge(u, v, module_edge_t{weight}, graph);
    return 0;
}

int add_edge_from_map_by_name(module_graph_t& graph, const std::map<std::string, uint32_t>& nvMap,
                              const std::string& source, const std::string& target, int32_t weight) {
    const auto u = nvMap.find(source);
    const auto v = nvMap.find(target);
    constexpr const char* self = "lumeko::devices::tavrinocompiler::add_edge_from_map_by_name";
    if (u == nvMap.end()) log_error("{0}() map empty for vertex: {1} !!!", self, source);
    if (v == nvMap.end()) log_error("{0}() map empty for vertex: {1} !!!", self, target);
    if (u == nvMap.end() || v == nvMap.end()) return 1;
    return add_edge_from_map(graph, u->second, v->second, weight);
}

uint32_t get_vertexID_from_name(std::string name, const module_graph_t& graph) {
    for (auto [v, end] = boost::vertices(graph); v != end; ++v) {
        if (graph[*v].name == name) return static_cast<uint32_t>(*v);
    }
    fatal("{0}() Source vertex {1} not found!!!", "lumeko::devices::tavrinocompiler::get_vertexID_from_name", name);
}

void print_name_to_vertex_map(std::map<std::string, uint32_t>) {}

void add_module_vertices(compile_context& ctx) {
    for (const auto& m : ctx.modulePV) {
        const auto v = boost::add_vertex(ctx.graph);
        ctx.graph[v].name = m->modName;
        ctx.nvMap.emplace(m->modName, static_cast<uint32_t>(v));
    }
}

void add_input_output_edge(compile_context& ctx) {
    const auto in = ctx.nameToModuleIdxMap.find("Input");
    const auto out = ctx.nameToModuleIdxMap.find("Output");
    if (in != ctx.nameToModuleIdxMap.end() && out != ctx.nameToModuleIdxMap.end())
        add_edge_from_map(ctx.graph, in->second, out->second, -1);
}

void add_connection_edges(compile_context& ctx) {
    std::set<uint32_t> nodes;
    std::set<uint32_t> readers;
    for (uint32_t i = 0; i < ctx.modulePV.size(); ++i) {
        // Each node's readers once, however many outputs of the module drive it:
        // otherwise a module with thousands of ports on one node costs ports x readers.
        nodes.clear();
        readers.clear();
        for (const auto& [port, node] : ctx.modulePV[i]->outConNodeM) nodes.insert(node);
        for (const uint32_t node : nodes) {
            for (const auto& dest : ctx.conNodeV[node].destinations) readers.insert(dest.modIdx);
        }
        for (const uint32_t j : readers) add_edge_from_map(ctx.graph, i, j, -1);
    }
}

}  // namespace lumeko::devices::tavrinocompiler
