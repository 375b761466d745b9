// Driver of the WZQ amplifier family (reached through the audio network).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/uuid/uuid.hpp>

#include "lumeko/devices/LumekoDevice.h"
#include "lumeko/devices/ulmex/wzq/OcaWZQDevice.h"

namespace lumeko::devices::ulmex::wzq {

class WZQLumekoDevice : public LumekoDevice {
public:
    explicit WZQLumekoDevice(const boost::uuids::uuid& id);
    ~WZQLumekoDevice() override;

    std::shared_ptr<OcaWZQDevice> getDriver() const;

    // The family's models: number -> model (channels and inputs). Null for an unknown number.
    // 1 "RWA5:4", 2 "RWA10:8", 3 "RWA10:4", 4 "WZQ10", 5 "RWA20:4", 6 "WZQ20".
    static const AmplifierModel* findModel(std::uint8_t model);

private:
    friend class OcaWZQDevice;
    std::shared_ptr<OcaWZQDevice> driver_;
};

}  // namespace lumeko::devices::ulmex::wzq
