// Checks a web-channel message for the backend before the channel converts its values.
// The channel writes a value it cannot convert whole into its warning (a 16 MiB array
// becomes a line of millions of characters and a variant per element on the way), and
// turns a value that is not an array into an empty one, so that saveFile would wipe the
// file and answer true. A lone surrogate in a name is gone once the text is parsed (it
// becomes U+FFFD, so two names would reach one file): it is looked for in the name's own
// text. A call with more arguments than the channel takes is refused too.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QString>
#include <QStringView>

namespace lumeko::services {

struct RefusedMessage {
    // What a call is answered (its method's failure result); nothing for a property write.
    std::optional<QJsonValue> answer;
};

// Nothing when the channel may take the message (`text` is the message's JSON text).
// Otherwise a short warning has been written and the message must not reach the channel:
// a call or property write on objectId (of class `backend`) whose value is not of the
// parameter's JSON kind (a string for QString, an array for QJsonArray, a boolean for
// bool, an object for QVariantMap), whose file name held a lone surrogate, or with more
// than ten arguments.
std::optional<RefusedMessage> refuseBadArguments(const QJsonObject& message, QStringView text,
                                                 const QMetaObject& backend, const QString& objectId);

// True when `text` holds a \u escape of a surrogate that is not half of a pair.
bool hasLoneSurrogateEscape(QStringView text);

}  // namespace lumeko::services
