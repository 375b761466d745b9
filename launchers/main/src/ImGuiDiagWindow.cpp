// ImGui diagnostic window: 800 by 600, client frame first, then the server's.
#include "ImGuiDiagWindow.h"

#include <zt7/client/GuiApplication.h>
#include <zt7/server/Application.h>

namespace zantero {

ImGuiDiagWindow::ImGuiDiagWindow() : lumeko::client::ImGuiWindow(QOpenGLWindow::NoPartialUpdate, nullptr) {
    resize(800, 600);
}

void ImGuiDiagWindow::renderImGui() {
    if (client_) client_->renderImGuiFrame();
    if (server_) server_->renderImGuiFrame();
}

}  // namespace zantero
