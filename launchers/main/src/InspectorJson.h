// The inspectors' JSON snapshots: server entities, client entities and window trees.
#pragma once

#include <QJsonObject>
#include <QString>

class QObject;

namespace lumeko::server {
class Application;
}

namespace zantero {

inline constexpr int kMaxTreeDepth = 64;

// {"entities":[{<key>:<serialized>}...],"source":"server"}, or the fixed fallback
// {"source":"server","entities":[]} without registry or entity context.
QString collectEntitiesJson(const lumeko::server::Application& server);
// {"entities":[...],"source":"client","windows":[...]}, or {"source":"client","entities":[]}
// without a framework client application or entity model.
QString collectClientJson();
// One object tree node: class, properties as text, children (with the overlay first).
QJsonObject qobjectToJson(const QObject* object, int depth);

}  // namespace zantero
