// Turns the front end's speaker-setting model into the setting an amplifier driver loads, and back.
#pragma once

#include "lumeko/services/SpeakerSettingModel.h"

#include <lumeko/common/SpeakerSetting.h>

namespace lumeko::services {

// Starts from a default device setting and overwrites what the model supplies, renumbering every
// enumeration into the device's codes. Throws std::runtime_error when a value has no device code
// (a "CUSTOM" FIR type, for one) or cannot be carried (an empty FIR coefficient set).
lumeko::common::SpeakerSetting toDeviceSetting(const SpeakerSettingModel& model);

// The inverse: rebuilds a model from a device setting. The delay is scaled into seconds or metres;
// a delay unit code outside 0 to 7 throws std::runtime_error("Not supported unit"). The model's
// id, screen name and acoustic role are not part of a device setting and stay at their defaults.
SpeakerSettingModel fromDeviceSetting(const lumeko::common::SpeakerSetting& setting);

}  // namespace lumeko::services
