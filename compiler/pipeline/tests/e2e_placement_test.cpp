// Whole compiles of small netlists, checked against golden loader files worked
// out by hand, the overlay, the usage figures and the files of the output
// directory.
#include <algorithm>
#include <filesystem>

#include "placement_test_support.h"
#include "tavrinocompiler/compile.h"

using namespace placement_test;
using lumeko::devices::tavrinocompilerinterface::output_handle;
namespace ovl = tc::ovl;
namespace fs = std::filesystem;

namespace {

const std::string DATA = TAVRINO_PIPELINE_TEST_DATA;

class E2E : public logged_test {
protected:
    output_handle handle;
    ovl::overlay overlay;

    int compile_file(const std::string& name) { return tc::compile(DATA + "/" + name, handle, overlay); }
    int compile_text(const std::string& text) {
        const std::string path = handle.directory() + "../netlist.txt";
        std::ofstream(path) << text;
        return tc::compile(path, handle, overlay);
    }
    std::string out(const std::string& file) { return handle.directory() + file; }
    std::string loader(uint32_t id) { return read_text(out("Overlay_DSP_" + std::to_string(id) + ".ldr")); }
    std::vector<std::string> loader_lines(uint32_t id) {
        return read_lines(out("Overlay_DSP_" + std::to_string(id) + ".ldr"));
    }
    static std::vector<double> pct(uint32_t cycles, uint32_t prog, uint32_t delay, uint32_t cycleCap = 8797) {
        return {static_cast<double>(static_cast<float>(cycles) * 100.0f / static_cast<float>(cycleCap)),
                static_cast<double>(static_cast<float>(prog) * 100.0f / 24575.0f),
                static_cast<double>(static_cast<float>(delay) * 100.0f / 16777216.0f)};
    }
};

const std::string EMPTY_LOADER =
    "0x00000005\n0x00000002\n0x0008e000\n0x00000000\n0x00000a3e\n0x00000000\n"
    "0x00000004\n0x00000000\n0x000b4000\n0x00000000\n0x00000000\n";

struct ctrl_rec {
    uint32_t id, addr, rel, r1, r2;
    bool operator==(const ctrl_rec&) const = default;
};

std::vector<ctrl_rec> controls(const ovl::module& m) {
    std::vector<ctrl_rec> v;
    for (const auto& c : m.get_controls())
        v.push_back({c.ctrl_id, c.ctrl_address, c.ctrl_relation, c.ctrl_relation_1, c.ctrl_relation_2});
    return v;
}

constexpr uint32_t NONE = 0xFFFFFFFF;

}  // namespace

TEST_F(E2E, EmptySixDspCompile) {
    ASSERT_EQ(compile_file("e2e_empty_6dsp.net"), 0);
    for (uint32_t id = 0; id <= 5; ++id) EXPECT_EQ(loader(id), EMPTY_LOADER) << "DSP " << id;
    EXPECT_EQ(overlay.get_module_count(), 0u);
    ASSERT_EQ(handle.resource_usage.size(), 6u);
    for (const auto& [id, v] : handle.resource_usage) EXPECT_EQ(v, (std::vector<double>{0, 0, 0})) << id;
    for (const char* f : {"graph_orig.dot", "graph_new_fwd.dot", "dsp_ovl.json", "dsp_ovl.fb",
                          "dsp_mod_Class_Control_def.json"})
        EXPECT_TRUE(fs::exists(out(f))) << f;
}

