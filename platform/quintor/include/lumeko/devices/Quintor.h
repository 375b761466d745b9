// Driver of the Quintor amplifier family (found by mDNS).
#pragma once

#include <boost/uuid/uuid.hpp>

#include "lumeko/devices/LumekoDevice.h"
#include "lumekolink/quintor/Model.h"

namespace lumeko::devices {

class Quintor : public LumekoDevice {
public:
    explicit Quintor(const boost::uuids::uuid& id);
    ~Quintor() override;

    // Names the model; throws std::invalid_argument for a number the family does not know.
    void init(lumekolink::quintor::Model model);

    // The family's models (channels and inputs); null for an unknown number.
    static const AmplifierModel* findModel(lumekolink::quintor::Model model);
};

}  // namespace lumeko::devices
