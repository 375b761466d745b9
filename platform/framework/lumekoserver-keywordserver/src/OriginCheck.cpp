// A page from another host must not drive the keyword server through the user's browser.
#include "OriginCheck.h"

#include <QUrl>

namespace lumeko::server {

bool isLoopbackOrigin(const QString& origin) {
    if (origin.isEmpty()) return true;
    const QUrl url(origin.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) return false;
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != "/") || url.hasQuery()) return false;
    const QString host = url.host().toLower();
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace lumeko::server
