// RMS compressor modules: a gain computer driven by a look-up table over
// two input groups; SISD per channel, SIMD per channel pair.
#pragma once

#include "tavrinocompiler/modules/dynamics.h"

namespace lumeko::devices::tavrinocompiler {

// Fields, header recipes, templates and weight factors of both classes.
extern const dyn_kind RMS_COMPRESSOR_DYNAMICS;

class RmsCompSISDModule final : public DynamicsModule<27, RMS_COMPRESSOR_DYNAMICS> {
public:
    ~RmsCompSISDModule() override;
};

class RmsCompSIMDModule final : public DynamicsModule<28, RMS_COMPRESSOR_DYNAMICS> {
public:
    ~RmsCompSIMDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
