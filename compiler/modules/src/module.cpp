// Module base class behaviour and the module factory with its registry.
#include "tavrinocompiler/modules/module.h"

#include <lumeko/checked.h>
#include <lumeko/common/log/Logger.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

// Filled by the kind sources while the library loads; a function-local static
// so that registration order across sources does not matter.
std::map<std::uint32_t, module_creator_t>& creator_registry() {
    static std::map<std::uint32_t, module_creator_t> registry{
        // No class has index 40: the factory answers it with an empty pointer.
        {40u, [] { return std::shared_ptr<Module>(); }},
    };
    // Keys are class indices. The same map serves both register_module_creator and moduleFactory.
    return registry;
}

}  // namespace

Module::Module() = default;
Module::~Module() = default;

// The counts, rate and hwSettingP must be assigned before set_io_mask runs, because overrides such
// as the I/O classes read them. inpConsecutive and oddChannelSplit are reset after any override.
void Module::init(std::string name, std::uint32_t inputs, std::uint32_t outputs, std::uint32_t rate,
                  hw_setting_t* hwSetting, std::vector<std::uint32_t> params) {
    modName = std::move(name);
    nrOfInputs = inputs;
    nrOfOutputs = outputs;
    sampleRate = rate;
    hwSettingP = hwSetting;
    paramsV = std::move(params);
    set_io_mask();
    inpConsecutive = true;
    oddChannelSplit = false;
}

void Module::set_instance_name(std::string name) { modName = std::move(name); }

// Acts only on SIMD classes with an odd input count. For example, 3 inputs become 4, and
// calc_patch_points then adds all 4 inputs to the output count.
void Module::round_up_simd_inputs() {
    if (is_simd() && (nrOfInputs % 2) == 1) {
        ++nrOfInputs;
        // The extra input has no source, so the inputs must be copied.
        inpConsecutive = false;
    }
}

void Module::log_error(const std::string& text) const {
    // When no DspCompiler logger is available, the text is dropped without error.
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::DspCompiler)) {
        logger->error("{0}", text);
    }
}

void Module::prepare_io_mask() {}

void Module::set_io_mask() {
    // Calls the prepare_io_mask hook first, then builds the mask. IO_HAS_INPUTS is set when there
    // are inputs and IO_HAS_OUTPUTS is added when there are outputs, so a module with both gets
    // the sum and one with neither gets 0.
    prepare_io_mask();
    ioMask = 0;
    if (nrOfInputs > 0) ioMask = IO_HAS_INPUTS;
    if (nrOfOutputs > 0) ioMask += IO_HAS_OUTPUTS;
}

void Module::clear_odd_split() { oddChannelSplit = false; }
bool Module::is_simd() const { return false; }

// The base class never splits: it clears the flag and reports false.
bool Module::try_odd_split() {
    oddChannelSplit = false;
    return false;
}

ModuleClassIdx Module::get_sisd_class_idx() const { return modClassIdx; }
ModuleClassIdx Module::get_simd_class_idx() const { return modClassIdx; }

// The base weights write 0 into their slot and return it. Classes override only the dimensions
// they actually use.
std::uint32_t Module::calc_cycles() { return lumeko::checked::at_index(weightV, WGHT_CYCLES) = 0; }
std::uint32_t Module::calc_prog_mem() { return lumeko::checked::at_index(weightV, WGHT_PROG_MEM) = 0; }
std::uint32_t Module::calc_param_mem() { return lumeko::checked::at_index(weightV, WGHT_PARAM_MEM) = 0; }
std::uint32_t Module::calc_modulo_mem() { return lumeko::checked::at_index(weightV, WGHT_MODULO_MEM) = 0; }
std::uint32_t Module::calc_delay_mem() { return lumeko::checked::at_index(weightV, WGHT_DELAY_MEM) = 0; }
std::uint32_t Module::calc_meter_mem() { return lumeko::checked::at_index(weightV, WGHT_METER_MEM) = 0; }

std::uint32_t Module::calc_patch_points() {
    // The outputs, plus the inputs when they are not consecutive. Two outputs with four copied
    // inputs give 6.
    const std::uint32_t points = nrOfOutputs + (inpConsecutive ? 0u : nrOfInputs);
    return lumeko::checked::at_index(weightV, WGHT_PATCH_POINTS) = points;
}

std::uint32_t Module::calc_algo_inputs() { return lumeko::checked::at_index(weightV, WGHT_ALGO_INPUTS) = 0; }
std::uint32_t Module::calc_algo_outputs() { return lumeko::checked::at_index(weightV, WGHT_ALGO_OUTPUTS) = 0; }

void Module::set_weight(std::uint32_t index, std::uint32_t value) { lumeko::checked::at_index(weightV, index) = value; }

// The base class has no controls: the offset is 0 and nothing is appended.
std::uint32_t Module::calc_param_offset(module_control_t, std::uint32_t, std::uint32_t) const { return 0; }

void Module::writeParamV(std::list<dsp_t>::iterator&, std::uint32_t, std::uint32_t, std::uint32_t) const {}

void register_module_creator(ModuleClassIdx id, module_creator_t creator) {
    // std::map::emplace keeps an existing entry, so a second creator for the same index, including
    // 40, is ignored.
    creator_registry().emplace(static_cast<std::uint32_t>(id), std::move(creator));
}

std::shared_ptr<Module> moduleFactory(ModuleClassIdx id) {
    // The lookup goes through at_key. For index 40 the creator returns an empty shared_ptr, so
    // callers must test the result.
    const auto& creator = lumeko::checked::at_key(creator_registry(), static_cast<std::uint32_t>(id));
    return creator();
}

}  // namespace lumeko::devices::tavrinocompiler
