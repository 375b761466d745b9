// The envelope of a web-channel message, checked before the channel prints it whole.
#include "EnvelopeCheck.h"

#include <QDebug>
#include <QJsonArray>
#include <QMetaMethod>

#include "FileAccess.h"
#include "SaveFileFastPath.h"

namespace lumeko::services {

namespace {

std::optional<RefusedMessage> refuse(const QString& reason, std::optional<QJsonValue> answer = std::nullopt) {
    qWarning().noquote() << "Refused message:" << reason;
    return RefusedMessage{std::move(answer)};
}

std::optional<RefusedMessage> refuseNamed(const char* what, const QString& name,
                                          std::optional<QJsonValue> answer = std::nullopt) {
    // A client's name, cut as a path is: its first few hundred characters, then its length.
    QDebug warning = qWarning();
    warning.noquote() << "Refused message:" << what;
    warning.quote();
    quotePath(warning, name);
    return RefusedMessage{std::move(answer)};
}

// Signals and methods that are not public are not called by name: such a name is unknown too.
bool hasMethodNamed(const QMetaObject& backend, const QString& name) {
    for (int i = 0; i < backend.methodCount(); ++i)
        if (name == QLatin1String(backend.method(i).name()) && calledByChannel(backend.method(i))) return true;
    return false;
}

}  // namespace

std::optional<RefusedMessage> refuseBadEnvelope(const QJsonObject& message, const QMetaObject& backend,
                                                const QString& objectId) {
    if (!message.contains("type")) return refuse("no \"type\"");
    const int type = message.value("type").toInt(-1);
    if ((type == kChannelInit || type == kChannelInvokeMethod) && !message.contains("id"))
        return refuse(QString("no \"id\" in a message of type %1").arg(type));
    // Every other type names the object it is for, when it names one at all.
    if (type == kChannelInit || type == kChannelIdle || type == kChannelDebug || !message.contains("object"))
        return std::nullopt;
    // The backend hands out no objects of its own, so the channel knows no other.
    const QString object = message.value("object").toString();
    if (object != objectId) return refuseNamed("unknown object", object);
    if (type != kChannelInvokeMethod) return std::nullopt;
    // A method given by number is named briefly by the channel, whatever the number.
    const QJsonValue method = message.value("method");
    if (method.isString() && !hasMethodNamed(backend, method.toString()))
        return refuseNamed("unknown method", method.toString(), QJsonArray());
    return std::nullopt;
}

}  // namespace lumeko::services
