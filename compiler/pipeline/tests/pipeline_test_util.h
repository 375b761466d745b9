// Helpers of the reading-to-distance-groups tests: a scratch directory, netlist
// files, a compile state read from text or from a graph, and a small world of
// plain modules for the graph steps.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "compile_steps.h"
#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "tables.h"

namespace pipeline_test {

namespace tc = lumeko::devices::tavrinocompiler;
namespace tci = lumeko::devices::tavrinocompilerinterface;
namespace lg = lumeko::common::log;
using tc::Module;

// Reads the whole file in binary mode; if nothing can be read, the result is an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Logger started, capture on, a scratch directory per test.
class PipelineTest : public ::testing::Test {
protected:
    // The directory name joins the suite name, the test name and the process id, so each test and
    // each concurrent run gets its own scratch directory.
    void SetUp() override {
        lg::initializeLogger();
        lg::testing::startCapture();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("pipe1-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                std::to_string(::getpid()));
        // Removing first clears leftovers from an earlier run with the same name, so the test
        // never sees stale files.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // The scratch directory is removed before capture stops, so log lines from the removal, if
    // any, are still captured.
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        lg::testing::stopCapture();
    }

    // Only builds the path under the scratch directory; no file is created.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned; a second call with the same name overwrites the file.
    std::string write_netlist(const std::string& text, const std::string& name = "net.txt") const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    // read_text and read_graph both call this before the reader, so the DSP capacities and the
    // class-name map are in place when the reader runs.
    static void prepare(tc::compile_context& ctx) {
        ctx.dspCapacity.assign(tc::DEFAULT_DSP_CAPACITY.begin(), tc::DEFAULT_DSP_CAPACITY.end());
        ctx.classNameToIdxMap = tc::build_class_name_to_idx_map();
    }

    // Reads netlist text into ctx (throws as the reader does).
    void read_text(tc::compile_context& ctx, const std::string& text) {
        prepare(ctx);
        // An empty graph flagged false makes the reader take the netlist file instead.
        const tci::dsp_graph none;
        tc::read_module_and_conNode_data(write_netlist(text), ctx, tc::graph_input_t(none, false));
    }

    // An empty path with the flag set to true makes the graph the only source.
    static void read_graph(tc::compile_context& ctx, const tci::dsp_graph& graph) {
        prepare(ctx);
        tc::read_module_and_conNode_data("", ctx, tc::graph_input_t(graph, true));
    }

    // Keeps only the message text of each captured line, in capture order.
    static std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& l : lg::testing::capturedLines()) lines.push_back(l.message);
        return lines;
    }

    std::filesystem::path dir_;
};

// Plain modules with chosen masks, for the graph steps; vertex i is module i.
struct world_t {
    // Index i in modulePV and vertex i in graph refer to the same module; this holds only while
    // modules are added through add, which pushes to both together.
    std::vector<std::shared_ptr<Module>> modulePV;
    tc::module_graph_t graph;

    uint32_t add(const std::string& name, uint32_t ioMask) {
        auto m = std::make_shared<Module>();
        m->modName = name;
        m->ioMask = ioMask;
        modulePV.push_back(m);
        const auto v = boost::add_vertex(graph);
        graph[v].name = name;
        // The vertex id is returned as the module's index.
        return static_cast<uint32_t>(v);
    }
    uint32_t input() { return add("Input", 0x0E); }
    uint32_t output() { return add("Output", 0x15); }
    // Edges get weight -1 unless a weight is given.
    void edge(uint32_t u, uint32_t v, int32_t w = -1) { tc::add_edge_from_map(graph, u, v, w); }

    // An edge counts only if both its target and its weight match, so an edge to v with another
    // weight reports false.
    bool has_edge(uint32_t u, uint32_t v, int32_t w) const {
        for (auto [e, end] = boost::out_edges(u, graph); e != end; ++e) {
            if (boost::target(*e, graph) == v && graph[*e].weight == w) return true;
        }
        return false;
    }
};

}  // namespace pipeline_test
