// Client entities and their model.
#include "lumeko/client/Entity.h"

namespace lumeko::client {

// Each entity gets a new random id when constructed, and the id never changes afterwards.
Entity::Entity(QObject* parent) : QObject(parent), id_(QUuid::createUuid()) {}

void ConnectionEntity::setEndpoint(const QString& value) {
    endpoint_ = value;
    // changed is emitted on every call, even when the value is unchanged.
    emit changed();
}

void ConnectionEntity::setStatus(const QString& value) {
    status_ = value;
    emit changed();
}

void ConnectionEntity::countEvent() {
    ++eventCount_;
    emit changed();
}

QList<QWeakPointer<QObject>> EntityModel::table() const {
    QList<QWeakPointer<QObject>> result;
    // Weak references do not keep the objects alive; after clear() they expire unless something
    // else holds them.
    for (const auto& entity : entities_) result.append(entity.toWeakRef());
    return result;
}

}  // namespace lumeko::client
