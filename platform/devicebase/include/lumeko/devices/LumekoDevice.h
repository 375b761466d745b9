// Base of the amplifier drivers: the operations and change signals every family offers.
// Change signals fire on the driver's own thread (or inside the call that caused them, see
// testing/SimulatedAmplifiers.h), never while the driver holds a lock of its own;
// after a signal the getters return the new values. Calls never wait for the driver's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/uuid/uuid.hpp>

#include "lumeko/common/SpeakerSetting.h"
#include "lumeko/devices/AmplifierModel.h"
#include "lumeko/devices/common/State.h"

namespace lumeko::devices {

namespace detail {
class DeviceCore;
}

class LumekoDevice {
public:
    using StateSignal = boost::signals2::signal<void(common::State, const std::string&, float)>;
    using StateSlot = StateSignal::slot_type;
    using ChangeSignal = boost::signals2::signal<void()>;
    using ChangeSlot = ChangeSignal::slot_type;

    explicit LumekoDevice(const boost::uuids::uuid& id);
    virtual ~LumekoDevice();
    LumekoDevice(const LumekoDevice&) = delete;
    LumekoDevice& operator=(const LumekoDevice&) = delete;

    const boost::uuids::uuid& getId() const;

    // Channel arguments run from 0 to getChannelCount() - 1; others throw std::out_of_range.
    // Operations that need the amplifier throw std::logic_error until the family has set the
    // model and setPhysicalDeviceId has named the device.
    bool getIsPowered() const;
    void setIsPowered(bool powered);
    bool getUserMute(int channel) const;
    void setUserMute(int channel, bool mute);

    // Walks the connection states up to online (5), reported through onDeviceStateChanged.
    // force: walk again even when already online.
    void goOnline(bool force = false);
    void goOffline();
    common::State getState() const;

    // True when the device took the setting.
    bool loadSpeakerSetting(int channel, const lumeko::common::SpeakerSetting& setting);

    std::vector<bool> getSelectedAnalogInputs(int channel) const;
    std::vector<bool> getSelectedDanteInputs(int channel) const;
    std::vector<bool> getSelectedAesInputs(int channel) const;
    void setSelectedAnalogInputs(int channel, const std::vector<bool>& selection);
    void setSelectedDanteInputs(int channel, const std::vector<bool>& selection);
    void setSelectedAesInputs(int channel, const std::vector<bool>& selection);

    // selector 0: the channel's source selection; 1: its failover selection (when supported).
    std::vector<bool> getChannelSettingSourceSettingSelectionVector(int channel, int selector) const;
    void setChannelSettingSourceSettingSelectionVector(int channel, int selector, const std::vector<bool>& selection);
    bool isFailoverConfigSupported() const;

    // One value (dB) per channel; they move while the device is online and powered.
    std::vector<float> getGainReductionPeak() const;
    std::vector<float> getGainReductionRms() const;
    std::vector<float> getGainReductionAmp() const;

    void setName(const std::string& name);
    std::string getName() const;
    // The device's mDNS / audio-network service name: it names the amplifier this driver talks to.
    void setPhysicalDeviceId(const std::string& id);
    std::string getPhysicalDeviceId() const;
    int getChannelCount() const;

    boost::signals2::connection onDeviceStateChanged(const StateSlot& slot);
    boost::signals2::connection onIsPoweredChanged(const ChangeSlot& slot);
    boost::signals2::connection onSupermeterChanged(const ChangeSlot& slot);
    boost::signals2::connection onUserMuteChanged(int channel, const ChangeSlot& slot);
    boost::signals2::connection onChannelSettingSourceSettingSelectionChanged(int channel, const ChangeSlot& slot);

protected:
    // The family names its model (before or after setPhysicalDeviceId).
    void setAmplifierModel(const AmplifierModel& model);
    // Logs a family's own set-up call in the call log (argsJson: a JSON array).
    void logCall(const std::string& call, const std::string& argsJson) const;
    // setName and setPhysicalDeviceId without their own call-log line (for a family's set-up calls).
    void applyName(const std::string& name);
    void applyPhysicalDeviceId(const std::string& id);

private:
    boost::uuids::uuid id_;
    std::shared_ptr<detail::DeviceCore> core_;
};

}  // namespace lumeko::devices
