// Checks a web-channel message's envelope (type, id, object, method name) before the
// channel sees it. The channel's own warnings about a message without a type, an init or
// call without an id, an unknown object or method name print the whole message or name,
// indented one value a line (a 16 MiB array becomes millions of lines).
#pragma once

#include <optional>

#include <QJsonObject>
#include <QMetaObject>
#include <QString>

#include "ArgumentCheck.h"

namespace lumeko::services {

// Nothing when the channel may take the message. Otherwise a short warning has been
// written and the message must not reach the channel; a call of a method name that
// `backend` (published as objectId, the channel's only object) lacks, or has only for
// signals or methods that are not public, is answered as the channel answers it: an empty
// array.
std::optional<RefusedMessage> refuseBadEnvelope(const QJsonObject& message, const QMetaObject& backend,
                                                const QString& objectId);

}  // namespace lumeko::services
