// The compiler's result model: for each placed module instance its class, DSP,
// resource weights and controls (DSP memory addresses), with a JSON and a
// FlatBuffers form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrinocompilerinterface/module_class_idx.h"

namespace dsp_overlay {

// How a control relates to the module's channels.
enum io_relation : std::uint32_t {
    per_module = 0,
    per_input = 1,
    per_output = 2,
    per_input_output = 3,
    input_address = 4,
    input_meter = 5,
    output_meter = 6,
    module_meter = 7,
    per_output_tone = 8,
};
inline constexpr std::uint32_t max_io_relation = 8;

// The DSP a module runs on, one bit per DSP; named after the compiler's DSP id.
enum dsp_placement : std::int32_t {
    placement_none = 0,
    placement_dsp0 = 1,
    placement_dsp4 = 2,
    placement_dsp5 = 4,
    placement_dsp1 = 8,
    placement_dsp2 = 16,
    placement_dsp3 = 32,
};

class control {
public:
    static constexpr std::uint32_t no_rel = 0xFFFFFFFFu;
    static constexpr std::uint32_t null_addr = 0u;

    std::string ctrl_name;
    std::uint32_t ctrl_id = 0;
    io_relation ctrl_relation = per_module;
    std::uint32_t ctrl_address = null_addr;
    std::uint32_t ctrl_relation_1 = no_rel;
    std::uint32_t ctrl_relation_2 = no_rel;

    control();
    // Unplaced form, as the catalogue holds it.
    control(const std::string& name, std::uint32_t id, io_relation relation);
    // Placed form, as the compiler makes it.
    control(std::uint32_t id, std::uint32_t address, io_relation relation, std::uint32_t relation_1,
            std::uint32_t relation_2);
    explicit control(const nlohmann::json& value);
    control(const control& other);
    control(control&& other) noexcept;
    control& operator=(const control& other);
    control& operator=(control&& other) noexcept;
    ~control();

    bool is_placed() const;
    nlohmann::json serialize() const;
    // Equal when the five numbers are equal; the name takes no part.
    bool operator==(const control& other) const;
};

class module {
public:
    module(ModuleClassIdx class_idx, dsp_placement placement, std::string instance_name);
    explicit module(const nlohmann::json& value);
    module(const module& other);
    module& operator=(const module& other);
    ~module();

    ModuleClassIdx get_module_class() const;
    dsp_placement get_dsp_placement() const;
    const std::string& get_module_instance_name() const;

    void add_control(const control& c);
    const std::vector<control>& get_controls() const;
    // Replaces the weight list.
    void add_weight(const std::vector<std::uint32_t>& weights);
    const std::vector<std::uint32_t>& get_weights() const;

    const nlohmann::json serialize() const;

private:
    ModuleClassIdx mod_class_id_;
    dsp_placement dsp_placement_;
    std::string mod_instance_name_;
    std::vector<control> control_vector_;
    std::vector<std::uint32_t> weights_;
};

class overlay {
public:
    using module_map = std::map<std::string, std::shared_ptr<module>>;

    overlay();
    explicit overlay(const std::string& json_text);
    explicit overlay(const char* path);
    explicit overlay(const std::vector<std::uint8_t>& flatbuf_bytes);
    overlay(const overlay& other);
    overlay(overlay&& other) noexcept;
    overlay& operator=(const overlay& other);
    overlay& operator=(overlay&& other) noexcept;
    ~overlay();

    std::shared_ptr<module> add_module(ModuleClassIdx class_idx, dsp_placement placement, const std::string& name);
    // An unknown name gets an entry with an empty pointer.
    std::shared_ptr<module> get_module(const std::string& name);
    std::size_t get_module_count() const;
    const module_map& modules() const;
    std::vector<std::string> get_module_names() const;

    std::string serialize_as_json_string() const;
    void deserialize(const std::string& json_text);

    std::vector<std::uint8_t> serialize_as_flatbuf() const;
    // Trusts the buffer; bytes from outside go through the sized form, which verifies them.
    void deserialize_from_flatbuf(const void* buffer);
    void deserialize_from_flatbuf(const void* buffer, std::size_t size);

private:
    module_map modules_;
};

}  // namespace dsp_overlay

// The overlay types are also reachable beside the graph classes.
namespace lumeko::devices::tavrinocompilerinterface {
namespace dsp_overlay = ::dsp_overlay;
}  // namespace lumeko::devices::tavrinocompilerinterface
