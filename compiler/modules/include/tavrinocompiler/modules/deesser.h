// De-esser modules: notch and band-pass filter sets with an RMS-driven gain
// computer, per input channel; SISD per channel, SIMD per channel pair.
#pragma once

#include "tavrinocompiler/modules/dynamics.h"

namespace lumeko::devices::tavrinocompiler {

// Fields, header recipes, templates and weight factors of both classes.
extern const dyn_kind DEESSER_DYNAMICS;

class DeEsserSISDModule final : public DynamicsModule<43, DEESSER_DYNAMICS> {
public:
    ~DeEsserSISDModule() override;
};

class DeEsserSIMDModule final : public DynamicsModule<44, DEESSER_DYNAMICS> {
public:
    ~DeEsserSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
