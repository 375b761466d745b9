// What a driver family tells the device base about one amplifier model.
#pragma once

#include <string>

namespace lumeko::devices {

struct AmplifierModel {
    std::string name;               // e.g. "RWA10:8", "YB30:8"
    int channels = 0;
    int analogInputs = 0;           // selectable inputs of each kind per channel
    int aesInputs = 0;
    int danteInputs = 0;
    int sourceSettings = 4;         // entries of a channel's source-selection vector
    bool failoverSupported = false; // selector 1 of the source selection exists
};

}  // namespace lumeko::devices