TEST_F(E2E, ChainOnTwoDsps) {
    ASSERT_EQ(compile_file("e2e_chain.net"), 0);
    // DSP 0: Input and gain; the gain writes algorithm outputs 0 and 1.
    EXPECT_EQ(loader(0), read_text(DATA + "/e2e_chain_dsp0.ldr"));
    // DSP 5: two copy modules from the algorithm inputs to the physical outputs.
    EXPECT_EQ(loader(5), read_text(DATA + "/e2e_chain_dsp5.ldr"));
    EXPECT_FALSE(fs::exists(out("Overlay_DSP_1.ldr")));

    ASSERT_EQ(overlay.get_module_count(), 1u);
    auto g = overlay.get_module("gain");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->get_dsp_placement(), ovl::placement_dsp0);
    EXPECT_EQ(g->get_module_class(), ModuleClassIdx::GainSISD);
    EXPECT_EQ(g->get_weights(), (std::vector<uint32_t>{29, 16, 6, 8, 0, 0, 2, 0, 0}));
    EXPECT_EQ(controls(*g), (std::vector<ctrl_rec>{{0, 0xB4003, 0, NONE, NONE},
                                                   {1, 0xB4004, 1, 0, NONE},
                                                   {1, 0xB4005, 1, 1, NONE}}));
    // Fade at 0xB4003, the two gains at 0xB4004 and 0xB4005.
    EXPECT_EQ(nlohmann::json::parse(read_text(out("dsp_ovl.json"))),
              nlohmann::json::parse(read_text(DATA + "/e2e_chain_ovl.json")));

    EXPECT_EQ(handle.resource_usage[0], pct(29, 16, 0));
    EXPECT_EQ(handle.resource_usage[5], pct(4, 4, 0));

    // A second compile into the same handle appends three more figures per DSP.
    ASSERT_EQ(compile_file("e2e_chain.net"), 0);
    EXPECT_EQ(handle.resource_usage[0].size(), 6u);
}

TEST_F(E2E, ChainAt96kHz) {
    ASSERT_EQ(compile_file("e2e_chain_96k.net"), 0);
    EXPECT_EQ(loader(0), read_text(DATA + "/e2e_chain_96k_dsp0.ldr"));
    EXPECT_EQ(loader(5), read_text(DATA + "/e2e_chain_dsp5.ldr"));
    EXPECT_EQ(handle.resource_usage[0], pct(29, 16, 0, 4097));
}

TEST_F(E2E, LoopEndsBeforePlacement) {
    EXPECT_EQ(compile_file("e2e_loop.net"), -1);
    EXPECT_TRUE(fs::exists(out("graph_orig.dot")));
    EXPECT_FALSE(fs::exists(out("Overlay_DSP_0.ldr")));
    EXPECT_FALSE(fs::exists(out("dsp_ovl.json")));
    EXPECT_TRUE(handle.resource_usage.empty());
}

TEST_F(E2E, ModuleThatFitsNowhereGivesMinusOneWithAllFiles) {
    // A meter with 600 channels needs 600 meter words; a DSP has 512.
    std::string net = "CON_NODE, i0\nMODULE, Input, Input, 0, 1, i0\nMODULE, MeterPeakSISD, huge, 600, 0, i0";
    for (int k = 1; k < 600; ++k) net += ", -";
    net += "\n";
    EXPECT_EQ(compile_text(net), -1);
    EXPECT_TRUE(logged_exact(
        "lumeko::devices::tavrinocompiler::check_for_unplaced_modules() Module \"huge\" is not yet placed on a DSP!"));
    for (const char* f : {"Overlay_DSP_0.ldr", "Overlay_DSP_5.ldr", "dsp_ovl.json", "dsp_ovl.fb",
                          "dsp_mod_Class_Control_def.json"})
        EXPECT_TRUE(fs::exists(out(f))) << f;
    // DSP 0 holds only the Input module and the copy passing its signal on.
    EXPECT_EQ(loader_lines(0).at(1), "0x00000004");
}

TEST_F(E2E, SignalOnTwoPhysicalOutputsAfterCrossingDsps) {
    ASSERT_EQ(compile_file("e2e_output_twice.net"), 0);
    // DSP 0 passes the Input signal on; DSP 5 copies it to outputs 0 and 1.
    const auto l0 = loader_lines(0);
    ASSERT_GE(l0.size(), 6u);
    EXPECT_EQ(l0[3], "0x000c0000");  // read algorithm input 0
    EXPECT_EQ(l0[4], "0x01001000");  // ... write algorithm output 0
    const auto l5 = loader_lines(5);
    ASSERT_EQ(l5.size(), 3u + 9u + 3u + 2u);
    EXPECT_EQ(l5[1], "0x00000006");
    EXPECT_EQ(l5[3], "0x000c0000");
    EXPECT_EQ(l5[4], "0x01001000");  // to physical output 0
    EXPECT_EQ(l5[6], "0x000c0000");
    EXPECT_EQ(l5[7], "0x01011000");  // to physical output 1
    EXPECT_EQ(handle.resource_usage[5], pct(4, 4, 0));
}

