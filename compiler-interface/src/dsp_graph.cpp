// The compiler's input model (nodes, modules, hardware configuration, graph)
// and the graph's text netlist dump.
#include "tavrinocompilerinterface/dsp_graph.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "lumeko/checked.h"

namespace lumeko::devices::tavrinocompilerinterface {
namespace {

// Built once at load time; the netlist writer is its only reader.
const std::map<ModuleClassIdx, std::string> class_name_by_idx = [] {
    std::map<ModuleClassIdx, std::string> names;
    for (std::uint32_t i = 0; i < module_class_slot_count; ++i) {
        // Only non-empty texts enter the map, so slot 40 gets no entry. A module of that class, or
        // of a number past the table, makes at_key throw in to_string.
        if (!module_class_name_texts[i].empty()) {
            names.emplace(static_cast<ModuleClassIdx>(i), std::string(module_class_name_texts[i]));
        }
    }
    return names;
}();

// The netlist reader trims fields, splits at commas and lines, and keeps 127 characters per field.
constexpr std::size_t max_netlist_field_length = 127;

// Throws domain_error at the first node still holding nil, the default id. Every caller checks
// before storing, so a rejected vector leaves the module unchanged.
void check_node_ids(const std::vector<node>& nodes) {
    for (const node& n : nodes) {
        if (!n.valid()) throw std::domain_error("can't add node without valid id");
    }
}

// Refuses a name longer than 127 characters, one that starts or ends with a space or tab, or one
// holding a comma, CR or LF. For example, " amp" and "a,b" both throw invalid_argument. An empty
// name passes.
void check_netlist_name(const std::string& name) {
    const bool blank_edge = !name.empty() && (name.front() == ' ' || name.front() == '\t' ||
                                              name.back() == ' ' || name.back() == '\t');
    if (name.size() > max_netlist_field_length || blank_edge ||
        name.find_first_of(",\r\n") != std::string::npos) {
        throw std::invalid_argument("instance name can't be written to a netlist: \"" + name + "\"");
    }
}

// A connected id prints as N with at least three digits (7 gives N007), an unconnected one as NC_
// with at least two (NC_07). Larger ids take more digits.
std::string node_text(const node& n) {
    char text[32];
    if (n.is_connected()) {
        std::snprintf(text, sizeof text, "N%03u", static_cast<unsigned>(n.id()));
    } else {
        std::snprintf(text, sizeof text, "NC_%02u", static_cast<unsigned>(n.id()));
    }
    return text;
}

}  // namespace

// node

node::node() : id_(nil), type_(connected) {}
node::node(std::uint32_t id, node_t type) : id_(id), type_(type) {}
void node::set_node_id(std::uint32_t id) { id_ = id; }
std::uint32_t node::id() const { return id_; }
bool node::valid() const { return id_ != nil; }
bool node::is_connected() const { return type_ == connected; }
// Orders by id alone; whether a node is connected plays no part.
bool node::operator<(const node& other) const { return id_ < other.id_; }

// module

const std::vector<node> module::no_inputs;
const std::vector<node> module::no_outputs;

// A default module is an Input with no name, nodes or parameters.
module::module() : class_(ModuleClassIdx::Input) {}

module::module(ModuleClassIdx class_idx, const std::string& name) : class_(class_idx), name_(name) {}

// Nodes pass through the setters so they are checked, while params is taken by value and moved in.
module::module(ModuleClassIdx class_idx, const std::string& name, const std::vector<node>& inputs,
               const std::vector<node>& outputs, std::vector<std::uint32_t> params)
    : class_(class_idx), name_(name), params_(std::move(params)) {
    set_input_nodes(inputs);
    set_output_nodes(outputs);
}

module::module(const module& other) = default;

// Leaves the source with empty name, nodes and parameters; class_ is copied and stays as it was.
module::module(module&& other) noexcept
    : class_(other.class_),
      name_(std::move(other.name_)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)),
      params_(std::move(other.params_)) {
    other.name_.clear();
    other.inputs_.clear();
    other.outputs_.clear();
    other.params_.clear();
}

module& module::operator=(const module& other) = default;

// The self-check matters, because moving and then clearing the same object would erase its own
// data.
module& module::operator=(module&& other) noexcept {
    if (this != &other) {
        class_ = other.class_;
        name_ = std::move(other.name_);
        inputs_ = std::move(other.inputs_);
        outputs_ = std::move(other.outputs_);
        params_ = std::move(other.params_);
        other.name_.clear();
        other.inputs_.clear();
        other.outputs_.clear();
        other.params_.clear();
    }
    return *this;
}

module::~module() = default;

void module::set_class(ModuleClassIdx class_idx) { class_ = class_idx; }
void module::set_name(const std::string& name) { name_ = name; }

void module::add_input_node(const node& n) {
    check_node_ids({n});
    inputs_.push_back(n);
}

