// The compiler's input model: connection nodes, module instances, the hardware
// configuration and the graph that holds them (with its text netlist dump).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tavrinocompilerinterface/module_class_idx.h"

namespace lumeko::devices::tavrinocompilerinterface {

// One end of a connection; connected nodes sharing an id form one connection point.
class node {
public:
    enum node_t : std::uint32_t {
        connected = 0,
        not_connected = 1,
    };
    static constexpr std::uint32_t nil = 0xFFFFFFFFu;

    node();
    node(std::uint32_t id, node_t type);

    void set_node_id(std::uint32_t id);
    std::uint32_t id() const;
    bool valid() const;
    bool is_connected() const;
    bool operator<(const node& other) const;

private:
    std::uint32_t id_;
    node_t type_;
};

// A module instance of the graph (not the compiler's polymorphic Module).
class module {
public:
    static const std::vector<node> no_inputs;
    static const std::vector<node> no_outputs;

    module();
    module(ModuleClassIdx class_idx, const std::string& name);
    module(ModuleClassIdx class_idx, const std::string& name, const std::vector<node>& inputs,
           const std::vector<node>& outputs, std::vector<std::uint32_t> params);
    module(const module& other);
    module(module&& other) noexcept;
    module& operator=(const module& other);
    module& operator=(module&& other) noexcept;
    ~module();

    void set_class(ModuleClassIdx class_idx);
    void set_name(const std::string& name);
    void add_input_node(const node& n);
    void add_output_node(const node& n);
    void set_input_nodes(const std::vector<node>& nodes);
    void set_output_nodes(const std::vector<node>& nodes);

    ModuleClassIdx class_id() const;
    std::string name() const;
    std::vector<node> inputs() const;
    std::vector<node> outputs() const;
    std::size_t nr_of_inputs() const;
    std::size_t nr_of_outputs() const;
    std::size_t nr_of_params() const;
    const std::vector<std::uint32_t>& params() const;

private:
    ModuleClassIdx class_;
    std::string name_;
    std::vector<node> inputs_;
    std::vector<node> outputs_;
    std::vector<std::uint32_t> params_;
};

// Hardware variant (1: extension board present) and sample rate (0: 48 kHz, else 96 kHz).
struct hw_config {
    enum variant : std::uint32_t {
        hw_variant_0 = 0,
        hw_variant_1 = 1,
        hw_variant_2 = 2,
    };
    enum srate : std::uint32_t {
        srate_48kHz = 0,
        srate_96kHz = 1,
    };

    variant hw_variant = hw_variant_0;
    srate sample_rate = srate_48kHz;

    variant get_variant() const { return hw_variant; }
    srate get_srate() const { return sample_rate; }
};

class dsp_graph {
public:
    dsp_graph();
    dsp_graph(const dsp_graph& other);
    dsp_graph(dsp_graph&& other) noexcept;
    dsp_graph& operator=(const dsp_graph& other);
    dsp_graph& operator=(dsp_graph&& other) noexcept;
    ~dsp_graph();

    void add_module(const module& m);
    void sort_modules();
    std::tuple<bool, module> get_module(const std::string& name) const;
    const std::vector<module>& get_modules() const;

    void set_hw_variant(hw_config::variant v);
    void set_srate(hw_config::srate s);
    hw_config get_hw_config() const;

    // The text netlist that the compiler reads back.
    std::string to_string() const;

private:
    std::vector<module> modules_;
    hw_config hw_;
};

}  // namespace lumeko::devices::tavrinocompilerinterface
