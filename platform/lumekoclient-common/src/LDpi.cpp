// Zoom factors: follows the primary screen's logical DPI; the user factor is set from QML.
#include "lumeko/client/LDpi.h"

#include <cmath>

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

namespace lumeko::client {

namespace {
// The DPI at which the system factor is 1. For example, a logical DPI of 144 gives 144 / 96 = 1.5.
constexpr qreal kReferenceDpi = 96.0;
}

LDpi::LDpi(QObject* parent) : QObject(parent) {
    // Only a QGuiApplication has screens. Under a plain QCoreApplication, or with no application
    // at all, both factors stay at their initial 1.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::primaryScreenChanged, this, &LDpi::followPrimaryScreen);
        followPrimaryScreen();
    }
}

QObject* LDpi::singletonProvider(QQmlEngine*, QJSEngine*) { return new LDpi; }

qreal LDpi::zoomForLogicalDpi(qreal logicalDpi) {
    if (!std::isfinite(logicalDpi) || logicalDpi <= 0) return 1.0;
    return logicalDpi / kReferenceDpi;
}

void LDpi::setUserZoomFactor(qreal factor) {
    if (!std::isfinite(factor) || factor <= 0) {
        qWarning() << "LDpi: ignoring user zoom factor" << factor;
        return;
    }
    if (factor == userZoomFactor_) return;
    userZoomFactor_ = factor;
    emit userZoomFactorChanged();
}

void LDpi::followPrimaryScreen() {
    // Drops the link to the previous primary screen, so its DPI changes no longer reach this
    // object.
    if (screenConnection_) disconnect(screenConnection_);
    screen_ = QGuiApplication::primaryScreen();
    if (screen_)
        screenConnection_ = connect(screen_, &QScreen::logicalDotsPerInchChanged, this, &LDpi::updateSystemZoom);
    updateSystemZoom();
}

void LDpi::updateSystemZoom() {
    // With no primary screen the factor falls back to 1.
    const qreal zoom = screen_ ? zoomForLogicalDpi(screen_->logicalDotsPerInch()) : 1.0;
    // A DPI change that yields the same factor emits nothing, so QML bindings are not
    // re-evaluated.
    if (zoom == systemZoomFactor_) return;
    systemZoomFactor_ = zoom;
    emit systemZoomFactorChanged();
}

}  // namespace lumeko::client
