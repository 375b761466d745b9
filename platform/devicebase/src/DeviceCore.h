// The part of a driver the amplifier's thread reaches: identity, connection state and signals.
// It outlives its LumekoDevice while a signal is being delivered, so a driver can be dropped any time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Amplifier.h"
#include "lumeko/devices/LumekoDevice.h"

namespace lumeko::devices::detail {

class DeviceCore : public std::enable_shared_from_this<DeviceCore> {
public:
    // Fire the driver's signals; called on the amplifier's thread with no lock held.
    void fireState(common::State state, const std::string& text, float progress);
    void firePowered() { powered(); }
    void fireSupermeter() { supermeter(); }
    void fireMute(int channel) { fire(muteSignals, channel); }
    void fireSelection(int channel) { fire(selectionSignals, channel); }
    bool isOnline() const;

    std::shared_ptr<LumekoDevice::ChangeSignal> channelSignal(
        std::map<int, std::shared_ptr<LumekoDevice::ChangeSignal>>& signals, int channel);

    mutable std::mutex mutex;
    std::string name;
    std::string physicalId;
    std::optional<AmplifierModel> model;
    std::shared_ptr<Amplifier> amplifier;
    common::State state = common::State::Offline;
    std::uint64_t walk = 0;     // the goOnline / goOffline request whose steps may still be applied
    bool walking = false;

    LumekoDevice::StateSignal stateChanged;
    LumekoDevice::ChangeSignal powered;
    LumekoDevice::ChangeSignal supermeter;
    std::map<int, std::shared_ptr<LumekoDevice::ChangeSignal>> muteSignals;       // under mutex
    std::map<int, std::shared_ptr<LumekoDevice::ChangeSignal>> selectionSignals;  // under mutex

private:
    void fire(std::map<int, std::shared_ptr<LumekoDevice::ChangeSignal>>& signals, int channel);
};

}  // namespace lumeko::devices::detail
