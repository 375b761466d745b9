// The overlay model: controls, placed modules and the name-ordered map of them.
#include "tavrinocompilerinterface/dsp_overlay.h"

namespace dsp_overlay {

// control

control::control() = default;

control::control(const std::string& name, std::uint32_t id, io_relation relation)
    : ctrl_name(name), ctrl_id(id), ctrl_relation(relation) {}

// Builds a placed control, as the binary reader does; it gets no name, so ctrl_name stays empty.
control::control(std::uint32_t id, std::uint32_t address, io_relation relation, std::uint32_t relation_1,
                 std::uint32_t relation_2)
    : ctrl_id(id),
      ctrl_relation(relation),
      ctrl_address(address),
      ctrl_relation_1(relation_1),
      ctrl_relation_2(relation_2) {}

control::control(const control& other) = default;

// The source keeps its numbers and loses only its name, which is cleared so it holds a defined
// empty value.
control::control(control&& other) noexcept
    : ctrl_name(std::move(other.ctrl_name)),
      ctrl_id(other.ctrl_id),
      ctrl_relation(other.ctrl_relation),
      ctrl_address(other.ctrl_address),
      ctrl_relation_1(other.ctrl_relation_1),
      ctrl_relation_2(other.ctrl_relation_2) {
    other.ctrl_name.clear();
}

control& control::operator=(const control& other) = default;

control& control::operator=(control&& other) noexcept {
    if (this != &other) {
        ctrl_name = std::move(other.ctrl_name);
        other.ctrl_name.clear();
        ctrl_id = other.ctrl_id;
        ctrl_relation = other.ctrl_relation;
        ctrl_address = other.ctrl_address;
        ctrl_relation_1 = other.ctrl_relation_1;
        ctrl_relation_2 = other.ctrl_relation_2;
    }
    return *this;
}

control::~control() = default;

// A control counts as placed once its address differs from the null_addr sentinel; catalogue
// controls read from JSON get null_addr.
bool control::is_placed() const { return ctrl_address != null_addr; }

// The name takes no part in equality, so a placed control read back from either serialized form,
// neither of which stores names, compares equal to the one written.
bool control::operator==(const control& other) const {
    return ctrl_id == other.ctrl_id && ctrl_relation == other.ctrl_relation &&
           ctrl_address == other.ctrl_address && ctrl_relation_1 == other.ctrl_relation_1 &&
           ctrl_relation_2 == other.ctrl_relation_2;
}

// module

module::module(ModuleClassIdx class_idx, dsp_placement placement, std::string instance_name)
    : mod_class_id_(class_idx), dsp_placement_(placement), mod_instance_name_(std::move(instance_name)) {}

module::module(const module& other) = default;
module& module::operator=(const module& other) = default;
module::~module() = default;

ModuleClassIdx module::get_module_class() const { return mod_class_id_; }
dsp_placement module::get_dsp_placement() const { return dsp_placement_; }
const std::string& module::get_module_instance_name() const { return mod_instance_name_; }
// Appends without checking for a control with the same id or relation.
void module::add_control(const control& c) { control_vector_.push_back(c); }
const std::vector<control>& module::get_controls() const { return control_vector_; }
// Replaces the whole weight list rather than adding to it.
void module::add_weight(const std::vector<std::uint32_t>& weights) { weights_ = weights; }
const std::vector<std::uint32_t>& module::get_weights() const { return weights_; }

// overlay

overlay::overlay() = default;
overlay::overlay(const overlay& other) = default;

overlay::overlay(overlay&& other) noexcept : modules_(std::move(other.modules_)) { other.modules_.clear(); }

overlay& overlay::operator=(const overlay& other) = default;

overlay& overlay::operator=(overlay&& other) noexcept {
    if (this != &other) {
        modules_ = std::move(other.modules_);
        other.modules_.clear();
    }
    return *this;
}

overlay::~overlay() = default;

// A module with the same name replaces the earlier one in the map; a pointer the caller already
// holds to the earlier module stays valid but is no longer part of the overlay.
std::shared_ptr<module> overlay::add_module(ModuleClassIdx class_idx, dsp_placement placement,
                                            const std::string& name) {
    auto m = std::make_shared<module>(class_idx, placement, name);
    modules_[name] = m;
    return m;
}

// Unlike the other look-ups, this one inserts. An unknown name adds an entry holding an empty
// pointer and returns it, which raises get_module_count by one; this is why both serializers skip
// empty entries.
std::shared_ptr<module> overlay::get_module(const std::string& name) { return modules_[name]; }

// Counts the empty entries made by get_module as well.
std::size_t overlay::get_module_count() const { return modules_.size(); }

const overlay::module_map& overlay::modules() const { return modules_; }

// Lists every key in the map's iteration order, including names whose entry is empty.
std::vector<std::string> overlay::get_module_names() const {
    std::vector<std::string> names;
    names.reserve(modules_.size());
    for (const auto& entry : modules_) names.push_back(entry.first);
    return names;
}

}  // namespace dsp_overlay
