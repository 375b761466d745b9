// zantero-designer: the panel designer with its own keyword server on a port the system
// chooses. Reads as the start-up order; the shut-down follows the event loop.
#include <exception>

#include <QQuickStyle>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <lumeko/common/log/Logger.h>
#include <lumeko/devices/ulmex/UlmexService.h>
#include <zt7/client/DesignerGuiApplication.h>

#include "Banner.h"
#include "KeywordServer.h"
#include "terminationsignals.h"
#include "launchercategory.h"
#include "qtmessagetologger.h"
#include <lumeko/shadercache.h>

namespace {

// The designer is of no use without its keyword server.
constexpr int kExitServerNotStarted = 2;

// Takes down what the server's start brought up, also after a start that failed part-way.
void stopKeywordServer(zantero::KeywordServer& server) {
    if (server.websocketServer) server.websocketServer->stop();
    if (server.context) {
        // The queue stops before the shut-down operations, so no task runs beside them.
        server.context->stop();
        server.context->deactivate();
        server.context->shutdownServices();
        server.context->release();
    }
    lumeko::devices::ulmex::UlmexService::getInstance().stop();
    // A folder that cannot be removed is left behind, logged; the program still ends normally.
    try {
        server.removeTemporaryFolder();
    } catch (const std::exception& e) {
        qCWarning(launcher) << "the temporary folder could not be removed:" << e.what();
    }
}

void stopLogging() {
    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
}

}  // namespace

// A signal during start-up waits for the handling installed below.
TERMINATION_SIGNALS_FROM_PROCESS_START;

int main(int argc, char** argv) {
    using namespace zantero;
    lumeko::common::log::initializeLogger();
    qInstallMessageHandler(qtMessageToLogger);
    qCInfo(launcher).noquote() << " \n" + bannerArt();
    qCInfo(launcher) << "Initialize Client...";
    lumeko::driverShaderCacheOff();  // before the application object loads the driver
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QtWebEngineQuick::initialize();

    zt7::client::DesignerGuiApplication::configure();
    zt7::client::DesignerGuiApplication designer(argc, argv);
    TerminationSignals terminationSignals;
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    qCInfo(launcher) << "Initialize Server...";
    KeywordServer server(KeywordServer::Variant::Designer);
    try {
        server.start();
    } catch (const std::exception& e) {
        qCCritical(launcher) << "the keyword server did not start:" << e.what();
        stopKeywordServer(server);
        stopLogging();
        return kExitServerNotStarted;
    }
    qCInfo(launcher) << "Initialize Connection..." << server.url();
    designer.setKeywordServiceUrl(server.url());

    qCInfo(launcher) << "Start...";
    const int exitCode = designer.exec();
    qCInfo(launcher) << "Stopped...";

    stopKeywordServer(server);
    stopLogging();
    return exitCode;
}
