// kdm-tool-app: lists the touch panels on the network and commands them; "updateApk" installs one
// package on one panel without a user and ends with a status.
#include <memory>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>

#include <lumeko/client/LDpi.h>
#include <lumeko/devices/mdns/Mdns.h>

#include "Discovery.h"
#include "FilterProxyModel.h"
#include "Logging.h"
#include "ServiceModel.h"
#include "SilentUpdate.h"
#include "terminationsignals.h"
#include <lumeko/shadercache.h>

// A signal during start-up waits for the handling installed below.
TERMINATION_SIGNALS_FROM_PROCESS_START;

int main(int argc, char* argv[])
{
    lumeko::driverShaderCacheOff();  // before the application object loads the driver
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    registerDiscoveryMetaTypes();
    initializeDefaultLogger();
    qmlRegisterSingletonType<lumeko::client::LDpi>("KDMTool", 1, 0, "LDpi", &lumeko::client::LDpi::singletonProvider);

    int exitCode = 0;
    {
        QGuiApplication app(argc, argv);
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        TerminationSignals terminationSignals;

        auto engine = std::make_unique<QQmlApplicationEngine>();
        const QUrl url(QStringLiteral("qrc:/main.qml"));
        QObject::connect(
            engine.get(), &QQmlApplicationEngine::objectCreated, &app,
            [url](QObject* object, const QUrl& objectUrl) {
                if (!object && url == objectUrl)
                    QCoreApplication::exit(-1);
            },
            Qt::QueuedConnection);

        auto browser = std::make_unique<lumeko::devices::mdns::Mdns>();
        auto model = std::make_unique<ServiceModel>(browser.get());

        std::unique_ptr<SilentUpdate> silent;
        if (auto request = parseSilentCommandLine(app.arguments())) {
            silent = std::make_unique<SilentUpdate>(*model, *request);
            QObject::connect(silent.get(), &SilentUpdate::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
            silent->start();
        }

        auto proxy = std::make_unique<FilterProxyModel>();
        proxy->setSourceModel(model.get());
        proxy->setFilterRole(ServiceModel::ServiceNameRole);
        proxy->setSortRole(ServiceModel::ServiceNameRole);

        engine->rootContext()->setContextProperty(QStringLiteral("filterModel"), proxy.get());
        engine->rootContext()->setContextProperty(QStringLiteral("myModel"), model.get());
        engine->load(url);

        DiscoveryConnections connections = connectDiscovery(*browser, model.get());
        model->browse();

        exitCode = app.exec();
        // A silent update ends with its outcome; closed, quit or signalled before one, never with 0.
        if (silent)
            exitCode = silent->exitStatus(exitCode);
        // Before anything else is torn down: a command in a pause must not go on to its next send
        // (the reboot after an install, for one) while the window and the browser end.
        model->stopCommands();

        // The window first, then the browser (joining its threads), then proxy and model; the model
        // ends the ZeroMQ context and waits for every command task.
        engine.reset();
        connections.disconnect();
        browser.reset();
        silent.reset();
        proxy.reset();
        model.reset();
    }
    lumeko::common::log::terminateLogger();
    return exitCode;
}