TEST_F(E2E, SignalReadOnDsp5AndByPrunedModuleLeavesOtherOutputsSilent) {
    // "big" fills DSP 0, so "late" lands on DSP 5 and reads big's signal there;
    // the pruned "dead" reads it too. Physical output 0 must stay unwritten.
    std::string net =
        "CON_NODE, i0\nCON_NODE, m0\nCON_NODE, o1\n"
        "MODULE, Input, Input, 0, 1, i0\n"
        "MODULE, MixerSISD, big, 1457, 1, i0";
    for (int k = 1; k < 1457; ++k) net += ", -";
    net += ", m0\n"
           "MODULE, GainSISD, late, 1, 1, m0, o1\n"
           "MODULE, GainSISD, dead, 1, 1, m0, -\n"
           "MODULE, Output, Output, 2, 0, -, o1\n";
    ASSERT_EQ(compile_text(net), 0);
    ASSERT_TRUE(overlay.get_module("big"));
    ASSERT_TRUE(overlay.get_module("late"));
    EXPECT_EQ(overlay.get_module("big")->get_dsp_placement(), ovl::placement_dsp0);
    EXPECT_EQ(overlay.get_module("late")->get_dsp_placement(), ovl::placement_dsp5);
    EXPECT_EQ(overlay.get_module_count(), 2u);
    // DSP 5: only late's program, the post-amble and padding; no copy module.
    const auto l5 = loader_lines(5);
    ASSERT_GE(l5.size(), 2u);
    EXPECT_EQ(l5[1], "0x00000012");
    // late reads algorithm input 0 and writes physical output 1 directly.
    const auto it = std::find(l5.begin(), l5.end(), "0x000b4000");
    ASSERT_NE(it, l5.end());
    EXPECT_EQ(*(it + 2), "0x000c0000");
    EXPECT_EQ(*(it + 3), "0x000c0101");
}

TEST_F(E2E, GraphFormGivesTheSameFilesAsTheNetlist) {
    namespace ti = lumeko::devices::tavrinocompilerinterface;
    using N = ti::node;
    auto c = [](uint32_t id) { return N(id, N::connected); };
    ti::dsp_graph g;
    g.add_module(ti::module(ModuleClassIdx::Input, "Input", {}, {c(1), c(2)}, {}));
    g.add_module(ti::module(ModuleClassIdx::GainSISD, "gain", {c(1), c(2)}, {c(3), c(4)}, {}));
    g.add_module(ti::module(ModuleClassIdx::Output, "Output", {c(3), c(4)}, {}, {}));
    overlay.add_module(ModuleClassIdx::GainSIMD, ovl::placement_dsp5, "left over");
    nlohmann::json defs;
    ASSERT_EQ(tc::compile(g, handle, overlay, defs), 0);
    EXPECT_EQ(loader(0), read_text(DATA + "/e2e_chain_dsp0.ldr"));
    EXPECT_EQ(loader(5), read_text(DATA + "/e2e_chain_dsp5.ldr"));
    EXPECT_EQ(overlay.get_module_names(), (std::vector<std::string>{"gain"}));
    EXPECT_FALSE(defs.is_null());
}

