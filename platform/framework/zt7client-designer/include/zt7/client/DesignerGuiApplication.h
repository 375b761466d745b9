// The panel-designer client: the client application base with the product's title.
#pragma once

#include <lumeko/client/GuiApplication.h>

namespace zt7::client {

class DesignerGuiApplication : public lumeko::client::GuiApplication {
    Q_OBJECT
public:
    // Application-wide settings; call before constructing the application.
    static void configure();
    DesignerGuiApplication(int& argc, char** argv);

};

}  // namespace zt7::client
