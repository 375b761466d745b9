// The style sheets a QML engine's themed controls read: the program's sheet over the default one.
#pragma once

#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "lumeko/client/StyleSheet.h"

class QQmlEngine;

namespace lumeko::client {

class LStyleEngine : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QUrl styleSheetSource READ styleSheetSource WRITE setStyleSheetSource NOTIFY styleSheetSourceChanged)
    Q_PROPERTY(QUrl defaultStyleSheetSource READ defaultStyleSheetSource WRITE setDefaultStyleSheetSource NOTIFY
                   defaultStyleSheetSourceChanged)

public:
    explicit LStyleEngine(QObject* parent = nullptr);

    // The one style engine of a QML engine, made on first use as the engine's child.
    static LStyleEngine* forEngine(QQmlEngine* engine);

    QUrl styleSheetSource() const { return appSource_; }
    void setStyleSheetSource(const QUrl& source);
    QUrl defaultStyleSheetSource() const { return defaultSource_; }
    void setDefaultStyleSheetSource(const QUrl& source);

    // What a control class sees: colours ("#..."), numbers and texts, converted for QML.
    QVariantMap values(const QString& styleClass) const;
    QVariant value(const QString& styleClass, const QString& key) const;

    // Reads a sheet from "qrc:", "file:" or a plain path; an unreadable or broken sheet
    // gives an empty sheet and a warning.
    static StyleSheet load(const QUrl& source);

signals:
    void styleSheetSourceChanged();
    void defaultStyleSheetSourceChanged();
    void styleChanged();

private:
    void rebuild();

    QUrl appSource_;
    QUrl defaultSource_;
    StyleSheet app_;
    StyleSheet defaults_;
    StyleCascade cascade_;
};

}  // namespace lumeko::client
