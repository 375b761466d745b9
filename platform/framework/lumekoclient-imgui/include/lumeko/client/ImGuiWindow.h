// An OpenGL window that owns an ImGui context and draws one ImGui frame per timer tick;
// subclasses supply the frame's content.
#pragma once

#include <QElapsedTimer>
#include <QOpenGLWindow>
#include <QTimer>

struct ImGuiContext;

namespace lumeko::client {

class ImGuiWindow : public QOpenGLWindow {
    Q_OBJECT
public:
    explicit ImGuiWindow(UpdateBehavior updateBehavior = NoPartialUpdate, QWindow* parent = nullptr);
    ~ImGuiWindow() override;

    int framesDrawn() const { return frames_; }

protected:
    void initializeGL() override;
    void paintGL() override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

    // The frame's content, between NewFrame and Render, with this window's context current.
    virtual void renderImGui() {}

private:
    void setMouse(QMouseEvent* event);

    ImGuiContext* context_ = nullptr;
    bool backendReady_ = false;
    QTimer frameTimer_;
    QElapsedTimer clock_;
    int frames_ = 0;
};

}  // namespace lumeko::client
