// Fuzz target: the module-class catalogue parser. Bad JSON must give an exception
// derived from std::exception; a catalogue it accepts must answer every look-up as
// the document says (later class objects overwrite earlier ones, controls of one
// number add up, the first matching control wins) and refuse what it lacks with
// the documented texts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile_checks.h"
#include "tavrinocompilerinterface/modclass_parser.h"

namespace {

using nlohmann::json;

// The JSON library's conversion of a number, boolean or float to 32 bits.
std::uint32_t as_u32(const json& v) {
    // Booleans become 1 or 0, and integers keep their low 32 bits: 4294967297 gives 1, and -1
    // gives 0xFFFFFFFF.
    if (v.is_boolean()) return v.get<bool>() ? 1u : 0u;
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<std::uint32_t>(v.get<std::int64_t>());
    // Any other value is read as a double and truncated toward zero. 3.9 gives 3, while -1.5 goes
    // through int32 to -1 and so to 0xFFFFFFFF.
    const double d = v.get<double>();
    return d < 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(d)) : static_cast<std::uint32_t>(d);
}

// One control as the accepted document describes it. A named control keeps address 0 and both
// extra relations at 0xFFFFFFFF, and an addressed control keeps an empty name.
struct ModelControl {
    std::string name;
    std::uint32_t id;
    std::uint32_t relation;
    std::uint32_t address;
    std::uint32_t rel1;
    std::uint32_t rel2;
};

