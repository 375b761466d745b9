// Reads the compile's input, a dsp_graph object or a text netlist file, into the
// module vector, the connection-node table, the name maps, the capacities, the
// hardware records and the DSP list.
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "compile_steps.h"
#include "lumeko/checked.h"
#include "pipeline_log.h"
#include "tables.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

namespace tci = tavrinocompilerinterface;

// Function name used as the first argument of this reader's error messages.
constexpr const char* READER = "read_module_and_conNode_data";

// Ports a netlist line may announce per module. Real modules stay far below;
// the bound keeps a damaged count from allocating without end.
constexpr uint32_t MAX_PORTS_PER_MODULE = 65535;

// Module classes whose netlist entry must carry a numeric parameter, compared by their class index
// value.
bool is_numeric_param_class(ModuleClassIdx idx) {
    static const std::unordered_set<uint32_t> classes = {4, 5, 12, 13, 17, 18, 41, 42, 45, 46, 50, 51};
    return classes.count(static_cast<uint32_t>(idx)) != 0;
}

// An open input clears inpConsecutive unless this returns true for the module.
bool keeps_consecutive_when_open(const Module& m) {
    return (m.ioMask & 0x4u) != 0 || static_cast<uint32_t>(m.modClassIdx) == 14;
}

// A SIMD module without an odd channel split gets an even output count, for example 3 becomes 4.
void round_up_simd_outputs(Module& m) {
    if (m.is_simd() && !m.oddChannelSplit && (m.nrOfOutputs & 1u) != 0) ++m.nrOfOutputs;
}

// Enters a node name once, with the next free index.
void enter_con_node(compile_context& ctx, const std::string& name) {
    // A repeated name keeps its first index. Each index equals the node's position in conNodeV.
    if (ctx.conNodeIdxMap.count(name) != 0) return;
    ctx.conNodeIdxMap.emplace(name, static_cast<uint32_t>(ctx.conNodeV.size()));
    con_node_t node;
    node.name = name;
    ctx.conNodeV.push_back(std::move(node));
}

// Appends a module and enters its name. A second module of an existing name would
// silently lose its overlay entry and control addresses, so it is refused.
uint32_t append_module(compile_context& ctx, std::shared_ptr<Module> m) {
    // The index is the module's position before the push, and the name map stores that same
    // position.
    const auto idx = static_cast<uint32_t>(ctx.modulePV.size());
    if (ctx.nameToModuleIdxMap.count(m->modName) != 0)
        fatal("{0}() Module instance name \"{1}\" is used more than once!!!", READER, m->modName);
    ctx.nameToModuleIdxMap.emplace(m->modName, idx);
    ctx.modulePV.push_back(std::move(m));
    return idx;
}

void connect_input(compile_context& ctx, uint32_t modIdx, uint32_t port, const std::string& nodeName) {
    auto it = ctx.conNodeIdxMap.find(nodeName);
    if (it == ctx.conNodeIdxMap.end())
        fatal("{0}() Processing Input Ports: Connection Node \"{1}\" not found in Connection Node table!!!", READER,
              nodeName);
    Module& m = *ctx.modulePV[modIdx];
    // If the port was already connected, emplace fails and no second destination is added, so the
    // first connection of a port is kept.
    if (m.inpConNodeM.emplace(port, it->second).second) ctx.conNodeV[it->second].destinations.push_back({modIdx, port});
}

void connect_output(compile_context& ctx, uint32_t modIdx, uint32_t port, const std::string& nodeName) {
    auto it = ctx.conNodeIdxMap.find(nodeName);
    // An unknown output node throws without the logged message that an unknown input node gets.
    if (it == ctx.conNodeIdxMap.end()) throw std::runtime_error(FATAL_ERROR_TEXT);
    Module& m = *ctx.modulePV[modIdx];
    if (m.outConNodeM.emplace(port, it->second).second) ctx.conNodeV[it->second].sources.push_back({modIdx, port});
}

