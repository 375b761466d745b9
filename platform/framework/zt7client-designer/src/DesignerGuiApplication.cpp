// The panel-designer client.
#include "zt7/client/DesignerGuiApplication.h"

#include "lumeko/framework/Trace.h"

namespace zt7::client {

// Runs before the application object exists; the name "zantero-designer" keeps this client's
// Qt-wide name apart from the main client's "zantero".
void DesignerGuiApplication::configure() {
    lumeko::framework::trace("zt7::client::DesignerGuiApplication::configure");
    QCoreApplication::setOrganizationName(QStringLiteral("Lumeko"));
    QCoreApplication::setApplicationName(QStringLiteral("zantero-designer"));
}

// Passes false as the base's last flag, as the main client does.
DesignerGuiApplication::DesignerGuiApplication(int& argc, char** argv)
    : lumeko::client::GuiApplication(argc, argv, QStringLiteral("zt7::client::DesignerGuiApplication"), QStringLiteral("zantero-designer"), false) {}


}  // namespace zt7::client