// Runs f and returns the text of the std::out_of_range it throws. If nothing is thrown, the marker
// text matches no expected text, so the check fails. Other exception types pass through uncaught.
template <typename F>
std::string out_of_range_text(F&& f) {
    try {
        f();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// The text the parser must give when a class number or class name is not in its catalogue.
const std::string kMapKey = "invalid map<K, T> key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json document;
    try {
        // Comments are refused (last argument false) and parse errors are thrown, so any text the
        // library refuses ends the run quietly.
        document = json::parse(data, data + size, nullptr, true, false);
    } catch (const std::exception&) {
        return 0;
    }
    std::unique_ptr<dsp_overlay::modclass_parser> parser;
    try {
        // Refusal by the parser is an allowed outcome, and only an accepted catalogue goes on to
        // the look-up checks.
        parser = std::make_unique<dsp_overlay::modclass_parser>(document);
    } catch (const std::exception&) {
        return 0;
    }

    // The answers the accepted document calls for.
    std::map<std::string, std::uint32_t> class_by_name;
    std::map<std::uint32_t, std::string> name_by_class;
    std::map<std::uint32_t, std::vector<ModelControl>> controls;
    // Map assignment lets a later entry overwrite an earlier one with the same name or number,
    // while controls under one number append. For entries {X, 1} then {Y, 1}, class 1 is named Y,
    // yet X and Y both still map to 1.
    for (const json& entry : document) {
        const std::uint32_t idx = as_u32(entry.at("mod_class_id"));
        LUMEKO_FUZZ_CHECK(idx <= 52, "class above 52 accepted");
        const std::string name = entry.at("mod_class_name").get<std::string>();
        class_by_name[name] = idx;
        name_by_class[idx] = name;
        for (const json& c : entry.at("control_vector")) {
            ModelControl m{"", as_u32(c.at("ctrl_id")), as_u32(c.at("ctrl_relation")), 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
            LUMEKO_FUZZ_CHECK(m.relation <= 8, "relation above 8 accepted");
            // The presence of ctrl_address alone picks the addressed form, and ctrl_name is then
            // not read.
            if (c.contains("ctrl_address")) {
                m.address = as_u32(c.at("ctrl_address"));
                m.rel1 = as_u32(c.at("ctrl_relation_1"));
                m.rel2 = as_u32(c.at("ctrl_relation_2"));
            } else {
                m.name = c.at("ctrl_name").get<std::string>();
            }
            // controls[idx] is created only here, so a class whose control_vector is empty has no
            // entry and must refuse get_controls.
            controls[idx].push_back(m);
        }
    }

    for (const auto& [name, idx] : class_by_name) {
        LUMEKO_FUZZ_CHECK(static_cast<std::uint32_t>(parser->get_module(name)) == idx, "class number by name");
    }
    // Runs one past the highest accepted class, so 53 is always probed as absent.
    for (std::uint32_t idx = 0; idx <= 53; ++idx) {
        const auto cls = static_cast<ModuleClassIdx>(idx);
        if (name_by_class.count(idx) == 1) {
            LUMEKO_FUZZ_CHECK(parser->get_module_class_name(cls) == name_by_class[idx], "class name by number");
        } else {
            LUMEKO_FUZZ_CHECK(out_of_range_text([&] { (void)parser->get_module_class_name(cls); }) == kMapKey,
                              "absent class number");
        }
        if (controls.count(idx) == 0) {
            LUMEKO_FUZZ_CHECK(out_of_range_text([&] { (void)parser->get_controls(cls); }) == kMapKey,
                              "controls of a class without controls");
            continue;
        }
        const auto& got = parser->get_controls(cls);
        const auto& want = controls[idx];
        // Controls are compared index by index, so the parser must keep document order across all
        // entries of one number.
        LUMEKO_FUZZ_CHECK(got.size() == want.size(), "control count");
        for (std::size_t i = 0; i < got.size(); ++i) {
            LUMEKO_FUZZ_CHECK(got[i].ctrl_name == want[i].name && got[i].ctrl_id == want[i].id &&
                                  static_cast<std::uint32_t>(got[i].ctrl_relation) == want[i].relation &&
                                  got[i].ctrl_address == want[i].address && got[i].ctrl_relation_1 == want[i].rel1 &&
                                  got[i].ctrl_relation_2 == want[i].rel2,
                              "control fields");
        }
    }

    // Look-ups by class name go through the class number the name maps to.
    for (const auto& [class_name, idx] : class_by_name) {
        if (controls.count(idx) == 0) continue;
        const std::string& name = class_name;  // lambdas below cannot capture a structured binding
        const auto& want = controls[idx];
        // Equal addresses mean the name look-up returns the very container the number look-up
        // does.
        LUMEKO_FUZZ_CHECK(&parser->get_controls(name) == &parser->get_controls(static_cast<ModuleClassIdx>(idx)),
                          "controls by name and by number differ");
        for (const ModelControl& c : want) {
            // Each control serves as a probe, and the expected answer is the first control in
            // order that matches it. Since c itself is in want, all three pointers are set by the
            // time the scan reaches it.
            const ModelControl* first_name = nullptr;
            const ModelControl* first_id = nullptr;
            const ModelControl* first_both = nullptr;
            for (const ModelControl& o : want) {
                if (!first_name && o.name == c.name) first_name = &o;
                if (!first_id && o.id == c.id) first_id = &o;
                if (!first_both && o.name == c.name && o.relation == c.relation) first_both = &o;
            }
            LUMEKO_FUZZ_CHECK(parser->get_control_id(name, c.name) == first_name->id, "get_control_id");
            LUMEKO_FUZZ_CHECK(parser->get_control_name(name, c.id) == first_id->name, "get_control_name");
            // Matches on both name and relation, but only the name, id and address of the result
            // are compared.
            const auto got = parser->get_control(name, c.name, static_cast<dsp_overlay::io_relation>(c.relation));
            LUMEKO_FUZZ_CHECK(got.ctrl_name == first_both->name && got.ctrl_id == first_both->id &&
                                  got.ctrl_address == first_both->address,
                              "get_control");
        }
        // An unknown control number is probed only when no control of this class uses it.
        bool id_taken = false;
        for (const ModelControl& o : want) id_taken = id_taken || o.id == 0xFFFFFFFEu;
        if (!id_taken) {
            LUMEKO_FUZZ_CHECK(out_of_range_text([&] { (void)parser->get_control_name(name, 0xFFFFFFFEu); }) ==
                                  "no such control class",
                              "absent control number");
        }
        // An unknown control name gets its own text, apart from the map's text for unknown
        // classes.
        LUMEKO_FUZZ_CHECK(out_of_range_text([&] {
                              (void)parser->get_control(name, std::string("\x01" "absent"), dsp_overlay::per_module);
                          }) == "no such module or control",
                          "absent control name");
    }
    // Checked once, after all known names: an unknown class name must give the map's text.
    LUMEKO_FUZZ_CHECK(out_of_range_text([&] { (void)parser->get_module(std::string("\x01" "absent")); }) == kMapKey,
                      "absent class name");
    return 0;
}
