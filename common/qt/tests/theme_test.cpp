// The theme preamble drawn offscreen: dark surface, readable text, the sheets it asks for.
#include <gtest/gtest.h>

#include <memory>

#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>

#include <lumeko/client/LDpi.h>

namespace {

// Builds the one QGuiApplication on the first call and returns it on every later one, so the Basic
// style and the LDpi singleton are in place before any fixture's engine loads QML.
QGuiApplication& application() {
    // argc and argv are static because QGuiApplication keeps references to them for its whole
    // life, and locals would dangle once this returns.
    static int argc = 1;
    static char name[] = "lumeko-theme-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = [] {
        auto* a = new QGuiApplication(argc, argv);  // kept for the life of the process
        QQuickStyle::setStyle("Basic");
        // Registers LDpi as a singleton under ThemeTest 1.0. The zoom test finds it again by these
        // same module, version and type names.
        qmlRegisterSingletonType<lumeko::client::LDpi>("ThemeTest", 1, 0, "LDpi",
                                                       &lumeko::client::LDpi::singletonProvider);
        return a;
    }();
    return *app;
}

// qGray weights the channels, so pure blue counts as far darker than pure green.
int luminance(QRgb pixel) { return qGray(pixel); }

class ThemedWindow : public ::testing::Test {
protected:
    // Each test gets a fresh engine and window. The asserts leave window_ non-null for the test
    // body, or the test stops here.
    void SetUp() override {
        application();
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->load(QUrl("qrc:/themed_window.qml"));
        ASSERT_EQ(engine_->rootObjects().size(), 1);
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
        ASSERT_NE(window_, nullptr);
    }

    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_F(ThemedWindow, LooksThemed) {
    const QImage image = window_->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QStringLiteral(LUMEKO_TEST_OUTPUT_DIR "/themed_window.png")));

    // The surface is the sheet's dark background, edge to edge.
    const QColor background("#1e2125");
    // The four corners, each inset 2 px, and a point near the top centre must all match the
    // background exactly, not just be dark.
    for (const QPoint p : {QPoint(2, 2), QPoint(image.width() - 3, 2), QPoint(2, image.height() - 3),
                           QPoint(image.width() - 3, image.height() - 3), QPoint(image.width() / 2, 10)})
        EXPECT_EQ(QColor(image.pixel(p)), background) << p.x() << "," << p.y();

    // Readable text: bright pixels inside each text item, on the dark surface.
    for (const char* name : {"message", "heading", "button"}) {
        auto* item = window_->findChild<QQuickItem*>(QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        // The item's box is mapped to scene coordinates and clipped to the grabbed image, so every
        // pixel read stays in bounds. An item wholly outside the image fails the next check.
        const QRect rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect() &
                           image.rect();
        ASSERT_FALSE(rect.isEmpty()) << name;
        int bright = 0;
        // The loop bounds are inclusive because QRect's bottom() and right() name the last row and
        // column.
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                if (luminance(image.pixel(x, y)) > 160) ++bright;
        EXPECT_GT(bright, 40) << name;
    }
    // The button is drawn from its own sheet values, lighter than the surface.
    auto* button = window_->findChild<QQuickItem*>("button");
    // A point 3 px inside the button's corner is read, which sits clear of its label.
    const QPoint inButton = button->mapToScene(QPointF(3, 3)).toPoint();
    EXPECT_EQ(QColor(image.pixel(inButton)), QColor("#343a41"));

    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (luminance(image.pixel(x, y)) < 60) ++dark;
    // More than 80% of pixels must be below 60. For example, a 400×300 grab needs over 96000 dark
    // pixels.
    EXPECT_GT(dark, image.width() * image.height() * 8 / 10);  // mostly dark surface
}

TEST_F(ThemedWindow, PreambleAsksForTheProgramAndDefaultSheets) {
    auto* engine = window_->property("styleEngine").value<QObject*>();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->property("styleSheetSource").toUrl(), QUrl("qrc:/style/app.dark.style"));
    EXPECT_EQ(engine->property("defaultStyleSheetSource").toUrl(), QUrl("qrc:/style/lumeko.dark.style"));
}

TEST_F(ThemedWindow, ThemeComponentAndZoom) {
    auto* theme = window_->property("themeObject").value<QObject*>();
    ASSERT_NE(theme, nullptr);
    EXPECT_EQ(theme->property("stylesheet").toString(), "dark");
    EXPECT_TRUE(theme->property("hoverEnabled").toBool());
    auto* selected = window_->property("selectedTheme").value<QObject*>();
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->property("stylesheet").toString(), "dark");

    auto* dpi = engine_->singletonInstance<lumeko::client::LDpi*>(
        qmlTypeId("ThemeTest", 1, 0, "LDpi"));
    ASSERT_NE(dpi, nullptr);
    // The system factor is read before the user zoom changes, so both expectations below scale
    // from it.
    const double system = dpi->systemZoomFactor();
    QVariant dp;
    ASSERT_TRUE(QMetaObject::invokeMethod(window_, "themeDp", Q_RETURN_ARG(QVariant, dp), Q_ARG(QVariant, 10)));
    EXPECT_DOUBLE_EQ(dp.toDouble(), 10 * system);
    // With a user zoom of 1.5 and a system factor of 2, dpiZoomFactor becomes 3 and themeDp(10)
    // gives 30.
    dpi->setUserZoomFactor(1.5);
    EXPECT_DOUBLE_EQ(theme->property("dpiZoomFactor").toDouble(), 1.5 * system);
    ASSERT_TRUE(QMetaObject::invokeMethod(window_, "themeDp", Q_RETURN_ARG(QVariant, dp), Q_ARG(QVariant, 10)));
    EXPECT_DOUBLE_EQ(dp.toDouble(), 15 * system);
}

}  // namespace
