// Theme record and the selector that instantiates the theme component.
#include "LTheme.h"

#include <QDebug>

namespace lumeko::client {

LTheme::LTheme(QObject* parent) : QObject(parent) {}

void LTheme::setStylesheet(const QString& stylesheet) {
    if (stylesheet == stylesheet_) return;
    stylesheet_ = stylesheet;
    emit stylesheetChanged();
}

void LTheme::setHoverEnabled(bool enabled) {
    if (enabled == hoverEnabled_) return;
    hoverEnabled_ = enabled;
    emit hoverEnabledChanged();
}

LThemeSelector::LThemeSelector(QObject* parent) : QObject(parent) {}

void LThemeSelector::setThemeComponent(QQmlComponent* component) {
    if (component == component_) return;
    component_ = component;
    emit themeComponentChanged();
    // Before componentComplete no theme is made, so a component set during construction creates a
    // single theme.
    if (complete_) createTheme();
}

void LThemeSelector::componentComplete() {
    complete_ = true;
    createTheme();
}

void LThemeSelector::createTheme() {
    // Deleting the old theme first keeps at most one theme per selector. theme_ stays null if
    // there is no component or if creation fails.
    delete theme_;
    if (component_) {
        theme_ = component_->create();
        if (theme_)
            theme_->setParent(this);
        else
            qWarning() << "Cannot create the theme:" << component_->errorString();
    }
    // Emitted even without a component, because the previous theme has just been deleted.
    emit themeChanged();
}

}  // namespace lumeko::client
