// Client entities: QObjects with an id, kept by the client's entity model.
#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUuid>
#include <QWeakPointer>

namespace lumeko::client {

class Entity : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
public:
    explicit Entity(QObject* parent = nullptr);
    QUuid id() const { return id_; }

private:
    QUuid id_;
};

// What a connection of the client looks like to diagnostics.
class ConnectionEntity : public Entity {
    Q_OBJECT
    Q_PROPERTY(QString endpoint READ endpoint NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(int eventCount READ eventCount NOTIFY changed)
public:
    using Entity::Entity;
    QString endpoint() const { return endpoint_; }
    QString status() const { return status_; }
    int eventCount() const { return eventCount_; }
    void setEndpoint(const QString& value);
    void setStatus(const QString& value);
    void countEvent();

signals:
    void changed();

private:
    QString endpoint_;
    QString status_;
    int eventCount_ = 0;
};

class EntityModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void add(QSharedPointer<QObject> entity) { entities_.append(std::move(entity)); }
    void clear() { entities_.clear(); }
    // Guarded references to the model's objects, in model order.
    QList<QWeakPointer<QObject>> table() const;

private:
    QList<QSharedPointer<QObject>> entities_;
};

}  // namespace lumeko::client
