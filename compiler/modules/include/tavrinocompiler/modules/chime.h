// Chime module: a per-output chime generator whose tone records carry five
// partials; it shares the tone-bank layout code of the alarm generator.
#pragma once

#include "tavrinocompiler/modules/alarm.h"

namespace lumeko::devices::tavrinocompiler {

// Layout defined with the class; declared before the class template is used.
template <>
const tone_bank_layout& ToneBankModule<46>::layout();
extern template class ToneBankModule<46>;

class ChimeSISDModule final : public ToneBankModule<46> {
public:
    ChimeSISDModule();
    ~ChimeSISDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
