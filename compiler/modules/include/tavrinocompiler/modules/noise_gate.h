// Noise gate modules: an RMS-detected gate with hold, attack, release and
// depth; SISD per channel, SIMD per channel pair.
#pragma once

#include "tavrinocompiler/modules/dynamics.h"

namespace lumeko::devices::tavrinocompiler {

// Fields, header recipes, templates and weight factors of both classes.
extern const dyn_kind NOISE_GATE_DYNAMICS;

class NoiseGateSISDModule final : public DynamicsModule<29, NOISE_GATE_DYNAMICS> {
public:
    ~NoiseGateSISDModule() override;
};

class NoiseGateSIMDModule final : public DynamicsModule<30, NOISE_GATE_DYNAMICS> {
public:
    ~NoiseGateSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
