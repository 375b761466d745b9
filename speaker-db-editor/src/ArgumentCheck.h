// Checks a web-channel message for the backend before the channel converts its values.
// The channel writes a value it cannot convert whole into its warning (a 16 MiB array
// becomes a line of millions of characters and a variant per element on the way), and
// turns a value that is not an array into an empty one, so that saveFile would wipe the
// file and answer true. A call with more arguments than the channel takes, or called by
// name with a number of arguments its method does not take (the channel answers both with
// an empty array, which a page reads as success), is refused too, and so is a write of a
// property the backend does not declare (its inherited object name would be printed whole
// in the channel's warnings). By name only the methods the channel calls count.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QMetaMethod>
#include <QMetaObject>
#include <QString>

namespace lumeko::services {

// A method the web channel calls by name: a public slot or invokable method. It calls no
// signal and nothing that is not public, and answers such a call as one of an unknown method.
bool calledByChannel(const QMetaMethod& method);

struct RefusedMessage {
    // What a call is answered (its method's failure result); nothing for a property write.
    std::optional<QJsonValue> answer;
};

// Nothing when the channel may take the message. Otherwise a short warning has been
// written and the message must not reach the channel: a call or property write on objectId
// (of class `backend`) whose value is not of the parameter's JSON kind (a string for
// QString, an array for QJsonArray, a boolean for bool, an object for QVariantMap), a call
// with more than ten arguments or called by name with a number its method does not take,
// and a write of a property that `backend` does not declare itself.
std::optional<RefusedMessage> refuseBadArguments(const QJsonObject& message, const QMetaObject& backend,
                                                 const QString& objectId);

}  // namespace lumeko::services
