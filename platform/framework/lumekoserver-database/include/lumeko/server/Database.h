// The server's entity database: keyed entities in insertion order, a serializer registry,
// and commit/rollback of the changes made since the last commit. Used from one thread at a
// time (the entity context's task queue once it runs).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumeko::server {

class Entity {
public:
    Entity(std::string key, std::string typeId, nlohmann::json data);
    virtual ~Entity() = default;

    // The entity's text key, unique in its database.
    virtual std::string key() const;
    const std::string& typeId() const { return typeId_; }
    const nlohmann::json& data() const { return data_; }
    void setData(nlohmann::json data) { data_ = std::move(data); }
    // Hands the data over (the entity keeps null): a large value changes hands without a copy.
    nlohmann::json releaseData() { return std::exchange(data_, nullptr); }

private:
    std::string key_;
    std::string typeId_;
    nlohmann::json data_;
};

class ISerializer {
public:
    virtual ~ISerializer() = default;
};

class EntityJsonSerializer : public ISerializer {
public:
    void setOutputData(nlohmann::json* output) { output_ = output; }
    // With type information the output is {"data": ..., "type": ...}; without, the data alone.
    void setWriteTypeInfo(bool on) { writeTypeInfo_ = on; }
    void serialize(const Entity& entity);

private:
    nlohmann::json* output_ = nullptr;
    bool writeTypeInfo_ = false;
};

class Database {
public:
    // Serializer kind (the serializer's class) -> entity type -> serializer.
    using SerializerRegistry = std::map<std::type_index, std::map<std::string, std::shared_ptr<ISerializer>>>;

    std::vector<std::shared_ptr<Entity>> all() const { return entities_; }
    std::shared_ptr<Entity> find(const std::string& key) const;
    // Adds the entity or replaces the data of the entity with its key.
    void put(const std::string& key, const std::string& typeId, nlohmann::json data);
    void remove(const std::string& key);

    SerializerRegistry& serializers() { return serializers_; }
    // Registers a JSON serializer for an entity type (once).
    void registerJsonType(const std::string& typeId);

    void commit();
    void rollback();
    int commits() const { return commits_; }
    int rollbacks() const { return rollbacks_; }

private:
    struct Undo {
        std::string key;
        std::optional<std::pair<std::string, nlohmann::json>> previous;  // empty: the entity was new
    };
    std::vector<std::shared_ptr<Entity>> entities_;
    SerializerRegistry serializers_;
    std::vector<Undo> journal_;
    int commits_ = 0;
    int rollbacks_ = 0;
};

}  // namespace lumeko::server
