// The ImGui diagnostic window on a real X display: size, both applications' frames, screenshot.
#include <QElapsedTimer>
#include <QImage>
#include <gtest/gtest.h>

#include <zt7/client/GuiApplication.h>
#include <zt7/server/Application.h>

#include "ImGuiDiagWindow.h"

namespace {

int argc = 1;
char name[] = "imgui-window-tests";
char* argv[] = {name, nullptr};

zt7::client::GuiApplication& client() {
    // Kept to the end of the process: destroying it after main has returned crashes the X plugin.
    static auto* application = new zt7::client::GuiApplication(argc, argv);
    return *application;
}

// Pixels in the rectangle that are not the window's clear colour.
int drawnPixels(const QImage& image, const QRect& rect) {
    const QColor clear = QColor::fromRgbF(0.1f, 0.1f, 0.12f);
    int drawn = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - clear.red()) + std::abs(c.green() - clear.green()) +
                    std::abs(c.blue() - clear.blue()) > 12)
                ++drawn;
        }
    return drawn;
}

// Near-white text pixels in the rectangle.
int textPixels(const QImage& image, const QRect& rect) {
    int text = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200) ++text;
        }
    return text;
}

TEST(ImGuiDiagWindow, DrawsClientAndServerFrames) {
    zt7::server::Application server(argc, argv);
    server.create();
    server.run();
    client().setLnpEndpoint(QString::fromStdString(server.getEndpoint()));
    {
        zantero::ImGuiDiagWindow window;
        EXPECT_EQ(window.size(), QSize(800, 600));
        window.setClientApplication(&client());
        window.setServerApplication(&server);
        window.show();
        QElapsedTimer timer;
        timer.start();
        while (window.framesDrawn() < 10 && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_GE(window.framesDrawn(), 10) << "no ImGui frames";
        const QImage shot = window.grabFramebuffer();
        shot.save(QStringLiteral(LAUNCHER_TEST_OUTPUT_DIR "/imgui_window.png"));
        ASSERT_FALSE(shot.isNull());
        const qreal ratio = shot.width() / 800.0;
        auto scaled = [ratio](int x, int y, int w, int h) {
            return QRect(int(x * ratio), int(y * ratio), int(w * ratio), int(h * ratio));
        };
        // The client's frame at the top, the server's below it, nothing in the far corner.
        EXPECT_GT(drawnPixels(shot, scaled(20, 20, 420, 160)), 20000);
        EXPECT_GT(textPixels(shot, scaled(20, 20, 420, 160)), 100);
        EXPECT_GT(drawnPixels(shot, scaled(20, 240, 420, 160)), 20000);
        EXPECT_GT(textPixels(shot, scaled(20, 240, 420, 160)), 100);
        EXPECT_EQ(drawnPixels(shot, scaled(600, 450, 150, 100)), 0);
    }
    server.teardown();
}

TEST(ImGuiDiagWindow, DrawsNothingWithoutApplications) {
    client();
    zantero::ImGuiDiagWindow window;
    window.show();
    QElapsedTimer timer;
    timer.start();
    while (window.framesDrawn() < 3 && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_GE(window.framesDrawn(), 3);
    const QImage shot = window.grabFramebuffer();
    EXPECT_EQ(drawnPixels(shot, QRect(0, 0, shot.width(), shot.height())), 0);
}

}  // namespace
