// Change sets: the per-device part of nlohmann-json's diff of the whole result, or a full
// replacement when nothing was sent yet.
#include "ChangeSet.h"

#include <algorithm>
#include <string>
#include <utility>

namespace lumeko::services {

nlohmann::json resultDocument(const std::vector<DeviceObjectPtr>& objects) {
    nlohmann::json services = nlohmann::json::array();
    for (const auto& object : objects) services.push_back(object->value);
    return {{"services", std::move(services)}};
}

nlohmann::json ChangeSetState::advance(std::vector<DeviceObjectPtr> current) {
    nlohmann::json patch = nlohmann::json::array();
    if (!sent_) {
        patch.push_back({{"op", "replace"}, {"path", ""}, {"value", resultDocument(current)}});
        sent_ = std::move(current);
        return patch;
    }
    // As the diff walks an array: common positions in order, then the surplus of the old
    // array removed from the back, then the new elements appended.
    const auto& previous = *sent_;
    const std::size_t common = std::min(previous.size(), current.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (previous[i] == current[i] && !current[i]->unequalToItself) continue;  // equal: no operation
        for (auto& op : nlohmann::json::diff(previous[i]->value, current[i]->value, "/services/" + std::to_string(i)))
            patch.push_back(std::move(op));
    }
    for (std::size_t i = previous.size(); i > common; --i)
        patch.push_back({{"op", "remove"}, {"path", "/services/" + std::to_string(i - 1)}});
    for (std::size_t i = common; i < current.size(); ++i)
        patch.push_back({{"op", "add"}, {"path", "/services/-"}, {"value", current[i]->value}});
    sent_ = std::move(current);
    return patch;
}

}  // namespace lumeko::services
