// Module-class catalogue parser: indexes class names, numbers and control
// tables of the catalogue JSON for look-ups.
#include "tavrinocompilerinterface/modclass_parser.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "json_fields.h"
#include "lumeko/checked.h"

namespace dsp_overlay {

namespace detail = lumeko::devices::tavrinocompilerinterface::detail;
namespace checked = lumeko::checked;

using nlohmann::json;

namespace {

json parse_file(const char* path) {
    // A file that cannot be opened reads as empty text, which the parser refuses.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last two arguments make a syntax error throw json::parse_error and refuse comments, so a
    // catalogue that starts with a "// comment" line fails just as an empty file does.
    return json::parse(text, nullptr, true, false);
}

}  // namespace

modclass_parser::modclass_parser() = default;

// The catalogue is copied first and then indexed; if precalc throws on a malformed entry, the
// exception leaves the constructor and no half-built parser exists.
modclass_parser::modclass_parser(const json& catalogue) : catalogue_(catalogue) { precalc(); }

modclass_parser::modclass_parser(const char* path) : catalogue_(parse_file(path)) { precalc(); }

modclass_parser::modclass_parser(const modclass_parser& other) = default;

// The source's catalogue becomes null and its three maps are emptied, so every look-up on a
// moved-from parser throws std::out_of_range, as on a default-constructed one.
modclass_parser::modclass_parser(modclass_parser&& other) noexcept
    : catalogue_(std::move(other.catalogue_)),
      class_by_name_(std::move(other.class_by_name_)),
      name_by_class_(std::move(other.name_by_class_)),
      controls_by_class_(std::move(other.controls_by_class_)) {
    other.catalogue_ = nullptr;
    other.class_by_name_.clear();
    other.name_by_class_.clear();
    other.controls_by_class_.clear();
}

modclass_parser& modclass_parser::operator=(const modclass_parser& other) = default;

modclass_parser& modclass_parser::operator=(modclass_parser&& other) noexcept {
    if (this != &other) {
        catalogue_ = std::move(other.catalogue_);
        class_by_name_ = std::move(other.class_by_name_);
        name_by_class_ = std::move(other.name_by_class_);
        controls_by_class_ = std::move(other.controls_by_class_);
        other.catalogue_ = nullptr;
        other.class_by_name_.clear();
        other.name_by_class_.clear();
        other.controls_by_class_.clear();
    }
    return *this;
}

modclass_parser::~modclass_parser() = default;

// Builds the three indexes in one pass in catalogue order, and a null catalogue has no elements
// and gives empty maps. With duplicates the later entry wins in both name maps, while controls are
// appended: entries 2 "Same", 52 "Same", 2 "Other" give get_module("Same") == 52, class 2 named
// "Other" and two controls under class 2.
void modclass_parser::precalc() {
    for (const json& entry : catalogue_) {
        const ModuleClassIdx class_idx = detail::class_idx_from(detail::number(detail::field(entry, "mod_class_id")));
        const std::string class_name = detail::field(entry, "mod_class_name").get<std::string>();
        class_by_name_[class_name] = class_idx;
        name_by_class_[class_idx] = class_name;
        // A class with an empty control list gets no controls_by_class_ entry, because that map is
        // touched only inside this loop; get_controls for it then throws.
        for (const json& c : detail::field(entry, "control_vector")) {
            controls_by_class_[class_idx].emplace_back(c);
        }
    }
}

ModuleClassIdx modclass_parser::get_module(const std::string& class_name) const {
    return checked::at_key(class_by_name_, class_name);
}

std::string modclass_parser::get_module_class_name(ModuleClassIdx class_idx) const {
    return checked::at_key(name_by_class_, class_idx);
}

// The returned reference points into the map and stays valid only while this parser is not
// destroyed, moved from or assigned to.
const std::vector<control>& modclass_parser::get_controls(ModuleClassIdx class_idx) const {
    return checked::at_key(controls_by_class_, class_idx);
}

const std::vector<control>& modclass_parser::get_controls(const std::string& class_name) const {
    return get_controls(get_module(class_name));
}

// Linear search in catalogue order. The name must match exactly, case included, and the relation
// must match too, so two controls with the same name but different relations are told apart.
control modclass_parser::get_control(const std::string& class_name, const std::string& control_name,
                                     io_relation relation) const {
    for (const control& c : get_controls(class_name)) {
        if (c.ctrl_name == control_name && c.ctrl_relation == relation) return c;
    }
    throw std::out_of_range("no such module or control");
}

std::string modclass_parser::get_control_name(const std::string& class_name, std::uint32_t ctrl_id) const {
    for (const control& c : get_controls(class_name)) {
        if (c.ctrl_id == ctrl_id) return c.ctrl_name;
    }
    throw std::out_of_range("no such control class");
}

// Ignores the relation and returns the first control with that name, so where a name appears once
// per relation, the earlier entry's id is returned.
std::uint32_t modclass_parser::get_control_id(const std::string& class_name, const std::string& control_name) const {
    for (const control& c : get_controls(class_name)) {
        if (c.ctrl_name == control_name) return c.ctrl_id;
    }
    throw std::out_of_range("no such control class");
}

}  // namespace dsp_overlay
