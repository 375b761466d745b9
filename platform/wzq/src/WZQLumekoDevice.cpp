// The WZQ family: its model table and the driver object that sets the device up.
#include "lumeko/devices/ulmex/wzq/WZQLumekoDevice.h"

namespace lumeko::devices::ulmex::wzq {
namespace {

struct Row {
    std::uint8_t number;
    AmplifierModel info;
};

// Failover (source selector 1) exists on the WZQ models only.
const Row models[] = {
    {1, {"RWA5:4", 4, 4, 0, 8, 4, false}},  {2, {"RWA10:8", 8, 8, 0, 8, 4, false}},
    {3, {"RWA10:4", 4, 4, 0, 8, 4, false}}, {4, {"WZQ10", 4, 4, 4, 8, 4, true}},
    {5, {"RWA20:4", 4, 4, 0, 8, 4, false}}, {6, {"WZQ20", 4, 4, 4, 8, 4, true}},
};

}  // namespace

WZQLumekoDevice::WZQLumekoDevice(const boost::uuids::uuid& id)
    : LumekoDevice(id), driver_(std::make_shared<OcaWZQDevice>(this))
{
}

WZQLumekoDevice::~WZQLumekoDevice()
{
    driver_->detach();
}

std::shared_ptr<OcaWZQDevice> WZQLumekoDevice::getDriver() const
{
    return driver_;
}

const AmplifierModel* WZQLumekoDevice::findModel(std::uint8_t model)
{
    for (const Row& row : models)
        if (row.number == model)
            return &row.info;
    return nullptr;
}

}  // namespace lumeko::devices::ulmex::wzq
