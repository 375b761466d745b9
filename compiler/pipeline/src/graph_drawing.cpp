// The two Graphviz drawings of a compile: the graph itself, with every instance
// name as a label Graphviz reads back unchanged, and the rank lines of the
// distance groups appended to the second drawing.
#include <cerrno>
#include <fstream>
#include <ostream>
#include <map>

#include <boost/graph/graphviz.hpp>

#include "compile_steps.h"
#include "pipeline_log.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Graphviz's keywords, in any case, cannot stand unquoted.
bool is_keyword(const std::string& s) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* k : {"node", "edge", "graph", "digraph", "subgraph", "strict"})
        if (lower == k) return true;
    return false;
}

// A plain identifier or a number with at least one digit: written unquoted.
bool is_plain(const std::string& s) {
    if (s.empty()) return false;
    if (is_id_start(s[0])) {
        for (char c : s)
            if (!is_id_start(c) && !is_digit(c)) return false;
        return !is_keyword(s);
    }
    std::size_t i = s[0] == '-' ? 1 : 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    return i == s.size() && digits > 0;
}

// Length of the well-formed UTF-8 sequence starting at s[i], 0 when there is none.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    std::size_t n = 0;
    unsigned min = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    unsigned cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// An instance name as a label Graphviz reads back as that name. Quoted text
// keeps a backslash only before a double quote, and labels give meaning to
// backslash sequences and character entities, so backslashes are doubled and
// '&' becomes an entity. A byte that is not UTF-8 is written as the character
// Graphviz would take it for (Latin-1); a NUL, which no label can hold, as the
// symbol for null.
std::string dot_label(const std::string& name) {
    if (is_plain(name)) return name;
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '&') out += "&amp;";
        else if (c == '\0') out += "&#9216;";
        else if (byte < 0x80) out += c;
        else if (const std::size_t n = utf8_length(name, i)) {
            out.append(name, i, n);
            i += n - 1;
        } else {
            out += "&#" + std::to_string(byte) + ";";
        }
    }
    return out + "\"";
}

struct name_label_writer {
    const module_graph_t& graph;
    void operator()(std::ostream& out, module_graph_t::vertex_descriptor v) const {
        out << "[label=" << dot_label(graph[v].name) << "]";
    }
};

}  // namespace

void write_graph(const std::string& path, const module_graph_t& graph) {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
        log_error("{0}() Can't write dot file: {1}", "lumeko::devices::tavrinocompiler::write_graph", path);
        return;
    }
    const std::map<std::string, std::string> graphAttr = {{"rankdir", "LR"}, {"ratio", "fill"}};
    const std::map<std::string, std::string> noAttr;
    boost::write_graphviz(out, graph, name_label_writer{graph},
                          boost::make_label_writer(boost::get(&module_edge_t::weight, graph)),
                          boost::make_graph_attributes_writer(graphAttr, noAttr, noAttr));
    out.close();
    if (!out) drop_cut_file("lumeko::devices::tavrinocompiler::write_graph", "dot", path, errno);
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
    file.close();
    if (!file) drop_cut_file("lumeko::devices::tavrinocompiler::graphviz_rank_writer", "dot", path, errno);
}

}  // namespace lumeko::devices::tavrinocompiler
