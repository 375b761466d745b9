// JSON form of the overlay: control and module objects, the document writer
// and its readers (text and file).
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "json_fields.h"
#include "tavrinocompilerinterface/dsp_overlay.h"

namespace dsp_overlay {

namespace detail = lumeko::devices::tavrinocompilerinterface::detail;

using nlohmann::json;

namespace {

std::string read_text_file(const char* path) {
    // A file that cannot be opened reads as empty text, which the parser refuses.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A control object comes in two forms. With ctrl_address it is placed, must carry both further
// relations, and its name is not read. Without it, it is a catalogue entry that must carry
// ctrl_name and becomes unplaced with no_rel relations.
control::control(const json& value) {
    ctrl_id = detail::number(detail::field(value, "ctrl_id"));
    ctrl_relation = detail::relation_from(detail::number(detail::field(value, "ctrl_relation")));
    // contains is false for a non-object, but the ctrl_id read above has already thrown the
    // library's type error in that case.
    if (value.contains("ctrl_address")) {
        ctrl_address = detail::number(value.at("ctrl_address"));
        ctrl_relation_1 = detail::number(detail::field(value, "ctrl_relation_1"));
        ctrl_relation_2 = detail::number(detail::field(value, "ctrl_relation_2"));
    } else {
        ctrl_name = detail::field(value, "ctrl_name").get<std::string>();
        ctrl_address = null_addr;
        ctrl_relation_1 = no_rel;
        ctrl_relation_2 = no_rel;
    }
}

// Only placed controls can be written, and the name is left out, matching the placed form that the
// constructor reads.
json control::serialize() const {
    if (ctrl_address == null_addr) throw std::logic_error("control not placed");
    json value;
    value["ctrl_address"] = ctrl_address;
    value["ctrl_id"] = ctrl_id;
    value["ctrl_relation"] = static_cast<std::uint32_t>(ctrl_relation);
    value["ctrl_relation_1"] = ctrl_relation_1;
    value["ctrl_relation_2"] = ctrl_relation_2;
    return value;
}

// Unlike a catalogue entry, a module may omit control_vector and then has no controls;
// dsp_placement is read as a signed number.
module::module(const json& value)
    : mod_class_id_(detail::class_idx_from(detail::number(value.at("mod_class_id")))),
      dsp_placement_(static_cast<dsp_placement>(detail::signed_number(value.at("dsp_placement")))),
      mod_instance_name_(value.at("mod_instance_name").get<std::string>()) {
    if (value.contains("control_vector")) {
        for (const json& c : value.at("control_vector")) control_vector_.emplace_back(c);
    }
}

const json module::serialize() const {
    json value;
    value["mod_class_id"] = static_cast<std::uint32_t>(mod_class_id_);
    value["dsp_placement"] = static_cast<std::int32_t>(dsp_placement_);
    value["mod_instance_name"] = mod_instance_name_;
    // The control_vector key is created only by the first push_back, so a module without controls
    // is written without it, which the constructor accepts.
    for (const control& c : control_vector_) value["control_vector"].push_back(c.serialize());
    return value;
}

overlay::overlay(const std::string& json_text) { deserialize(json_text); }

overlay::overlay(const char* path) { deserialize(read_text_file(path)); }

std::string overlay::serialize_as_json_string() const {
    json document;
    for (const auto& [name, m] : modules_) {
        // An entry left empty by get_module of an unknown name has nothing to write.
        if (m) document.push_back(m->serialize());
    }
    // With no modules the document stays null and dumps as "null", which deserialize reads back as
    // an empty overlay; strict handling throws on names that are not valid UTF-8.
    return document.dump(4, ' ', false, json::error_handler_t::strict);
}

void overlay::deserialize(const std::string& json_text) {
    // The overlay is emptied before parsing, so a parse error leaves it empty rather than
    // unchanged; comments in the text are refused.
    modules_.clear();
    const json document = json::parse(json_text, nullptr, true, false);
    for (const json& element : document) {
        auto m = std::make_shared<module>(element);
        modules_[m->get_module_instance_name()] = m;
    }
}

}  // namespace dsp_overlay
