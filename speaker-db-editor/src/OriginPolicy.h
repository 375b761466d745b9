// Which web pages may open a backend connection in headless mode: loopback pages,
// clients that send no Origin, and the origins the user lists in HLN_ALLOWED_ORIGINS.
#pragma once

#include <QString>
#include <QStringList>

namespace lumeko::services {

// The origins listed in HLN_ALLOWED_ORIGINS (comma-separated), trimmed, without empties.
QStringList allowedOriginsFromEnvironment();

// True for an absent Origin, an http(s) page on localhost, 127.0.0.1 or [::1] (any
// port) and any origin of the list ("null" included only when listed).
bool isOriginAllowed(const QString& origin, const QStringList& extraOrigins);

}  // namespace lumeko::services