TEST_F(E2E, SignalsCrossTheExtensionDsps) {
    // "big" fills DSP 0, "g" lands on DSP 1; g's output and the Input signal
    // i1 travel through DSPs 2 to 4 as copy modules to the physical outputs.
    std::string net =
        "HW_CONFIG, 1, 48\nCON_NODE, i0\nCON_NODE, i1\nCON_NODE, m0\nCON_NODE, o0\n"
        "MODULE, Input, Input, 0, 2, i0, i1\n"
        "MODULE, MixerSISD, big, 1457, 1, i0";
    for (int k = 1; k < 1457; ++k) net += ", -";
    net += ", m0\nMODULE, GainSISD, g, 1, 1, m0, o0\nMODULE, Output, Output, 2, 0, o0, i1\n";
    ASSERT_EQ(compile_text(net), 0);
    EXPECT_EQ(overlay.get_module("big")->get_dsp_placement(), ovl::placement_dsp0);
    EXPECT_EQ(overlay.get_module("g")->get_dsp_placement(), ovl::placement_dsp1);

    // DSP 1: the copy of i1 (algorithm input 0 to output 0) before g, which reads
    // m0 on algorithm input 1 and writes algorithm output 1.
    const auto l1 = loader_lines(1);
    ASSERT_GE(l1.size(), 6u);
    EXPECT_EQ(l1[1], "0x00000014");
    EXPECT_EQ((std::vector<std::string>(l1.begin() + 3, l1.begin() + 5)),
              (std::vector<std::string>{"0x000c0000", "0x01001000"}));
    const auto p = std::find(l1.begin(), l1.end(), "0x000b4000");
    ASSERT_LE(p + 6, l1.end());
    EXPECT_EQ((std::vector<std::string>(p - 1, p + 6)),
              (std::vector<std::string>{"0x00000005", "0x000b4000", "0x00000001", "0x000c0001", "0x000c0101",
                                        "0x3a888888", "0x00000000"}));

    const std::string passThrough =
        "0x00000005\n0x00000006\n0x0008e000\n"
        "0x000c0000\n0x01001000\n0x1100000c\n"   // i1: algorithm input 0 -> output 0
        "0x000c0001\n0x01011000\n0x1100000c\n"   // o0: algorithm input 1 -> output 1
        "0x00000000\n0x00000a3e\n0x00000000\n"
        "0x00000004\n0x00000000\n0x000b4000\n0x00000000\n0x00000000\n";
    for (uint32_t id : {2u, 3u, 4u}) EXPECT_EQ(loader(id), passThrough) << "DSP " << id;
    EXPECT_EQ(loader(5),
              "0x00000005\n0x00000006\n0x0008e000\n"
              "0x000c0000\n0x01011000\n0x1100000c\n"  // i1 -> physical output 1
              "0x000c0001\n0x01001000\n0x1100000c\n"  // o0 -> physical output 0
              "0x00000000\n0x00000a3e\n0x00000000\n"
              "0x00000004\n0x00000000\n0x000b4000\n0x00000000\n0x00000000\n");

    EXPECT_EQ(handle.resource_usage[0], pct(8779 + 2, 2940 + 2, 0));
    EXPECT_EQ(handle.resource_usage[1], pct(25 + 2, 16 + 2, 0));
    for (int id : {2, 3, 4, 5}) EXPECT_EQ(handle.resource_usage[id], pct(4, 4, 0)) << id;
}

TEST_F(E2E, CopiedInputsAndMeterMemory) {
    ASSERT_EQ(compile_file("e2e_copies_meter.net"), 0);
    // DSP 0: swap's two input copies before its program, then the meter; the
    // meter reads swap's algorithm outputs and owns meter words 0 and 1.
    EXPECT_EQ(loader(0), read_text(DATA + "/e2e_copies_meter_dsp0.ldr"));
    EXPECT_EQ(loader(5), read_text(DATA + "/e2e_chain_dsp5.ldr"));
    EXPECT_EQ(nlohmann::json::parse(read_text(out("dsp_ovl.json"))),
              nlohmann::json::parse(read_text(DATA + "/e2e_copies_meter_ovl.json")));
    EXPECT_EQ(overlay.get_module("swap")->get_weights(), (std::vector<uint32_t>{33, 20, 6, 8, 0, 0, 4, 0, 0}));
    EXPECT_EQ(overlay.get_module("meter")->get_weights(), (std::vector<uint32_t>{19, 9, 3, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(handle.resource_usage[0], pct(52, 29, 0));
}
