// Ducker modules: attenuate one group of inputs while the level of the
// second group exceeds a threshold; SISD per channel, SIMD per channel pair.
#pragma once

#include "tavrinocompiler/modules/dynamics.h"

namespace lumeko::devices::tavrinocompiler {

// Fields, header recipes, templates and weight factors of both classes.
extern const dyn_kind DUCKER_DYNAMICS;

class DuckerSISDModule final : public DynamicsModule<31, DUCKER_DYNAMICS> {
public:
    ~DuckerSISDModule() override;
};

class DuckerSIMDModule final : public DynamicsModule<32, DUCKER_DYNAMICS> {
public:
    ~DuckerSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
