// State of one compile: the tables the reader fills, the module graph and its
// distances, and the candidate vectors the placement reuses for every DSP.
// One object lives inside compile_internal and dies with it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/graph/adjacency_list.hpp>

#include "tavrinocompiler/modules/hw_setting.h"
#include "tavrinocompiler/modules/module.h"

namespace lumeko::devices::tavrinocompiler {

// One end of a wire: a module index and one of its ports.
struct mod_port_t {
    uint32_t modIdx = 0;
    uint32_t port = 0;
};

// A connection node: the wire between module outputs (sources) and inputs (destinations).
struct con_node_t {
    std::string name;
    std::vector<mod_port_t> sources;       // {module index, output port}, in reading order
    std::vector<mod_port_t> destinations;  // {module index, input port}, in reading order

    con_node_t() { name.reserve(128); }
};

// Module graph: vertex i is module i of modulePV. The edge list keeps insertion
// order (listS), which the drawings rely on.
struct module_vertex_t {
    std::string name;
};
struct module_edge_t {
    int32_t weight = -1;
};
using module_graph_t = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, module_vertex_t,
                                             module_edge_t, boost::no_property, boost::listS>;

// Entry "no distance" of the distance matrix.
inline constexpr int32_t NO_DISTANCE = 2147483647;
using dist_matrix_t = std::vector<std::vector<int32_t>>;
using dist_grps_t = std::vector<std::list<uint32_t>>;

// One placement candidate: the module and its index in modulePV.
struct cand_entry_t {
    std::shared_ptr<Module> spMod;
    uint32_t modIdx = 0;
};

struct compile_context {
    // filled by the reader
    std::vector<std::shared_ptr<Module>> modulePV;
    std::map<std::string, uint32_t> nameToModuleIdxMap;
    std::vector<con_node_t> conNodeV;
    std::map<std::string, uint32_t> conNodeIdxMap;
    std::map<std::string, ModuleClassIdx> classNameToIdxMap;
    std::vector<uint32_t> dspCapacity;
    hw_setting_t hwSetting{0, 48};
    hw_setting_t extSetting{0, 48};
    std::list<dsp_t> dspList;

    // module graph and its analysis
    module_graph_t graph;
    std::map<std::string, uint32_t> nvMap;
    dist_grps_t dist_grps;
    uint32_t longestDistance = 0;

    // candidates, reused for every DSP
    std::vector<cand_entry_t> spModIdxV;
    std::vector<uint32_t> candPosV;

    // placement and output state
};

}  // namespace lumeko::devices::tavrinocompiler
