// Physical I/O modules: io mask with the hardware channel limits, no program,
// no parameters, no weights.
#include "tavrinocompiler/modules/io.h"

#include <sstream>

namespace lumeko::devices::tavrinocompiler {

namespace {

// The two classes mirror each other; this row holds what differs.
struct io_side {
    // Prefix of both failure lines.
    const char* fn;
    std::uint32_t mask;
    const char* limitedWord;  // the side bounded by the hardware
    const char* forbiddenWord;
    const char* moduleName;
};

// An Input module's outputs are what the hardware bounds, and it must have no inputs. The Output
// side below is the mirror case.
constexpr io_side INPUT_SIDE{"InputModule::set_io_mask", 0x0E, "Output", "Input", "Input"};
constexpr io_side OUTPUT_SIDE{"OutputModule::set_io_mask", 0x15, "Input", "Output", "Output"};

// ioMask is set first, so it keeps the side's mask even when a check throws. The limit is checked
// before the forbidden count, and either failure logs its line and throws std::runtime_error.
// Example: 10 limited channels against a limit of 8 gives "Number of Output Channels = 10 exceeds
// maximum value of 8".
void check_io(Module& m, const io_side& side, std::uint32_t limited, std::uint32_t limit, std::uint32_t forbidden) {
    m.ioMask = side.mask;
    if (limited > limit) {
        std::ostringstream line;
        line << side.fn << "(): Number of " << side.limitedWord << " Channels = " << limited
             << " exceeds maximum value of " << limit << " for Module \"" << side.moduleName << "\"!!!  Exiting!";
        throw_fatal(m, line.str());
    }
    if (forbidden > 0) {
        std::ostringstream line;
        line << side.fn << "(): Module \"" << side.moduleName << "\" must NOT have " << forbidden << " "
             << side.forbiddenWord << " Channels!!!";
        throw_fatal(m, line.str());
    }
}

}  // namespace

InputModule::InputModule() : FamilyModule({}, {}) {}
InputModule::~InputModule() = default;

void InputModule::set_io_mask() {
    // Called from Module::init after the counts and hwSettingP are assigned, so both can be read
    // here.
    check_io(*this, INPUT_SIDE, nrOfOutputs, max_input_channels(*hwSettingP), nrOfInputs);
}

// Replaces the base formula (outputs plus any copied inputs) with 0.
std::uint32_t InputModule::calc_patch_points() { return put_weight(*this, WGHT_PATCH_POINTS, 0); }

OutputModule::OutputModule() : FamilyModule({}, {}) {}
OutputModule::~OutputModule() = default;

void OutputModule::set_io_mask() {
    check_io(*this, OUTPUT_SIDE, nrOfInputs, max_output_channels(*hwSettingP), nrOfOutputs);
}

std::uint32_t OutputModule::calc_patch_points() { return put_weight(*this, WGHT_PATCH_POINTS, 0); }

namespace {
[[maybe_unused]] const bool registered = register_module_classes<InputModule, OutputModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