void module::add_output_node(const node& n) {
    check_node_ids({n});
    outputs_.push_back(n);
}

void module::set_input_nodes(const std::vector<node>& nodes) {
    check_node_ids(nodes);
    inputs_ = nodes;
}

void module::set_output_nodes(const std::vector<node>& nodes) {
    check_node_ids(nodes);
    outputs_ = nodes;
}

ModuleClassIdx module::class_id() const { return class_; }
// name, inputs and outputs return copies, while params returns a reference tied to the module.
std::string module::name() const { return name_; }
std::vector<node> module::inputs() const { return inputs_; }
std::vector<node> module::outputs() const { return outputs_; }
std::size_t module::nr_of_inputs() const { return inputs_.size(); }
std::size_t module::nr_of_outputs() const { return outputs_.size(); }
std::size_t module::nr_of_params() const { return params_.size(); }
const std::vector<std::uint32_t>& module::params() const { return params_; }

// dsp_graph

dsp_graph::dsp_graph() = default;
dsp_graph::dsp_graph(const dsp_graph& other) = default;

// hw_ is copied, so the moved-from graph keeps its hardware settings but loses its modules.
dsp_graph::dsp_graph(dsp_graph&& other) noexcept : modules_(std::move(other.modules_)), hw_(other.hw_) {
    other.modules_.clear();
}

dsp_graph& dsp_graph::operator=(const dsp_graph& other) = default;

dsp_graph& dsp_graph::operator=(dsp_graph&& other) noexcept {
    if (this != &other) {
        modules_ = std::move(other.modules_);
        hw_ = other.hw_;
        other.modules_.clear();
    }
    return *this;
}

dsp_graph::~dsp_graph() = default;

// Stores a copy without checking or deduplicating names, so get_module finds the first of any
// duplicates.
void dsp_graph::add_module(const module& m) { modules_.push_back(m); }

// std::sort is not stable, so modules with equal names may end up in any order.
void dsp_graph::sort_modules() {
    // std::string compares as unsigned bytes (char_traits<char>::lt), shorter prefix first.
    std::sort(modules_.begin(), modules_.end(),
              [](const module& a, const module& b) { return a.name() < b.name(); });
}

// Searches linearly for an exact name and returns a copy of the first match. With no match it
// returns false and an unnamed Input module.
std::tuple<bool, module> dsp_graph::get_module(const std::string& name) const {
    for (const module& m : modules_) {
        if (m.name() == name) return {true, m};
    }
    return {false, module(ModuleClassIdx::Input, std::string())};
}

const std::vector<module>& dsp_graph::get_modules() const { return modules_; }

void dsp_graph::set_hw_variant(hw_config::variant v) { hw_.hw_variant = v; }
void dsp_graph::set_srate(hw_config::srate s) { hw_.sample_rate = s; }
hw_config dsp_graph::get_hw_config() const { return hw_; }

// Writes one CON_NODE line per distinct node id, then one HW_CONFIG line, then one MODULE line per
// module in stored order. An unknown class or an unwritable name throws, so no partial text is
// returned.
std::string dsp_graph::to_string() const {
    std::ostringstream out;

    // Each id once, in the form met first.
    std::set<std::uint32_t> seen;
    for (const module& m : modules_) {
        // inputs() and outputs() are copies, kept alive by the initializer_list for the whole
        // loop.
        for (const std::vector<node>& nodes : {m.inputs(), m.outputs()}) {
            for (const node& n : nodes) {
                // Duplicates are detected by id only. If id 5 appears first as a connected input
                // and later as an unconnected output, only "CON_NODE, N005" is written.
                if (seen.insert(n.id()).second) out << "CON_NODE, " << node_text(n) << '\n';
            }
        }
    }

    // Only hw_variant_1 writes 1, so variants 0 and 2 both write 0. Any sample rate other than 48
    // kHz writes 96.
    out << "HW_CONFIG, " << (hw_.hw_variant == hw_config::hw_variant_1 ? "1" : "0") << ", "
        << (hw_.sample_rate == hw_config::srate_48kHz ? "48" : "96") << '\n';

    for (const module& m : modules_) {
        // Throws when the class has no text: slot 40, or a number outside the table.
        const std::string& class_text = checked::at_key(class_name_by_idx, m.class_id());
        check_netlist_name(m.name());
        // A GainSISD named g1 with input N001 and output N002 gives "MODULE, GainSISD, g1, 1, 1,
        // N001, N002, ". Every node, including the last, is followed by ", ", and parameters are
        // not written.
        out << "MODULE, " << class_text << ", " << m.name() << ", " << m.nr_of_inputs() << ", "
            << m.nr_of_outputs() << ", ";
        for (const std::vector<node>& nodes : {m.inputs(), m.outputs()}) {
            for (const node& n : nodes) out << node_text(n) << ", ";
        }
        out << '\n';
    }
    return out.str();
}

}  // namespace lumeko::devices::tavrinocompilerinterface
