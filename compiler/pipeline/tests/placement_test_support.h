// Small hand-built compile states for the placement tests: plain modules with
// chosen masks and weights, connection nodes, the module graph and DSP records.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "placement_steps.h"

namespace placement_test {

namespace tc = lumeko::devices::tavrinocompiler;
using tc::Module;

inline std::vector<uint32_t> w9(uint32_t cycles, uint32_t prog = 0, uint32_t param = 0) {
    return {cycles, prog, param, 0, 0, 0, 0, 0, 0};
}

// A compile state built by hand; vertex i is module i.
struct world_t {
    tc::module_vec_t modulePV;
    std::vector<tc::con_node_t> conNodeV;
    tc::module_graph_t graph;
    tc::dsp_list_t dsps;
    tc::cand_vec_t spModIdxV;
    tc::pos_vec_t candPosV;
    tc::pos_vv_t pred, succ;

    uint32_t add(const std::string& name, uint32_t ioMask, uint32_t nIn, uint32_t nOut,
                 std::vector<uint32_t> weights = w9(0)) {
        auto m = std::make_shared<Module>();
        m->modName = name;
        m->ioMask = ioMask;
        m->nrOfInputs = nIn;
        m->nrOfOutputs = nOut;
        m->weightV = weights;
        m->modClassIdx = ModuleClassIdx::GainSISD;
        if (ioMask & tc::IO_INPUT_MODULE) m->modClassIdx = ModuleClassIdx::Input;
        if (ioMask & tc::IO_OUTPUT_MODULE) m->modClassIdx = ModuleClassIdx::Output;
        modulePV.push_back(m);
        boost::add_vertex(tc::module_vertex_t{name}, graph);
        return static_cast<uint32_t>(modulePV.size() - 1);
    }
    uint32_t input(uint32_t n = 8) { return add("Input", 0x0E, 0, n); }
    uint32_t output(uint32_t n = 8) { return add("Output", 0x15, n, 0); }

    // A new node written by (src, outPort) and read by the given (module, port) pairs.
    uint32_t wire(uint32_t src, uint32_t outPort, std::vector<std::pair<uint32_t, uint32_t>> readers) {
        tc::con_node_t node;
        node.name = "n" + std::to_string(conNodeV.size());
        node.sources.push_back({src, outPort});
        const auto a = static_cast<uint32_t>(conNodeV.size());
        modulePV[src]->outConNodeM[outPort] = a;
        for (auto [t, q] : readers) {
            node.destinations.push_back({t, q});
            modulePV[t]->inpConNodeM[q] = a;
        }
        conNodeV.push_back(node);
        return a;
    }
    void edge(uint32_t u, uint32_t v) { boost::add_edge(u, v, tc::module_edge_t{-1}, graph); }

    tc::dsp_t& dsp(uint32_t id) {
        tc::dsp_t d;
        d.dspId = id;
        dsps.push_back(d);
        return dsps.back();
    }
    tc::dsp_iter_t dsp_it(uint32_t id) {
        for (auto it = dsps.begin(); it != dsps.end(); ++it)
            if (it->dspId == id) return it;
        return dsps.end();
    }

    // Candidates in the given order, with positions and predecessor lists.
    void candidates(const std::vector<uint32_t>& order) {
        spModIdxV.clear();
        for (uint32_t m : order) spModIdxV.push_back({modulePV[m], m});
        candPosV.clear();
        tc::build_cand_pos(graph, spModIdxV, candPosV);
        tc::build_pred_succ(true, graph, spModIdxV, candPosV, pred, succ);
    }
    // Marks the modules as placed on the DSP and selects them there, in this order.
    void select(tc::dsp_t& d, const std::vector<uint32_t>& mods) {
        candidates(mods);
        d.selection.resize(spModIdxV.size());
        for (std::size_t p = 0; p < mods.size(); ++p) {
            d.selection.set(p);
            modulePV[mods[p]]->placedOnDsp = static_cast<int32_t>(d.dspId);
        }
    }
};

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Initialises the logger and captures its lines.
class logged_test : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        lumeko::common::log::testing::startCapture();
    }
    void TearDown() override { lumeko::common::log::testing::stopCapture(); }
    static bool logged(const std::string& text) { return lumeko::common::log::testing::captured(text); }
    // True when one captured line is exactly the text.
    static bool logged_exact(const std::string& text) {
        for (const auto& l : lumeko::common::log::testing::capturedLines())
            if (l.message == text) return true;
        return false;
    }
};

}  // namespace placement_test
