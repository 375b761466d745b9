// Expander modules: downward expansion driven by an RMS detector and a
// look-up table; SISD per channel, SIMD per channel pair.
#pragma once

#include "tavrinocompiler/modules/dynamics.h"

namespace lumeko::devices::tavrinocompiler {

// Fields, header recipes, templates and weight factors of both classes.
extern const dyn_kind EXPANDER_DYNAMICS;

class ExpanderSISDModule final : public DynamicsModule<37, EXPANDER_DYNAMICS> {
public:
    ~ExpanderSISDModule() override;
};

class ExpanderSIMDModule final : public DynamicsModule<38, EXPANDER_DYNAMICS> {
public:
    ~ExpanderSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
