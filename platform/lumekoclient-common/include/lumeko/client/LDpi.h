// Zoom factors for QML: the screen's logical DPI against 96 DPI, and the user's own factor.
#pragma once

#include <QObject>
#include <QPointer>

class QQmlEngine;
class QJSEngine;
class QScreen;

namespace lumeko::client {

class LDpi : public QObject {
    Q_OBJECT
    Q_PROPERTY(qreal userZoomFactor READ userZoomFactor WRITE setUserZoomFactor NOTIFY userZoomFactorChanged)
    Q_PROPERTY(qreal systemZoomFactor READ systemZoomFactor NOTIFY systemZoomFactorChanged)

public:
    explicit LDpi(QObject* parent = nullptr);

    // Factory for qmlRegisterSingletonType: each program registers LDpi in its own module.
    static QObject* singletonProvider(QQmlEngine* engine, QJSEngine* scriptEngine);
    // The system factor for a logical DPI; 1 for a DPI that is not a positive number.
    static qreal zoomForLogicalDpi(qreal logicalDpi);

    qreal userZoomFactor() const { return userZoomFactor_; }
    // Factors that are not positive finite numbers are refused with a warning.
    void setUserZoomFactor(qreal factor);
    qreal systemZoomFactor() const { return systemZoomFactor_; }

signals:
    void userZoomFactorChanged();
    void systemZoomFactorChanged();

private:
    void followPrimaryScreen();
    void updateSystemZoom();

    qreal userZoomFactor_ = 1.0;
    qreal systemZoomFactor_ = 1.0;
    QPointer<QScreen> screen_;
    QMetaObject::Connection screenConnection_;
};

}  // namespace lumeko::client
