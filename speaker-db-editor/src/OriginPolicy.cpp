// Origin check of headless connections: a page the user merely visits must not
// reach a backend that reads and writes files and drives amplifiers.
#include "OriginPolicy.h"

#include <QUrl>

namespace lumeko::services {

namespace {

QString normalised(QString origin) {
    origin = origin.trimmed();
    while (origin.endsWith('/')) origin.chop(1);
    return origin.toLower();
}

bool isLoopbackPage(const QString& origin) {
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) return false;
    // An origin is scheme, host and port; anything more is not a browser's origin.
    if (!url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
    const QString host = url.host();
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

QStringList allowedOriginsFromEnvironment() {
    QStringList origins;
    for (const QString& entry : qEnvironmentVariable("HLN_ALLOWED_ORIGINS").split(',')) {
        const QString origin = normalised(entry);
        if (!origin.isEmpty()) origins.push_back(origin);
    }
    return origins;
}

bool isOriginAllowed(const QString& origin, const QStringList& extraOrigins) {
    if (origin.isEmpty()) return true;
    const QString wanted = normalised(origin);
    return isLoopbackPage(wanted) || extraOrigins.contains(wanted);
}

}  // namespace lumeko::services
