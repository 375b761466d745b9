// ImGui window: context, OpenGL3 back end, frame timer and the pre-1.87 mouse input.
#include "lumeko/client/ImGuiWindow.h"

#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWheelEvent>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

namespace lumeko::client {

namespace {
// At 16 ms the timer asks for roughly 60 frames a second; each timeout only schedules a repaint,
// which Qt turns into one paintGL call.
constexpr int kFrameIntervalMs = 16;

// ImGui keeps one current context per thread; each window makes its own current.
class ContextScope {
public:
    // The previously current ImGui context is saved and put back on destruction, so a scope leaves
    // other windows' contexts and any enclosing scope as they were.
    explicit ContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    ~ContextScope() { ImGui::SetCurrentContext(previous_); }

private:
    ImGuiContext* previous_;
};
}  // namespace

ImGuiWindow::ImGuiWindow(UpdateBehavior updateBehavior, QWindow* parent) : QOpenGLWindow(updateBehavior, parent) {
    // With no context current, the new context becomes current on creation, and the scope restores
    // the caller's context when the constructor returns.
    ContextScope scope(nullptr);
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGui::StyleColorsDark();
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini beside the program
    frameTimer_.setInterval(kFrameIntervalMs);
    // The qOverload picks the argument-free update() slot, because QPaintDeviceWindow also has an
    // update that takes a rectangle.
    connect(&frameTimer_, &QTimer::timeout, this, qOverload<>(&QPaintDeviceWindow::update));
}

ImGuiWindow::~ImGuiWindow() {
    // The timer is stopped first, so no paint starts while the context is being torn down.
    frameTimer_.stop();
    ContextScope scope(context_);
    // The OpenGL back end was set up only if initializeGL succeeded, and its shutdown needs the GL
    // context current.
    if (backendReady_ && context()) {
        makeCurrent();
        ImGui_ImplOpenGL3_Shutdown();
        doneCurrent();
    }
    ImGui::DestroyContext(context_);
}

void ImGuiWindow::initializeGL() {
    ContextScope scope(context_);
    const bool es = context()->isOpenGLES();
    // ES contexts get an ES shader version, desktop GL gets 130. If Init fails, backendReady_
    // stays false and every paint returns early while the timer keeps ticking.
    backendReady_ = ImGui_ImplOpenGL3_Init(es ? "#version 300 es" : "#version 130");
    // The clock starts here, so the first DeltaTime measures the time since initialisation.
    clock_.start();
    frameTimer_.start();
}

void ImGuiWindow::paintGL() {
    if (!backendReady_) return;
    ContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    // DisplaySize is in logical pixels and the framebuffer scale maps it to device pixels. For
    // example, an 800x600 window at ratio 2 draws into 1600x1200 (see the viewport below).
    io.DisplaySize = ImVec2(static_cast<float>(width()), static_cast<float>(height()));
    const qreal ratio = devicePixelRatio();
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(ratio), static_cast<float>(ratio));
    const qint64 elapsed = clock_.restart();
    // restart() gives whole milliseconds since the last paint. Two paints within the same
    // millisecond would give 0, so 1/60 s is used instead to keep the delta positive.
    io.DeltaTime = elapsed > 0 ? static_cast<float>(elapsed) / 1000.0f : 1.0f / 60.0f;

    // The back end's NewFrame must come before ImGui's, and the subclass content must sit between
    // NewFrame and Render, which builds the draw data drawn below.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    renderImGui();
    ImGui::Render();

    QOpenGLFunctions* gl = context()->functions();
    gl->glViewport(0, 0, static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
    gl->glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Only frames that reached the renderer are counted; paints before the back end was ready are
    // not.
    ++frames_;
}

void ImGuiWindow::setMouse(QMouseEvent* event) {
    ContextScope scope(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(static_cast<float>(event->position().x()), static_cast<float>(event->position().y()));
    // All three buttons are set from the event's current button state. During a release, that
    // state no longer includes the released button, so press and release need no separate
    // handling.
    io.MouseDown[0] = event->buttons() & Qt::LeftButton;
    io.MouseDown[1] = event->buttons() & Qt::RightButton;
    io.MouseDown[2] = event->buttons() & Qt::MiddleButton;
}

void ImGuiWindow::mouseMoveEvent(QMouseEvent* event) { setMouse(event); }
void ImGuiWindow::mousePressEvent(QMouseEvent* event) { setMouse(event); }
void ImGuiWindow::mouseReleaseEvent(QMouseEvent* event) { setMouse(event); }

void ImGuiWindow::wheelEvent(QWheelEvent* event) {
    ContextScope scope(context_);
    // angleDelta is in eighths of a degree and 120 is one standard notch, so a notch adds 1.0.
    // Events between frames are summed.
    ImGui::GetIO().MouseWheel += static_cast<float>(event->angleDelta().y()) / 120.0f;
}

}  // namespace lumeko::client
