// zantero: the product's server and client applications in one process. Reads as the
// start-up order; the shut-down follows the event loop.
#include <iostream>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmldebug.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <lumeko/common/log/Logger.h>
#include <lumeko/server/HostInterface.h>
#include <zt7/client/GuiApplication.h>
#include <zt7/server/Application.h>
#include <zt7/server/Zt7ServerApplication.h>

#include "Banner.h"
#include "ClientDiagWebsocketServer.h"
#include "KeywordBridge.h"
#include "LauncherOptions.h"
#include "LogSetup.h"
#include "ServerDiagWebsocketServer.h"
#include "terminationsignals.h"
#include "launchercategory.h"
#include "qtmessagetologger.h"
#include <lumeko/shadercache.h>

namespace {
constexpr quint16 kServerInspectorPort = 9001;
constexpr quint16 kClientInspectorPort = 9002;

QString dataFolder() {
    return QString::fromStdString(zt7::server::Zt7ServerApplication::getApplicationSpecificDataPath());
}
}  // namespace

// A signal during start-up waits for the handling installed below.
TERMINATION_SIGNALS_FROM_PROCESS_START;

int main(int argc, char** argv) {
    using namespace zantero;
    lumeko::server::HostInterface::initLocale();
    qCInfo(launcher).noquote() << "\n" + bannerArt();

    lumeko::driverShaderCacheOff();  // before the application object loads the driver
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QtWebEngineQuick::initialize();
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi, true);
    QQmlDebuggingEnabler::enableDebugging(true);

    zt7::client::GuiApplication::configure();
    auto client = std::make_unique<zt7::client::GuiApplication>(argc, argv);
    // SIGINT and SIGTERM end the event loop, in every mode, with the shut-down below.
    TerminationSignals terminationSignals;
    client->setApplicationVersion(QString::fromLatin1(kClientVersion));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    const LauncherOptions options = parseLauncherOptions(client->arguments());
    const QDateTime stamp = QDateTime::currentDateTimeUtc();
    lumeko::common::log::LoggerConfig loggerConfig = launcherLoggerConfig(options.verbose);

    if (!QDir().mkpath(logFolderPath(dataFolder()))) std::cerr << "LOGPATH couldn´t be created!" << std::endl;
    QFile origin(originFilePath(dataFolder()));
    writeOriginFile(origin, QCoreApplication::applicationFilePath());

    loggerConfig.logFilePath = logFilePath(dataFolder(), QCoreApplication::applicationPid(), stamp).toStdString();
    qCInfo(launcher) << QString::fromStdString(loggerConfig.logFilePath);
    lumeko::common::log::initializeLogger(loggerConfig);
    qInstallMessageHandler(qtMessageToLogger);

    auto server = std::make_shared<zt7::server::Application>(argc, argv);
    if (options.client) client->showSplashScreen();
    if (options.server) {
        server->create();
        server->run();
        const QString endpoint = QString::fromStdString(server->getEndpoint());
        qInfo() << endpoint;
        if (options.client) client->setLnpEndpoint(endpoint);
    } else if (options.client) {
        client->setLnpEndpoint(options.url);
    }
    installKeywordBridge(*client, server);

    auto serverInspector = std::make_unique<ServerDiagWebsocketServer>(*server);
    auto clientInspector = std::make_unique<ClientDiagWebsocketServer>();
    if (options.imgui) {
        if (options.server) serverInspector->listen(kServerInspectorPort);
        if (options.client) clientInspector->listen(kClientInspectorPort);
    }

    // The server alone runs an event loop too, so the server inspector and anything queued
    // to the main thread work, and a signal ends it cleanly.
    const int exitCode = options.client ? client->exec() : QCoreApplication::exec();

    qInstallMessageHandler(nullptr);
    clientInspector.reset();
    serverInspector.reset();
    origin.close();
    // The server stops sending keyword events before the client they go to is destroyed.
    if (options.server) server->teardown();
    client.reset();
    lumeko::common::log::terminateLogger();
    server.reset();
    return exitCode;
}
