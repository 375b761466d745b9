// The physical I/O modules: InputModule stands for the device's physical
// inputs (outputs only), OutputModule for its physical outputs (inputs only).
#pragma once

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

class InputModule : public FamilyModule<0> {
public:
    InputModule();
    ~InputModule() override;
    // 0x0E; fails when the outputs exceed the hardware's input channels or
    // when the module has inputs.
    void set_io_mask() override;
    std::uint32_t calc_patch_points() override;
};

class OutputModule : public FamilyModule<1> {
public:
    OutputModule();
    ~OutputModule() override;
    // 0x15; fails when the inputs exceed the hardware's output channels or
    // when the module has outputs.
    void set_io_mask() override;
    std::uint32_t calc_patch_points() override;
};

}  // namespace lumeko::devices::tavrinocompiler
