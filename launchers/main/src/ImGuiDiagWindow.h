// The ImGui diagnostic window: the client's and then the server's ImGui frames in one
// OpenGL window. Part of the program, not opened by its command line.
#pragma once

#include <lumeko/client/ImGuiWindow.h>

namespace zt7::client {
class GuiApplication;
}
namespace zt7::server {
class Application;
}

namespace zantero {

class ImGuiDiagWindow : public lumeko::client::ImGuiWindow {
    Q_OBJECT
public:
    ImGuiDiagWindow();

    // Both must outlive the window or be replaced before they go.
    void setClientApplication(zt7::client::GuiApplication* client) { client_ = client; }
    void setServerApplication(zt7::server::Application* server) { server_ = server; }

protected:
    void renderImGui() override;

private:
    zt7::client::GuiApplication* client_ = nullptr;
    zt7::server::Application* server_ = nullptr;
};

}  // namespace zantero
