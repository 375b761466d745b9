// hollin: the speaker-database editor. Window mode shows the web front end in an
// embedded web view; headless mode (a WebSocket port) serves the backend to a browser.
#include <memory>

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <lumeko/common/log/Logger.h>

#include "HeadlessServer.h"
#include "QmlSetup.h"
#include "ServiceUtils.h"
#include "StartupOptions.h"
#include "launchercategory.h"
#include "qtmessagetologger.h"
#include "terminationsignals.h"
#include <lumeko/shadercache.h>

namespace {

constexpr const char* kBanner =
    " \n"
    "                      _                     \n"
    "  ____   __ _  _ __  | |_   ___  _ __  ___  \n"
    " |_  /  / _` || '_ \\ | __| / _ \\| '__|/ _ \\ \n"
    "  / /  | (_| || | | || |_ |  __/| |  | (_) |\n"
    " /___|  \\__,_||_| |_| \\__| \\___||_|   \\___/ \n";

int runEditor(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Run as a service, the editor is stopped with SIGTERM: it ends through the shut-down
    // below (drivers offline, "Stopped...") with status 0.
    TerminationSignals terminationSignals;
    QQuickStyle::setStyle("Basic");
    const auto options = lumeko::services::parseStartupOptions(QCoreApplication::arguments());

    QQmlApplicationEngine engine;
    QUrl rootUrl("qrc:/main.qml");
    const QString startupProject = options.startupProject;
    lumeko::services::registerCommonTypes();

    // Declared after the engine so that open connections and their backends end before it.
    std::unique_ptr<lumeko::services::HeadlessServer> server;
    if (options.port == 0) {
        lumeko::services::setUpWindowMode(
            engine, lumeko::services::findDirectory(QCoreApplication::applicationDirPath(), "/hollin"), startupProject);
    } else {
        rootUrl = QUrl("qrc:/headless.qml");
        server = std::make_unique<lumeko::services::HeadlessServer>(
            startupProject, lumeko::services::HeadlessLimits::fromEnvironment());
        if (!server->listen(static_cast<quint16>(options.port))) {
            // Logged as fatal; the program then ends with a failure status instead of aborting.
            const QString text = QString("Failed to open WebSocket server on port: %1").arg(options.port);
            qtMessageToLogger(QtFatalMsg, QMessageLogContext(__FILE__, __LINE__, Q_FUNC_INFO, "launcher"), text);
            return EXIT_FAILURE;
        }
        engine.rootContext()->setContextProperty("wsPort", static_cast<int>(server->serverPort()));
        qCInfo(launcher) << "Started WebSocket Server on port:" << server->serverPort();
    }

    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [rootUrl](QObject* object, const QUrl& url) {
            if (!object && url == rootUrl) QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine.load(rootUrl);
    qCInfo(launcher) << "Start...";
    const int status = QApplication::exec();
    qCInfo(launcher) << "Stopped...";
    return status;
}

}  // namespace

// A signal during start-up waits for the handling installed in runEditor.
TERMINATION_SIGNALS_FROM_PROCESS_START;

int main(int argc, char* argv[]) {
    lumeko::common::log::initializeLogger();
    qInstallMessageHandler(qtMessageToLogger);
    qCInfo(launcher).noquote() << kBanner;
    qCInfo(launcher) << "Initialize Client...";
    lumeko::driverShaderCacheOff();  // before the application object loads the driver
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QtWebEngineQuick::initialize();

    const int status = runEditor(argc, argv);

    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
    return status;
}
