// The two Graphviz drawings of a compile: the graph itself, and the rank lines
// of the distance groups appended to the second drawing.
#include <fstream>
#include <map>

#include <boost/graph/graphviz.hpp>

#include "compile_steps.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

void write_graph(const std::string& path, const module_graph_t& graph) {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
        log_error("{0}() Can't write dot file: {1}", "lumeko::devices::tavrinocompiler::write_graph", path);
        return;
    }
    const std::map<std::string, std::string> graphAttr = {{"rankdir", "LR"}, {"ratio", "fill"}};
    const std::map<std::string, std::string> noAttr;
    boost::write_graphviz(out, graph, boost::make_label_writer(boost::get(&module_vertex_t::name, graph)),
                          boost::make_label_writer(boost::get(&module_edge_t::weight, graph)),
                          boost::make_graph_attributes_writer(graphAttr, noAttr, noAttr));
}

void graphviz_rank_writer(const std::string& path, const dist_grps_t& dist_grps, uint32_t longestDistance) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) {
        log_error("{0}() Can't write dot file: {1}", "lumeko::devices::tavrinocompiler::graphviz_rank_writer", path);
        return;
    }
    // The rank lines take the place of the closing "}\n" line.
    file.seekp(-2, std::ios::end);
    std::string text;
    for (std::size_t d = 0; d <= longestDistance && d < dist_grps.size(); ++d) {
        text += "{ rank = same; ";
        for (const uint32_t v : dist_grps[d]) text += std::to_string(v) + " ";
        text += "}\n";
    }
    text += "}\n";
    file << text;
}

}  // namespace lumeko::devices::tavrinocompiler
