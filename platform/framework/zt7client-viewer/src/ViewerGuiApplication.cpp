// The viewer client.
#include "zt7/client/ViewerGuiApplication.h"

#include "lumeko/framework/Trace.h"

namespace zt7::client {

void ViewerGuiApplication::configure() {
    lumeko::framework::trace("zt7::client::ViewerGuiApplication::configure");
    QCoreApplication::setOrganizationName(QStringLiteral("Lumeko"));
    QCoreApplication::setApplicationName(QStringLiteral("zantero-control"));
}

ViewerGuiApplication::ViewerGuiApplication(int& argc, char** argv)
    : lumeko::client::GuiApplication(argc, argv, QStringLiteral("zt7::client::ViewerGuiApplication"), QStringLiteral("zantero-control"), true) {
    // The viewer's text fields take the input method the environment names when it starts
    // (the control launcher chooses the virtual keyboard).
    trace("::input method " + qEnvironmentVariable("QT_IM_MODULE", QStringLiteral("(none)")));
}


}  // namespace zt7::client
