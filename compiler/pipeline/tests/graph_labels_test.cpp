// Instance names in the graph drawings: whatever name the reader takes, both
// drawings of a compile are read by Graphviz with that name as the node's label
// and with no node besides the modules (a name cannot add to the drawing).
#include <cstdlib>
#include <map>
#include <regex>

#include "pipeline_test_util.h"
#include "tavrinocompiler/compile.h"
#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/output_handle.h"

namespace pipeline_test {
namespace {

// Names the text form takes (no comma, no line break, no blank at either end).
const std::vector<std::string> TEXT_NAMES = {
    "a\\",
    "a\"b",
    "\\\"",
    "\"",
    "\\\\",
    "x\\\"];99[label=pwn];y[label=\\\"",
    "q\"];98[label=pwn];97->98;z[label=\"",
    "node",
    "Graph",
    "STRICT",
    ".",
    "-.",
    "a&lt;b",
    "&amp;",
    "&#65;",
    "\\N",
    "\\G",
    "\\n\\l\\r",
    "\\E\\T\\H\\L",
    "<b>x</b>",
    "a b",
    "caf\xc3\xa9",
    "caf\xe9",
    "a\tb",
    "-3.5",
    "9x",
    "_k9",
    "{}[]=;:",
    "/* c */ // d # e",
};

// The label texts of the nodes in Graphviz's SVG, by node id, lines joined by '\n'.
std::map<std::string, std::string> svg_labels(const std::string& svg) {
    std::map<std::string, std::string> labels;
    const std::regex node(R"(<g id="node\d+" class="node">\s*<title>([^<]*)</title>([\s\S]*?)</g>)");
    const std::regex text(R"(<text[^>]*>([^<]*)</text>)");
    for (std::sregex_iterator n(svg.begin(), svg.end(), node), end; n != end; ++n) {
        const std::string body = (*n)[2];
        std::string label;
        bool first = true;
        for (std::sregex_iterator t(body.begin(), body.end(), text); t != end; ++t) {
            if (!first) label += '\n';
            label += (*t)[1].str();
            first = false;
        }
        labels[(*n)[1]] = label;
    }
    return labels;
}

// XML character data to text (the entities Graphviz writes).
std::string xml_text(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const std::size_t semi = s.find(';', i);
        const std::string entity = s.substr(i + 1, semi - i - 1);
        i = semi;
        if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            const unsigned long cp = entity[1] == 'x' ? std::stoul(entity.substr(2), nullptr, 16)
                                                      : std::stoul(entity.substr(1));
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            out += "&" + entity + ";";
        }
    }
    return out;
}

class GraphLabelsTest : public PipelineTest {
protected:
    // Runs dot -Tsvg on each drawing of the handle's folder and checks every
    // vertex label against the expected texts (by vertex index).
    void expect_drawings_read_back(const std::string& folder, const std::map<std::string, std::string>& expected) {
        for (const char* file : {"graph_orig.dot", "graph_new_fwd.dot"}) {
            const std::string dot = folder + file;
            const std::string svg = path(std::string(file) + ".svg");
            const std::string cmd = "timeout 60 dot -Tsvg '" + dot + "' -o '" + svg + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << file << ":\n" << read_file(dot);
            std::map<std::string, std::string> got;
            for (const auto& [id, text] : svg_labels(read_file(svg))) got[id] = xml_text(text);
            EXPECT_EQ(got, expected) << file << ":\n" << read_file(dot);
        }
    }
};

TEST_F(GraphLabelsTest, DotAcceptsEveryTextNameAsItsLabel) {
    if (std::getenv("LUMEKO_RUN_DOT") == nullptr) GTEST_SKIP() << "runs in the dot-labelled test";
    std::string text = "CON_NODE, i\nMODULE, Input, Input, 0, 1, i\n";
    std::map<std::string, std::string> expected{{"0", "Input"}};
    for (std::size_t k = 0; k < TEXT_NAMES.size(); ++k) {
        const std::string& name = TEXT_NAMES[k];
        ASSERT_EQ(name.find(','), std::string::npos);
        text += "MODULE, GainSISD, " + name + ", 0, 0\n";
        // A name that is not UTF-8 reads as Latin-1, as Graphviz takes such bytes.
        expected[std::to_string(k + 1)] = name == "caf\xe9" ? "caf\xc3\xa9" : name;
    }
    expected[std::to_string(TEXT_NAMES.size() + 1)] = "Output";
    text += "MODULE, Output, Output, 1, 0, i\n";

    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
    ASSERT_EQ(tc::compile(write_netlist(text), handle, overlay), 0);
    expect_drawings_read_back(handle.directory(), expected);
}

TEST_F(GraphLabelsTest, DotAcceptsGraphNamesWithLineBreaksAndOddBytes) {
    if (std::getenv("LUMEKO_RUN_DOT") == nullptr) GTEST_SKIP() << "runs in the dot-labelled test";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"two\nlines", "two\nlines"},
        {"a\\\nb", "a\\\nb"},
        {"cr\rhere", "cr\rhere"},
        {" blank, comma ", " blank, comma "},
        {"latin \xe9", "latin \xc3\xa9"},  // not UTF-8: read as Latin-1, as Graphviz does
        {std::string("nul\0here", 8), "nul\xe2\x90\x80here"},  // no label holds a NUL
    };
    tci::dsp_graph graph;
    graph.add_module(tci::module(ModuleClassIdx::Input, "Input"));
    std::map<std::string, std::string> expected{{"0", "Input"}};
    for (std::size_t k = 0; k < names.size(); ++k) {
        graph.add_module(tci::module(ModuleClassIdx::GainSISD, names[k].first));
        expected[std::to_string(k + 1)] = names[k].second;
    }
    graph.add_module(tci::module(ModuleClassIdx::Output, "Output"));
    expected[std::to_string(names.size() + 1)] = "Output";

    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
    ASSERT_EQ(tc::compile(graph, handle, overlay), 0);
    expect_drawings_read_back(handle.directory(), expected);
}

TEST_F(GraphLabelsTest, PlainNamesStayUnquotedAndOthersAreEscaped) {
    tc::compile_context ctx;
    for (const std::string name : {"Input", "_k9", "-3.5", "5.", ".5", "a\\", "x\"y", "node", ".", "-.", "&lt;",
                                   "caf\xe9"}) {
        auto m = std::make_shared<Module>();
        m->modName = name;
        ctx.modulePV.push_back(m);
    }
    tc::add_module_vertices(ctx);
    tc::write_graph(path("g.dot"), ctx.graph);
    EXPECT_EQ(read_file(path("g.dot")),
              "digraph G {\ngraph [\nrankdir=LR, ratio=fill];\n"
              "0[label=Input];\n"
              "1[label=_k9];\n"
              "2[label=-3.5];\n"
              "3[label=5.];\n"
              "4[label=.5];\n"
              "5[label=\"a\\\\\"];\n"
              "6[label=\"x\\\"y\"];\n"
              "7[label=\"node\"];\n"
              "8[label=\".\"];\n"
              "9[label=\"-.\"];\n"
              "10[label=\"&amp;lt;\"];\n"
              "11[label=\"caf&#233;\"];\n"
              "}\n");
}

}  // namespace
}  // namespace pipeline_test
