// Attached style of any QML object: what the sheets say for the object's control class.
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lumeko::client {

class LStyleEngine;

class LStyleSet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("LStyleSet is an attached property")
    QML_ATTACHED(lumeko::client::LStyleSet)
    // The control class the sheets are asked for; by default the object's QML type name.
    Q_PROPERTY(QString styleClass READ styleClass WRITE setStyleClass NOTIFY styleClassChanged)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY styleChanged)
    Q_PROPERTY(QColor background READ background NOTIFY styleChanged)
    Q_PROPERTY(QColor border READ border NOTIFY styleChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY styleChanged)
    Q_PROPERTY(QFont font READ font NOTIFY styleChanged)
    // Every key the class sees, e.g. values["font-size"] or values.hover.
    Q_PROPERTY(QVariantMap values READ values NOTIFY styleChanged)

public:
    explicit LStyleSet(QObject* attachee);
    static LStyleSet* qmlAttachedProperties(QObject* object);

    QString styleClass() const;
    void setStyleClass(const QString& styleClass);

    QColor foreground() const { return colour("foreground"); }
    QColor background() const { return colour("background"); }
    QColor border() const { return colour("border"); }
    QColor accent() const { return colour("accent"); }
    QFont font() const;
    QVariantMap values() const;

    // The type name QML shows for an object's class name ("LText_QMLTYPE_3" -> "LText").
    static QString typeNameOf(const char* className);

signals:
    void styleClassChanged();
    void styleChanged();

private:
    LStyleEngine* engine() const;
    QColor colour(const char* key) const;

    QPointer<QObject> attachee_;
    QString styleClass_;
    mutable QPointer<LStyleEngine> engine_;
};

}  // namespace lumeko::client
