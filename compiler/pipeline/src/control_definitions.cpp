// The control-definition catalogue: every module class with its controls as one
// JSON document, handed to the caller and written to the output directory.
#include <cerrno>
#include <fstream>

#include "compile_steps.h"
#include "pipeline_log.h"
#include "tables.h"

namespace lumeko::devices::tavrinocompiler {

nlohmann::json store_modClass_Control_Serialized(tavrinocompilerinterface::output_handle& oh, nlohmann::json& defs) {
    defs.clear();
    for (uint32_t id = 0; id < NUM_MODULE_CLASS_IDS; ++id) {
        const std::shared_ptr<Module> m = moduleFactory(static_cast<ModuleClassIdx>(id));
        if (!m) continue;
        nlohmann::json controls = nlohmann::json::array();
        for (const auto& c : m->controlV) {
            nlohmann::json control = nlohmann::json::object();
            control["ctrl_id"] = c.ctrl_id;
            control["ctrl_relation"] = c.ctrl_relation;
            control["ctrl_name"] = c.ctrl_name;
            controls.push_back(std::move(control));
        }
        nlohmann::json cls = nlohmann::json::object();
        cls["mod_class_id"] = id;
        cls["mod_class_name"] = m->modClassName;
        cls["control_vector"] = std::move(controls);
        defs.push_back(std::move(cls));  // a value that is neither null nor an array refuses this
    }
    write_control_definitions(defs, oh);
    return defs;
}

void write_control_definitions(const nlohmann::json& defs, tavrinocompilerinterface::output_handle& oh) {
    const std::string path = oh.directory() + CONTROL_DEF_FILE;
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        log_error("{0}() Can't write JSON file: {1}", "store_modClass_Control_Serialized", path);
        return;
    }
    out << defs.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) << '\n';
    out.close();
    if (!out) drop_cut_file("store_modClass_Control_Serialized", "JSON", path, errno);
}

}  // namespace lumeko::devices::tavrinocompiler
