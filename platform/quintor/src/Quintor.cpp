// The Quintor family: its model table; everything else is the device base's.
#include "lumeko/devices/Quintor.h"

#include <stdexcept>
#include <string>

namespace lumeko::devices {
namespace {

// Pairs a model number with its table entry. findModel scans the rows in order, so the order of
// the rows has no meaning.
struct Row {
    lumekolink::quintor::Model model;
    AmplifierModel info;
};

// Each model number appears once. findModel returns the first match, so a duplicate row would
// never be reached. A new model needs both an enum value and a row here, or init refuses it.
const Row models[] = {
    {lumekolink::quintor::Model::YB60_8, {"YB60:8", 8, 8, 0, 8, 4, false}},
    {lumekolink::quintor::Model::YB60_4, {"YB60:4", 4, 4, 0, 8, 4, false}},
    {lumekolink::quintor::Model::YB30_8, {"YB30:8", 8, 8, 0, 8, 4, false}},
    {lumekolink::quintor::Model::YB30_4, {"YB30:4", 4, 4, 0, 8, 4, false}},
    {lumekolink::quintor::Model::YB15_4, {"YB15:4", 4, 4, 0, 8, 4, false}},
};

}  // namespace

Quintor::Quintor(const boost::uuids::uuid& id) : LumekoDevice(id) {}

Quintor::~Quintor() = default;

const AmplifierModel* Quintor::findModel(lumekolink::quintor::Model model)
{
    // Returns a pointer into this static table, valid for the whole program. For example, 3
    // (YB30_8) matches the third row, while 6 matches none and gives null.
    for (const Row& row : models)
        if (row.model == model)
            return &row.info;
    return nullptr;
}

// The call is logged before the model is checked, so refused numbers appear in the log too. On
// refusal, setAmplifierModel is never reached.
void Quintor::init(lumekolink::quintor::Model model)
{
    const auto number = static_cast<std::int32_t>(model);
    logCall("init", "[" + std::to_string(number) + "]");
    const AmplifierModel* info = findModel(model);
    if (!info)
        throw std::invalid_argument("Quintor::init: unknown model " + std::to_string(number));
    setAmplifierModel(*info);
}

}  // namespace lumeko::devices