void open_input(Module& m) {
    if (!keeps_consecutive_when_open(m)) m.inpConsecutive = false;
}

// The same name is built when registering and when connecting, so both steps find the same table
// entry. Id 7 gives "N7".
std::string node_name(const tci::node& n) { return "N" + std::to_string(n.id()); }

// Graph form -----------------------------------------------------------------

void register_con_node(compile_context& ctx, const tci::node& n) {
    if (n.is_connected()) enter_con_node(ctx, node_name(n));
}

// extSetting keeps the rate and a 0/1 flag for variant 1. hwSetting keeps the variant itself with
// a fixed 48. The variant check comes before the capacity tables are indexed by it.
void read_graph(compile_context& ctx, const tci::dsp_graph& graph) {
    const tci::hw_config hw = graph.get_hw_config();
    const auto variant = static_cast<uint32_t>(hw.get_variant());
    // Any nonzero rate value is taken as 96 kHz.
    const bool srate96 = static_cast<uint32_t>(hw.get_srate()) != 0;
    ctx.extSetting = hw_setting_t{variant == 1 ? 1u : 0u, srate96 ? 96u : 48u};
    if (variant > 2) throw std::runtime_error("FATAL DSP Compiler ERROR: hw_config not existing");
    ctx.hwSetting = hw_setting_t{variant, 48};
    ctx.dspCapacity = {srate96 ? MAX_CYCLES_96K[variant] : MAX_CYCLES_48K[variant],
                       24575,
                       40960,
                       24576,
                       16777216,
                       512,
                       4094,
                       MAX_ALGO_INPUTS[variant],
                       MAX_ALGO_OUTPUTS[variant]};

    // All nodes are entered before any module is built, so a module can connect to a node that
    // only a later module's ports name.
    const auto& modules = graph.get_modules();
    for (const auto& gm : modules) {
        for (const auto& n : gm.inputs()) register_con_node(ctx, n);
        for (const auto& n : gm.outputs()) register_con_node(ctx, n);
    }

    for (const auto& gm : modules) {
        const ModuleClassIdx cls = gm.class_id();
        std::shared_ptr<Module> m = moduleFactory(cls);
        if (!m) fatal("{0}() Module Class \"{1}\" does not  exist!!!", READER, static_cast<uint32_t>(cls));
        if (is_numeric_param_class(cls)) {
            if (gm.nr_of_params() == 0)
                fatal("{0}() Module Class \"{1}\" requires a numeric parameter: \"{1}@123\"", READER,
                      static_cast<uint32_t>(cls));
            // Only the first parameter is used.
            uint32_t value = gm.params()[0];
            const auto id = static_cast<uint32_t>(cls);
            // The largest number cannot be rounded up in 32 bits (it would wrap to 0);
            // left odd, it is refused as longer than the delay memory.
            if (id == 12 && (value & 1u) != 0 && value != UINT32_MAX) ++value;
            if ((id == 17 || id == 18) && value < 4) fatal("{0}() FIR Filter order must be >= 4 !!!", READER);
            m->paramsV.push_back(value);
        }
        m->hwSettingP = &ctx.hwSetting;
        m->set_instance_name(gm.name());
        m->nrOfInputs = static_cast<uint32_t>(gm.nr_of_inputs());
        m->nrOfOutputs = static_cast<uint32_t>(gm.nr_of_outputs());
        m->set_io_mask();
        m->clear_odd_split();
        // The module is appended before its ports are connected, so its index is known for the
        // node's destination and source entries.
        const uint32_t modIdx = append_module(ctx, m);

        const auto inputs = gm.inputs();
        // The port number is the position in the input list. An unconnected input is skipped and
        // may clear inpConsecutive.
        for (uint32_t port = 0; port < inputs.size(); ++port) {
            if (inputs[port].is_connected())
                connect_input(ctx, modIdx, port, node_name(inputs[port]));
            else
                open_input(*m);
        }
        // Example: 5 inputs become 6. The extra input has no node, so inpConsecutive is cleared.
        if (m->is_simd() && !m->oddChannelSplit && (m->nrOfInputs & 1u) != 0) {
            ++m->nrOfInputs;
            m->inpConsecutive = false;
        }
        const auto outputs = gm.outputs();
        for (uint32_t port = 0; port < outputs.size(); ++port) {
            if (outputs[port].is_connected()) connect_output(ctx, modIdx, port, node_name(outputs[port]));
        }
        round_up_simd_outputs(*m);
    }
}

