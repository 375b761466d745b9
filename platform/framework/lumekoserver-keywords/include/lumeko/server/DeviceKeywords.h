// What the device keyword libraries share: a driver pool of one amplifier family and a
// provider answering the keywords of one device model ("model", "online").
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "lumeko/framework/Trace.h"
#include "lumeko/server/Keywords.h"

namespace lumeko::server {

class DriverPool {
public:
    explicit DriverPool(std::string family);
    virtual ~DriverPool() = default;
    const std::string& family() const { return family_; }
    // Takes every driver of the pool offline.
    virtual void goOffline();
    bool isOnline() const { return online_; }

private:
    std::string family_;
    std::atomic<bool> online_{true};
};

template <class Pool>
class DeviceKeywordProvider : public ContextService, public IKeywordProvider {
public:
    DeviceKeywordProvider(std::shared_ptr<Database> db, ContextQueue* queue, std::shared_ptr<ServiceResolver> services,
                          std::string model)
        : ContextService(std::move(db), queue, std::move(services)), model_(std::move(model)) {}

    void setDriverPool(Pool* pool) {
        if (pool) lumeko::framework::trace(pool->family() + " provider " + model_ + " setDriverPool");
        pool_ = pool;
    }
    const std::string& model() const { return model_; }

    nlohmann::json get(const std::string& keyword) override {
        if (keyword == "model") return model_;
        if (keyword == "online") return pool_ != nullptr && pool_->isOnline();
        throw std::invalid_argument("no keyword " + model_ + "/" + keyword);
    }
    void set(const std::string& keyword, nlohmann::json) override {
        throw std::invalid_argument("keyword " + model_ + "/" + keyword + " is read-only");
    }

private:
    std::string model_;
    Pool* pool_ = nullptr;
};

// Model lists of the families; tests may replace one.
std::vector<std::string> familyModels(const std::string& family, const std::vector<std::string>& defaults);
void setFamilyModelsForTesting(const std::string& family, std::vector<std::string> models);

}  // namespace lumeko::server
