// AGC modules: level-dependent gain control with an RMS detector, a look-up
// table, attack, hold and release; SISD per channel, SIMD per channel pair.
#pragma once

#include "tavrinocompiler/modules/dynamics.h"

namespace lumeko::devices::tavrinocompiler {

// Fields, header recipes, templates and weight factors of both classes.
extern const dyn_kind AGC_DYNAMICS;

class AGCSISDModule final : public DynamicsModule<35, AGC_DYNAMICS> {
public:
    ~AGCSISDModule() override;
};

class AGCSIMDModule final : public DynamicsModule<36, AGC_DYNAMICS> {
public:
    ~AGCSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