// Text form ------------------------------------------------------------------

// Reads the next field of a line: at most 127 characters up to the next ','.
// A longer field is cut and leaves the stream failed, so later fields are empty.
std::string next_field(std::istringstream& line) {
    // The last field of a line has no ',' and ends at the line end. A read past the end stores an
    // empty string in buf, so missing fields come back empty.
    char buf[128];
    line.getline(buf, sizeof buf, ',');
    return std::string(buf);
}

uint32_t channel_count(const std::string& field, const std::string& instance) {
    // A negative count wraps on the cast and is refused by the bound. For example, "-1" becomes
    // 4294967295 and is logged as -1.
    const uint32_t count = static_cast<uint32_t>(lumeko::checked::stoi(field));
    if (count > MAX_PORTS_PER_MODULE)
        fatal("{0}() Module \"{1}\": channel count {2} out of range, exiting!!!", READER, instance,
              static_cast<int32_t>(count));
    return count;
}

void read_hw_config_line(compile_context& ctx, std::istringstream& line) {
    // extSetting takes both raw values before the rate check. hwSetting reduces the first value to
    // 0 or 1.
    const int first = lumeko::checked::stoi(next_field(line));
    const int second = lumeko::checked::stoi(next_field(line));
    ctx.extSetting = hw_setting_t{static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
    if (second != 48 && second != 96) fatal("{0}() Sample Rate can only be 48 or 96 kHz, exiting!!!", READER);
    ctx.hwSetting = hw_setting_t{first != 0 ? 1u : 0u, static_cast<uint32_t>(second)};
    // Only the first capacity entry depends on the sample rate; the other entries are fixed.
    ctx.dspCapacity = {second == 48 ? 8797u : 4097u, 24575, 40960, 24576, 16777216, 512, 4094, 256, 256};
}

void read_module_line(compile_context& ctx, std::istringstream& line) {
    // Field order: class, instance name, input count, output count, then one node name per input
    // and one per output.
    const std::string classField = trim_blanks(next_field(line));
    std::shared_ptr<Module> m;
    extract_ModClassParams(classField, ctx.classNameToIdxMap, m);
    m->hwSettingP = &ctx.hwSetting;
    m->set_instance_name(trim_blanks(next_field(line)));
    const uint32_t nIn = channel_count(next_field(line), m->modName);
    const uint32_t nOut = channel_count(next_field(line), m->modName);
    m->nrOfInputs = nIn;
    m->nrOfOutputs = nOut;
    m->set_io_mask();
    m->clear_odd_split();
    const uint32_t modIdx = append_module(ctx, m);

    for (uint32_t port = 0; port < nIn; ++port) {
        const std::string name = trim_blanks(next_field(line));
        // Inputs named "-" or starting with "NC_" are left open.
        if (is_unconnected_name(name))
            open_input(*m);
        else
            connect_input(ctx, modIdx, port, name);
    }
    // Rounding happens after the line's input fields are read, so any added port takes no field
    // from the line.
    m->round_up_simd_inputs();
    for (uint32_t port = 0; port < nOut; ++port) {
        const std::string name = trim_blanks(next_field(line));
        if (!is_unconnected_name(name)) connect_output(ctx, modIdx, port, name);
    }
    round_up_simd_outputs(*m);
}

void read_netlist(compile_context& ctx, const std::string& path) {
    // The file is opened in binary mode, so a '\r' from CRLF line ends reaches the text and is
    // removed here.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) fatal("{0}() ERROR: Can't read file: {1}", READER, path);
    std::string text;
    while (std::getline(file, text)) {
        if (!file.eof() && !text.empty() && text.back() == '\r') text.pop_back();
        // Lines starting with '#' are skipped. Blank lines and unknown keywords match no branch
        // and are ignored.
        if (!text.empty() && text[0] == '#') continue;
        std::istringstream line(text);
        // A MODULE line may only name nodes from earlier CON_NODE lines; otherwise connecting it
        // is fatal or throws.
        const std::string keyword = trim_blanks(next_field(line));
        if (keyword == "CON_NODE") {
            const std::string name = trim_blanks(next_field(line));
            // Unconnected names such as "NC_3" are never entered as nodes.
            if (!is_unconnected_name(name)) enter_con_node(ctx, name);
        } else if (keyword == "HW_CONFIG") {
            read_hw_config_line(ctx, line);
        } else if (keyword == "MODULE") {
            read_module_line(ctx, line);
        }
    }
}

// DSP list ---------------------------------------------------------------------

void build_dsp_list(compile_context& ctx) {
    // The list holds DSP 0 first, then DSPs 1 to 4 only when extSetting's variant is nonzero, and
    // DSP 5 last, so it has 2 or 6 entries.
    const uint32_t hwIndex = ctx.hwSetting.hwVariant;
    dsp_t tmpl;
    tmpl.sampleRate = compile_sample_rate(ctx.dspCapacity, hwIndex);
    tmpl.capacity = ctx.dspCapacity;
    tmpl.dspId = 0;
    tmpl.capacity[WGHT_ALGO_INPUTS] = max_input_channels(ctx.hwSetting);
    auto input = ctx.nameToModuleIdxMap.find("Input");
    if (input != ctx.nameToModuleIdxMap.end()) {
        // The nodes that the Input module drives are the signals arriving at the first DSP.
        for (const auto& [port, node] : ctx.modulePV[input->second]->outConNodeM) tmpl.algoInConNodeS.insert(node);
    }
    ctx.dspList.push_back(tmpl);
    // Later DSPs start with no arriving signals, and their algorithm-input capacity comes from the
    // inner table.
    tmpl.algoInConNodeS.clear();
    tmpl.capacity[WGHT_ALGO_INPUTS] = MAX_INNER_ALGO_INPUTS[hwIndex];
    if (ctx.extSetting.hwVariant != 0) {
        for (uint32_t id = 1; id <= 4; ++id) {
            tmpl.dspId = id;
            ctx.dspList.push_back(tmpl);
        }
    }
    tmpl.dspId = 5;
    // Only the last DSP gets the physical output count as its output capacity; DSPs 1 to 4 keep
    // the value from dspCapacity.
    tmpl.capacity[WGHT_ALGO_OUTPUTS] = max_output_channels(ctx.hwSetting);
    ctx.dspList.push_back(tmpl);
}

}  // namespace

bool is_unconnected_name(const std::string& text) {
    // Example: "-" and "NC_3" count as unconnected, but "NC" and "N3" do not.
    return text == "-" || (text.size() >= 3 && text.compare(0, 3, "NC_") == 0);
}

// Only spaces and tabs are trimmed. An all-blank field gives an empty string.
std::string trim_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

int read_module_and_conNode_data(const std::string& path, compile_context& ctx, graph_input_t graphInput) {
    // With a graph supplied, path is not read.
    if (graphInput.second) {
        read_graph(ctx, graphInput.first);  // the caller's graph was copied by compile()
    } else {
        read_netlist(ctx, path);
    }
    // The DSP list is built after reading because it needs hwSetting, the capacities and the Input
    // module's nodes.
    build_dsp_list(ctx);
    return 0;
}

}  // namespace lumeko::devices::tavrinocompiler
