// Entity database with an undo journal for rollback.
#include "lumeko/server/Database.h"

#include <algorithm>
#include <stdexcept>

namespace lumeko::server {

Entity::Entity(std::string key, std::string typeId, nlohmann::json data)
    : key_(std::move(key)), typeId_(std::move(typeId)), data_(std::move(data)) {}

std::string Entity::key() const { return key_; }

// Throws std::logic_error when no output is set. With writeTypeInfo_ the output is wrapped as
// {"data":...,"type":...}, the members in key order; for example, type "lumeko.keyword" and data 3
// give {"data":3,"type":"lumeko.keyword"}. Otherwise the output is the bare data.
void EntityJsonSerializer::serialize(const Entity& entity) {
    if (!output_) throw std::logic_error("EntityJsonSerializer: no output set");
    if (writeTypeInfo_)
        *output_ = nlohmann::json{{"type", entity.typeId()}, {"data", entity.data()}};
    else
        *output_ = entity.data();
}

// Scans entities_ in order and returns the first entity with the key, or nullptr when none has it.
std::shared_ptr<Entity> Database::find(const std::string& key) const {
    for (const auto& e : entities_)
        if (e->key() == key) return e;
    return nullptr;
}

void Database::put(const std::string& key, const std::string& typeId, nlohmann::json data) {
    // Runs on every put; only the first put of a type id creates its serializer.
    registerJsonType(typeId);
    // An existing entity keeps its own type id: only its data is replaced, and the journal records
    // the type and data it had before.
    if (auto existing = find(key)) {
        // The journal takes the old value itself: no copy of what may be large.
        journal_.push_back({key, std::make_pair(existing->typeId(), existing->releaseData())});
        existing->setData(std::move(data));
        return;
    }
    // No previous value marks the key as new, so a rollback removes the entity again.
    journal_.push_back({key, std::nullopt});
    entities_.push_back(std::make_shared<Entity>(key, typeId, std::move(data)));
}

void Database::remove(const std::string& key) {
    auto it = std::find_if(entities_.begin(), entities_.end(), [&](const auto& e) { return e->key() == key; });
    // Removing a missing key changes nothing and writes no journal entry.
    if (it == entities_.end()) return;
    journal_.push_back({key, std::make_pair((*it)->typeId(), (*it)->releaseData())});
    entities_.erase(it);
}

void Database::registerJsonType(const std::string& typeId) {
    // Serializers are grouped by serializer class and then by type id, with at most one for each
    // type id.
    auto& byType = serializers_[std::type_index(typeid(EntityJsonSerializer))];
    if (!byType.count(typeId)) byType[typeId] = std::make_shared<EntityJsonSerializer>();
}

void Database::commit() {
    // After a commit, a rollback undoes only the changes made since then.
    journal_.clear();
    ++commits_;
}

void Database::rollback() {
    // Walks the journal newest first, so a key changed several times ends at its oldest value. For
    // example, put("a",1) on a new key, then put("a",2), journals [a:none, a:1]; the rollback
    // first restores 1, then erases "a".
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
        auto pos = std::find_if(entities_.begin(), entities_.end(), [&](const auto& e) { return e->key() == it->key; });
        if (!it->previous) {
            if (pos != entities_.end()) entities_.erase(pos);
        } else if (pos != entities_.end()) {
            (*pos)->setData(std::move(it->previous->second));
        } else {
            // A removed entity is re-created at the end of entities_, so the order of entities_
            // can change.
            entities_.push_back(std::make_shared<Entity>(it->key, it->previous->first, std::move(it->previous->second)));
        }
    }
    journal_.clear();
    ++rollbacks_;
}

}  // namespace lumeko::server
