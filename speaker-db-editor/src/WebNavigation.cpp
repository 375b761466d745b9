// The embedded web view's navigation rule: the front end runs with the backend's
// file access, so no other page may be loaded into it.
#include "WebNavigation.h"

#include <QDir>
#include <QFileInfo>

namespace lumeko::services {

namespace {

// The path with every symbolic link of its existing part resolved, so a link inside
// the folder cannot lead out of it (also for files that do not exist yet).
QString resolvedPath(const QString& path) {
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    while (!QFileInfo::exists(existing) && existing != "/" && !existing.isEmpty()) {
        const int slash = existing.lastIndexOf('/');
        rest = existing.mid(slash) + rest;
        existing = slash > 0 ? existing.left(slash) : QString("/");
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest);
}

}  // namespace

bool isInsideWebFolder(const QUrl& url, const QUrl& folder) {
    if (!url.isLocalFile() || !folder.isLocalFile()) return false;
    const QString root = resolvedPath(folder.toLocalFile());
    const QString path = resolvedPath(url.toLocalFile());
    return path == root || path.startsWith(root + "/");
}

bool isExternalAddress(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

WebNavigation::WebNavigation(QObject* parent) : QObject(parent) {}

void WebNavigation::setFolder(const QUrl& folder) {
    if (m_folder == folder) return;
    m_folder = folder;
    emit folderChanged();
}

bool WebNavigation::allows(const QUrl& url) const { return isInsideWebFolder(url, m_folder); }

bool WebNavigation::opensExternally(const QUrl& url) const { return isExternalAddress(url); }

}  // namespace lumeko::services
