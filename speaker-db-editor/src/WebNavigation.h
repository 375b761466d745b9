// What the embedded web view may show: pages of the web folder only; user links to
// web or mail addresses go to the desktop's own programs.
#pragma once

#include <QObject>
#include <QUrl>

namespace lumeko::services {

// True when the URL is a local file inside the folder (symbolic links resolved).
bool isInsideWebFolder(const QUrl& url, const QUrl& folder);
// True for the addresses handed to the desktop instead (http, https, mailto).
bool isExternalAddress(const QUrl& url);

class WebNavigation : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged)

public:
    explicit WebNavigation(QObject* parent = nullptr);

    QUrl folder() const { return m_folder; }
    void setFolder(const QUrl& folder);

    Q_INVOKABLE bool allows(const QUrl& url) const;
    Q_INVOKABLE bool opensExternally(const QUrl& url) const;

signals:
    void folderChanged();

private:
    QUrl m_folder;
};

}  // namespace lumeko::services
