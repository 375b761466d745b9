// zantero-control: the viewer client and its keyword server. Reads as the start-up order.
#include <iostream>
#include <memory>

#include <QCommandLineParser>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmldebug.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <lumeko/common/log/Logger.h>
#include <zt7/client/ViewerGuiApplication.h>

#include "Banner.h"
#include "ControlConnection.h"
#include "KeywordServer.h"
#include "KeywordServerSelection.h"
#include "terminationsignals.h"
#include "launchercategory.h"
#include "qtmessagetologger.h"
#include <lumeko/shadercache.h>

// A signal during start-up waits for the handling installed below.
TERMINATION_SIGNALS_FROM_PROCESS_START;

int main(int argc, char** argv) {
    using namespace zantero;
    QQmlDebuggingEnabler::enableDebugging(true);
    lumeko::common::log::initializeLogger();
    qInstallMessageHandler(qtMessageToLogger);
    std::cout << " \n" << bannerArt().toStdString() << std::endl;
    qCInfo(launcher) << "Initialize Client...";
    // Set before the application object is created, because that is when Qt reads the input-method
    // module.
    qputenv("QT_IM_MODULE", "qtvirtualkeyboard");
    lumeko::driverShaderCacheOff();  // before the application object loads the driver
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    // QtWebEngineQuick has to be initialized before the application object below is constructed.
    QtWebEngineQuick::initialize();

    zt7::client::ViewerGuiApplication::configure();
    auto viewer = std::make_unique<zt7::client::ViewerGuiApplication>(argc, argv);
    TerminationSignals terminationSignals;
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    viewer->publishObject(QStringLiteral("keywordserverselection"), &keywordServerSelection());

    auto parser = std::make_unique<QCommandLineParser>();
    const QCommandLineOption urlOption(QStringList{QStringLiteral("u"), QStringLiteral("url")},
                                       QStringLiteral("the url to connect to (example ws://127.0.0.1:27999)"),
                                       QStringLiteral("url"), QString());
    parser->addOption(urlOption);
    const bool parsed = parser->parse(viewer->arguments());
    // Empty when the option is absent or parsing fails.
    const QString startupSelection = parsed && parser->isSet(urlOption) ? parser->value(urlOption) : QString();

    std::unique_ptr<KeywordServer> server;
    // Every later selection from the window goes through this to the connection logic, and so does
    // the start-up selection below.
    keywordServerSelection().selectionCallback = [&viewer, &server](const QString& selection, bool reload) {
        connectToServerOnKeywordServerSelectionChanged(*viewer, server, selection, reload);
    };
    keywordServerSelection().url(startupSelection, false);

    qCInfo(launcher) << "Start...";
    const int exitCode = viewer->exec();
    qCInfo(launcher) << "Stopped...";

    // The callback refers to this function's locals.
    keywordServerSelection().selectionCallback = nullptr;
    // The in-process server is stopped while the logger still runs, so a failing stop is still
    // logged.
    if (server) {
        stopInprocServer(*server);
        server.reset();
    }
    // The Qt handler is removed before the logger ends, so late Qt messages do not reach a
    // terminated logger.
    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
    parser.reset();
    // The viewer goes last, after everything that referred to it.
    viewer.reset();
    return exitCode;
}
