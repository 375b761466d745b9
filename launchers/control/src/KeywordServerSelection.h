// The selection object the viewer's window uses to choose its keyword server.
#pragma once

#include <functional>

#include <QObject>
#include <QString>

class LKeywordServerSelection : public QObject {
    Q_OBJECT
public:
    using SelectionCallback = std::function<void(const QString& url, bool reload)>;

    // A new selection (or any with reload) is stored and handed to the callback.
    Q_INVOKABLE void url(const QString& url, bool reload = false);

    QString currentUrl;
    SelectionCallback selectionCallback;
};

// The program-wide instance.
LKeywordServerSelection& keywordServerSelection();
