// Reader of the module-class catalogue: class names and numbers and each
// class's control table, indexed for look-ups.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/module_class_idx.h"

namespace dsp_overlay {

// Keeps the catalogue JSON together with three maps keyed by class name or class number. The
// paired get_ forms take either a number or a name.
class modclass_parser {
public:
    modclass_parser();
    // One constructor takes an already parsed catalogue; the next takes a file path.
    explicit modclass_parser(const nlohmann::json& catalogue);
    explicit modclass_parser(const char* path);
    modclass_parser(const modclass_parser& other);
    modclass_parser(modclass_parser&& other) noexcept;
    modclass_parser& operator=(const modclass_parser& other);
    modclass_parser& operator=(modclass_parser&& other) noexcept;
    ~modclass_parser();

    ModuleClassIdx get_module(const std::string& class_name) const;
    std::string get_module_class_name(ModuleClassIdx class_idx) const;
    // Both get_controls forms return a reference, which stays valid only while this parser lives
    // and is not reassigned.
    const std::vector<control>& get_controls(ModuleClassIdx class_idx) const;
    const std::vector<control>& get_controls(const std::string& class_name) const;
    // Returns the control by value, so the caller gets its own copy.
    control get_control(const std::string& class_name, const std::string& control_name, io_relation relation) const;
    std::string get_control_name(const std::string& class_name, std::uint32_t ctrl_id) const;
    std::uint32_t get_control_id(const std::string& class_name, const std::string& control_name) const;

private:
    // Private and argument-free, so its only inputs are the members below.
    void precalc();

    // The catalogue is held as a member next to the maps, so copying or moving the parser carries
    // both together.
    nlohmann::json catalogue_;
    // A std::map keeps each key once, so each name maps to one number here and each number to one
    // name in the map below.
    std::map<std::string, ModuleClassIdx> class_by_name_;
    std::map<ModuleClassIdx, std::string> name_by_class_;
    std::map<ModuleClassIdx, std::vector<control>> controls_by_class_;
};

}  // namespace dsp_overlay
