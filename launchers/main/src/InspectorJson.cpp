// Snapshot texts of the entity inspectors.
#include "InspectorJson.h"

#include <string>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaProperty>
#include <QQuickItem>
#include <QWindow>

#include <lumeko/client/Entity.h>
#include <lumeko/client/GuiApplication.h>
#include <lumeko/server/Application.h>
#include <lumeko/server/EntityContext.h>
#include <nlohmann/json.hpp>

namespace zantero {

using lumeko::server::EntityContext;
using lumeko::server::EntityJsonSerializer;

// nlohmann::json keeps object keys in sorted order, so the result reads
// {"entities":[...],"source":"server"} even though "source" is written first. Only the fallback
// text keeps "source" first.
QString collectEntitiesJson(const lumeko::server::Application& server) {
    const auto registry = server.getGlobals();
    const auto context = registry ? registry->get<EntityContext>() : nullptr;
    if (!context) return QStringLiteral(R"({"source":"server","entities":[]})");
    // The lambda fills this through a reference, so it holds the text only once work has returned.
    std::string text;
    // The entities belong to the context's queue: serialise them there and wait.
    context->work([&text](EntityContext& c) {
        nlohmann::json entities = nlohmann::json::array();
        auto db = c.db();
        auto& byKind = db->serializers();
        // The serializers are found once, for the EntityJsonSerializer kind. Inside the loop each
        // entity's typeId picks one from that kind's inner map.
        const auto kind = byKind.find(std::type_index(typeid(EntityJsonSerializer)));
        for (const auto& entity : db->all()) {
            nlohmann::json element = nlohmann::json::object();
            // Indexing creates the entity's key with a null value. The serializer then writes
            // straight into this slot through the reference, before the element is moved into the
            // array.
            nlohmann::json& value = element[entity->key()];
            std::shared_ptr<EntityJsonSerializer> serializer;
            if (kind != byKind.end()) {
                const auto it = kind->second.find(entity->typeId());
                // If the stored serializer is not an EntityJsonSerializer, the cast yields an
                // empty pointer and the entity keeps its null value.
                if (it != kind->second.end()) serializer = std::dynamic_pointer_cast<EntityJsonSerializer>(it->second);
            }
            // An entity without a serializer shows as null.
            if (serializer) {
                serializer->setOutputData(&value);
                serializer->setWriteTypeInfo(true);
                serializer->serialize(*entity);
            }
            entities.push_back(std::move(element));
        }
        // dump(-1) writes with no indentation or line breaks. With the strict error handler, a
        // string that is not valid UTF-8 raises an exception instead of being written.
        text = nlohmann::json{{"source", "server"}, {"entities", std::move(entities)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::strict);
    });
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString collectClientJson() {
    // If the running application is not a GuiApplication, or it has no entity model, the fallback
    // is returned. That text has no "windows" key.
    auto* app = qobject_cast<lumeko::client::GuiApplication*>(QCoreApplication::instance());
    lumeko::client::EntityModel* model = app ? app->entityModel() : nullptr;
    if (!model) return QStringLiteral(R"({"source":"client","entities":[]})");
    QJsonArray entities;
    // The table holds weak references. toStrongRef keeps each entity alive while it is read. An
    // entity already destroyed gives a null pointer, fails the cast and is skipped.
    for (const auto& guarded : model->table()) {
        const QSharedPointer<QObject> strong = guarded.toStrongRef();
        auto* entity = qobject_cast<lumeko::client::Entity*>(strong.data());
        if (!entity) continue;
        const QMetaObject* meta = entity->metaObject();
        QJsonObject properties;
        // Only what the most derived class declares itself.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            properties.insert(QString::fromUtf8(property.name()), QJsonValue::fromVariant(property.read(entity)));
        }
        // Each entity is written with its class name, its id in braces, and its own properties.
        entities.append(QJsonObject{{"type", QString::fromUtf8(meta->className())},
                                    {"id", entity->id().toString(QUuid::WithBraces)},
                                    {"properties", properties}});
    }
    QJsonArray windows;
    // Every window becomes a root tree at depth 0, so each window may nest kMaxTreeDepth levels
    // below it.
    for (QWindow* window : QGuiApplication::allWindows()) windows.append(qobjectToJson(window, 0));
    const QJsonObject snapshot{{"source", "client"}, {"entities", entities}, {"windows", windows}};
    return QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact));
}

QJsonObject qobjectToJson(const QObject* object, int depth) {
    // Depths 0 to kMaxTreeDepth are written out. A child one level deeper still appears in its
    // parent's children, but as an empty object {}.
    if (!object || depth > kMaxTreeDepth) return {};
    QJsonObject node;
    const QMetaObject* meta = object->metaObject();
    node.insert("class", QString::fromUtf8(meta->className()));
    QJsonObject properties;
    // This loop starts at 0, so inherited properties are included too, unlike the entity
    // properties above.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QVariant value = property.read(object);
        // Properties holding QObject pointers are skipped, and so are values that cannot become
        // text. Every remaining value is stored as a string.
        if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) continue;
        if (!value.canConvert<QString>()) continue;
        properties.insert(QString::fromUtf8(property.name()), value.toString());
    }
    node.insert("properties", properties);

    QJsonArray children;
    // The read gives an invalid QVariant when the object has no property named "overlay", and then
    // no overlay node is added.
    const QVariant overlay = object->property("overlay");
    if (overlay.isValid()) {
        // When the variant's type is a QObject pointer type, the pointer is read straight from the
        // variant's storage, whatever its declared subclass. Otherwise qvariant_cast is tried, and
        // a failed cast gives null and adds nothing.
        QObject* overlayObject = overlay.metaType().flags().testFlag(QMetaType::PointerToQObject)
                                     ? *static_cast<QObject* const*>(overlay.constData())
                                     : qvariant_cast<QObject*>(overlay);
        if (overlayObject) children.append(qobjectToJson(overlayObject, depth + 1));
    }
    // A QQuickItem is walked through its visual childItems, not its QObject children. Every other
    // object is walked through children().
    if (const auto* item = qobject_cast<const QQuickItem*>(object)) {
        for (QQuickItem* child : item->childItems()) children.append(qobjectToJson(child, depth + 1));
    } else {
        for (QObject* child : object->children()) children.append(qobjectToJson(child, depth + 1));
    }
    // Leaf nodes carry no "children" key at all, rather than an empty array.
    if (!children.isEmpty()) node.insert("children", children);
    return node;
}

}  // namespace zantero
