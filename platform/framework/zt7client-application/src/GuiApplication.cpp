// The product's client application.
#include "zt7/client/GuiApplication.h"

#include <imgui.h>
#include "lumeko/framework/Trace.h"

namespace zt7::client {

// Static, so it runs before any application object exists; Qt uses the organization and
// application names set here, for instance for QSettings locations.
void GuiApplication::configure() {
    lumeko::framework::trace("zt7::client::GuiApplication::configure");
    QCoreApplication::setOrganizationName(QStringLiteral("Lumeko"));
    QCoreApplication::setApplicationName(QStringLiteral("zantero"));
}

GuiApplication::GuiApplication(int& argc, char** argv)
    : lumeko::client::GuiApplication(argc, argv, QStringLiteral("zt7::client::GuiApplication"), QStringLiteral("zantero"), false) {}

void GuiApplication::setApplicationVersion(const QString& version) {
    trace("::setApplicationVersion " + version);
    QCoreApplication::setApplicationVersion(version);
}

// Position and size apply only on first use, so a window the user has moved keeps its place; each
// QString's UTF-8 temporary lives through its Text call.
void GuiApplication::renderImGuiFrame() {
    ImGui::SetNextWindowPos(ImVec2(20, 20), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(420, 160), ImGuiCond_FirstUseEver);
    ImGui::Begin("Client");
    ImGui::Text("Endpoint: %s", endpoint().toUtf8().constData());
    ImGui::Text("Status: %s", status().toUtf8().constData());
    ImGui::End();
}

}  // namespace zt7::client
