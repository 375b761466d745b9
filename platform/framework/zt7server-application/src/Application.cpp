// The product's server application: traces its life and adds its system entity.
#include "zt7/server/Application.h"

#include <imgui.h>

#include "lumeko/framework/Trace.h"

namespace zt7::server {

using lumeko::framework::trace;

// The constructor, destructor and lifecycle overrides below each trace their qualified name and
// otherwise leave the work to the base.
Application::Application(int& argc, char** argv) : lumeko::server::Application(argc, argv) {
    trace("zt7::server::Application::Application");
}

Application::~Application() { trace("zt7::server::Application::~Application"); }

void Application::create() {
    trace("zt7::server::Application::create");
    lumeko::server::Application::create();
}

void Application::run() {
    trace("zt7::server::Application::run");
    lumeko::server::Application::run();
    putEntity("zt7/endpoint", "zt7.endpoint", "{\"endpoint\":\"" + getEndpoint() + "\"}");
}

void Application::teardown() {
    trace("zt7::server::Application::teardown");
    lumeko::server::Application::teardown();
}

// Adds the fixed system entity; its JSON is a raw string literal, so the quotes need no escaping.
void Application::populate() { putEntity("zt7/system", "zt7.system", R"({"product":"zantero","version":"1.6.0"})"); }

void Application::renderImGuiFrame() {
    ImGui::SetNextWindowPos(ImVec2(20, 240), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(420, 160), ImGuiCond_FirstUseEver);
    ImGui::Begin("Server");
    ImGui::Text("Endpoint: %s", getEndpoint().c_str());
    ImGui::End();
}

}  // namespace zt7::server
