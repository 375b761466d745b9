// Theme record and theme selector of the themed controls.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace lumeko::client {

// The theme a window uses: its sheet theme name (as in "app.<name>.style") and hover behaviour.
class LTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString stylesheet READ stylesheet WRITE setStylesheet NOTIFY stylesheetChanged)
    Q_PROPERTY(bool hoverEnabled READ hoverEnabled WRITE setHoverEnabled NOTIFY hoverEnabledChanged)

public:
    explicit LTheme(QObject* parent = nullptr);

    QString stylesheet() const { return stylesheet_; }
    void setStylesheet(const QString& stylesheet);
    bool hoverEnabled() const { return hoverEnabled_; }
    void setHoverEnabled(bool enabled);

signals:
    void stylesheetChanged();
    void hoverEnabledChanged();

private:
    QString stylesheet_;
    bool hoverEnabled_ = false;
};

// Makes the theme from the component it is given, once the declaration is complete.
class LThemeSelector : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QQmlComponent* themeComponent READ themeComponent WRITE setThemeComponent NOTIFY themeComponentChanged)
    Q_PROPERTY(QObject* theme READ theme NOTIFY themeChanged)

public:
    explicit LThemeSelector(QObject* parent = nullptr);

    QQmlComponent* themeComponent() const { return component_; }
    void setThemeComponent(QQmlComponent* component);
    QObject* theme() const { return theme_; }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void themeComponentChanged();
    void themeChanged();

private:
    void createTheme();

    QPointer<QQmlComponent> component_;
    QPointer<QObject> theme_;
    bool complete_ = false;
};

}  // namespace lumeko::client
