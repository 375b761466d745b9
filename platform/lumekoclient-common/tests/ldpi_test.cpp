// Zoom factors of LDpi and its registration as a program's singleton.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>
#include <QSignalSpy>

#include "lumeko/client/LDpi.h"
#include "qt_app.h"

using lumeko::client::LDpi;

TEST(LDpi, SystemFactorIsLogicalDpiOver96) {
    struct Case {
        qreal dpi;
        qreal zoom;
    };
    const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
    // Each case is DPI over 96, so 120 / 96 = 1.25. Zero, negative and NaN DPIs give the neutral
    // factor 1.
    const Case cases[] = {{96, 1.0}, {144, 1.5}, {192, 2.0}, {72, 0.75}, {120, 1.25}, {0, 1.0}, {-96, 1.0}, {nan, 1.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(LDpi::zoomForLogicalDpi(c.dpi), c.zoom) << c.dpi;
}

TEST(LDpi, FollowsThePrimaryScreen) {
    testApplication();
    LDpi dpi;
    auto* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // The constructor has already read the primary screen, so the factor matches its DPI at once,
    // with no signal awaited.
    EXPECT_DOUBLE_EQ(dpi.systemZoomFactor(), screen->logicalDotsPerInch() / 96.0);
    EXPECT_DOUBLE_EQ(dpi.userZoomFactor(), 1.0);
}

TEST(LDpi, UserFactorAcceptsOnlyPositiveNumbers) {
    testApplication();
    LDpi dpi;
    QSignalSpy changed(&dpi, &LDpi::userZoomFactorChanged);
    dpi.setUserZoomFactor(1.5);
    EXPECT_DOUBLE_EQ(dpi.userZoomFactor(), 1.5);
    // Setting the same value again emits nothing, so the count stays at one.
    dpi.setUserZoomFactor(1.5);
    EXPECT_EQ(changed.count(), 1);
    // Zero, negative, infinite and NaN factors are all refused, leaving 1.5 and emitting no
    // signal.
    for (qreal bad : {0.0, -2.0, std::numeric_limits<qreal>::infinity(), std::numeric_limits<qreal>::quiet_NaN()}) {
        dpi.setUserZoomFactor(bad);
        EXPECT_DOUBLE_EQ(dpi.userZoomFactor(), 1.5);
    }
    EXPECT_EQ(changed.count(), 1);
}

TEST(LDpi, RegisteredAsSingletonOfAProgramModule) {
    testApplication();
    // Registration has to happen before the engine compiles the import below.
    qmlRegisterSingletonType<LDpi>("LDpiTestProgram", 1, 0, "LDpi", &LDpi::singletonProvider);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml
import LDpiTestProgram 1.0
QtObject {
    property real zoom: LDpi.userZoomFactor * LDpi.systemZoomFactor
    function setUserZoom(factor) { LDpi.userZoomFactor = factor }
}
)",
                      QUrl("qrc:/ldpi-test.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    const qreal system = LDpi::zoomForLogicalDpi(QGuiApplication::primaryScreen()->logicalDotsPerInch());
    // With the user factor still at 1, the product equals the system factor.
    EXPECT_DOUBLE_EQ(object->property("zoom").toDouble(), system);
    // Bindings follow the user factor.
    ASSERT_TRUE(QMetaObject::invokeMethod(object.get(), "setUserZoom", Q_ARG(QVariant, 2)));
    EXPECT_DOUBLE_EQ(object->property("zoom").toDouble(), 2 * system);
}
