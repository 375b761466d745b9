// Argument kinds checked against the backend's meta-object before the web channel
// converts (and, on failure, prints) them.
#include "ArgumentCheck.h"

#include <algorithm>

#include <QDebug>
#include <QJsonArray>
#include <QList>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>

#include "SaveFileFastPath.h"

namespace lumeko::services {

namespace {

// The JSON kind a parameter of this type must come as; Undefined: not checked.
QJsonValue::Type expectedKind(QMetaType type) {
    switch (type.id()) {
    case QMetaType::QString: return QJsonValue::String;
    case QMetaType::QJsonArray: return QJsonValue::Array;
    case QMetaType::Bool: return QJsonValue::Bool;
    case QMetaType::QVariantMap: return QJsonValue::Object;
    default: return QJsonValue::Undefined;
    }
}

const char* kindName(QJsonValue::Type kind) {
    switch (kind) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "a string";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    case QJsonValue::Undefined: break;
    }
    return "missing";
}

// What the method answers when it fails: false, an empty text or array, else null.
QJsonValue failureResult(QMetaType type) {
    switch (type.id()) {
    case QMetaType::Bool: return false;
    case QMetaType::QString: return QString();
    case QMetaType::QJsonArray: return QJsonArray();
    default: return QJsonValue::Null;
    }
}

// The methods a call names: the one of its index, or every one of its name the channel calls.
QList<QMetaMethod> calledMethods(const QJsonValue& method, const QMetaObject& backend) {
    QList<QMetaMethod> found;
    if (method.isDouble()) {
        const int index = method.toInt(-1);
        if (index >= 0 && index < backend.methodCount()) found << backend.method(index);
        return found;
    }
    if (!method.isString()) return found;
    const QByteArray name = method.toString().toUtf8();
    for (int i = 0; i < backend.methodCount(); ++i)
        if (backend.method(i).name() == name && calledByChannel(backend.method(i))) found << backend.method(i);
    return found;
}

// "it takes 2", "it takes 0 or 1": the numbers of arguments the methods take.
QString takenCounts(const QList<QMetaMethod>& methods) {
    QList<int> counts;
    for (const auto& method : methods)
        if (!counts.contains(method.parameterCount())) counts << method.parameterCount();
    std::sort(counts.begin(), counts.end());
    QStringList texts;
    for (const int count : counts) texts << QString::number(count);
    return "it takes " + texts.join(" or ");
}

// The web channel takes at most this many arguments; it answers a call with more as if it had none.
constexpr qsizetype kMaxChannelArguments = 10;

std::optional<RefusedMessage> refuse(const QByteArray& what, const QString& reason, std::optional<QJsonValue> answer) {
    qWarning().noquote() << "Refused " + QString::fromUtf8(what) + reason;
    return RefusedMessage{std::move(answer)};
}

}  // namespace

bool calledByChannel(const QMetaMethod& method) {
    return method.access() == QMetaMethod::Public &&
           (method.methodType() == QMetaMethod::Slot || method.methodType() == QMetaMethod::Method);
}

std::optional<RefusedMessage> refuseBadArguments(const QJsonObject& message, const QMetaObject& backend,
                                                 const QString& objectId) {
    const int type = message.value("type").toInt(-1);
    if (message.value("object") != objectId) return std::nullopt;
    if (type == kChannelSetProperty) {
        // The index as the channel reads it. Only what the backend declares may be written: the
        // object name it inherits goes whole into every warning the channel writes about it.
        const int index = message.value("property").toInt(-1);
        const QMetaProperty property = backend.property(index);
        if (index < backend.propertyOffset() || !property.isValid())
            return refuse(property.isValid() ? QByteArray("write of property \"") + property.name() + '"'
                                             : "write of property " + QByteArray::number(index),
                          ": not a property of the backend's own", std::nullopt);
        const QJsonValue::Type kind = expectedKind(property.metaType());
        const QJsonValue value = message.value("value");
        if (kind == QJsonValue::Undefined || value.type() == kind) return std::nullopt;
        return refuse(QByteArray("write of property \"") + property.name() + '"',
                      QString(": the value is %1, not %2").arg(kindName(value.type()), kindName(kind)), std::nullopt);
    }
    if (type != kChannelInvokeMethod) return std::nullopt;
    const QJsonValue called = message.value("method");
    QList<QMetaMethod> methods = calledMethods(called, backend);
    if (methods.isEmpty()) return std::nullopt;
    const QJsonArray args = message.value("args").toArray();
    const QByteArray what = "call \"" + methods.first().name() + '"';
    const QJsonValue failed = failureResult(methods.first().returnMetaType());
    if (args.size() > kMaxChannelArguments)
        return refuse(what, QString(": more than ten arguments (%1)").arg(args.size()), failed);
    // By name the channel calls only a method that takes exactly the arguments given, and
    // answers any other call with an empty array (true to a page) without carrying it out.
    if (called.isString()) {
        const QString counts = takenCounts(methods);
        methods.removeIf([&args](const QMetaMethod& m) { return m.parameterCount() != args.size(); });
        if (methods.isEmpty())
            return refuse(what, QString(": called by name with %1 %2, %3")
                                    .arg(args.size())
                                    .arg(args.size() == 1 ? QStringLiteral("argument") : QStringLiteral("arguments"),
                                         counts),
                          failed);
    }
    if (methods.size() != 1) return std::nullopt;  // overloads: the channel chooses
    // Missing arguments and further ones of a call by index are the channel's (it warns
    // briefly); those given are checked.
    const QMetaMethod method = methods.first();
    for (int i = 0; i < std::min<int>(method.parameterCount(), static_cast<int>(args.size())); ++i) {
        const QJsonValue::Type kind = expectedKind(method.parameterMetaType(i));
        if (kind != QJsonValue::Undefined && args[i].type() != kind)
            return refuse(what, QString(": argument %1 is %2, not %3").arg(i + 1).arg(kindName(args[i].type()),
                                                                                    kindName(kind)), failed);
    }
    return std::nullopt;
}

}  // namespace lumeko::services
