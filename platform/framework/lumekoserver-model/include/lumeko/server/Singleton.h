// Process-wide services are ISingletons, found by their type in a registry or resolver.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <vector>

namespace lumeko::server {

class ISingleton {
public:
    virtual ~ISingleton() = default;
};

// Type -> singleton.
class SingletonRegistry {
public:
    void set(std::type_index type, std::shared_ptr<ISingleton> singleton) { entries_[type] = std::move(singleton); }
    std::shared_ptr<ISingleton> get(std::type_index type) const {
        auto it = entries_.find(type);
        return it == entries_.end() ? nullptr : it->second;
    }
    template <class T>
    std::shared_ptr<T> get() const {
        return std::dynamic_pointer_cast<T>(get(std::type_index(typeid(T))));
    }

private:
    std::map<std::type_index, std::shared_ptr<ISingleton>> entries_;
};

// The services of one entity context: a map from type to service and the services in
// registration order. Whoever registers keeps both consistent.
class ServiceResolver {
public:
    std::map<std::type_index, std::shared_ptr<ISingleton>> services;
    std::vector<std::shared_ptr<ISingleton>> registered;

    template <class T>
    std::shared_ptr<T> find() const {
        auto it = services.find(std::type_index(typeid(T)));
        return it == services.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
};

}  // namespace lumeko::server
