// The product's client application: the client application base with the product's title.
#pragma once

#include <lumeko/client/GuiApplication.h>

namespace zt7::client {

class GuiApplication : public lumeko::client::GuiApplication {
    Q_OBJECT
public:
    // Application-wide settings; call before constructing the application.
    static void configure();
    GuiApplication(int& argc, char** argv);

    // Hides the static of the same name so the call shows on the trace.
    void setApplicationVersion(const QString& version);
    void renderImGuiFrame();
};

}  // namespace zt7::client
