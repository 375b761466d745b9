// Reads the port and the startup project; unknown options and parse errors are
// ignored so that start-up always goes on.
#include "StartupOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QUrl>

namespace lumeko::services {

StartupOptions parseStartupOptions(const QStringList& arguments) {
    StartupOptions options;
    QCommandLineParser parser;
    QCommandLineOption wsPort("wsPort", QString(), "wsPort",
                              qEnvironmentVariableIsSet("HLN_WS_PORT") ? qEnvironmentVariable("HLN_WS_PORT") : "0");
    wsPort.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(wsPort);
    (void)parser.parse(arguments);
    options.port = parser.value(wsPort).toInt(nullptr, 10);

    const QString last = arguments.isEmpty() ? QString() : arguments.last();
    if (last.endsWith(".hln", Qt::CaseSensitive)) options.startupProject = QUrl::fromLocalFile(last).toLocalFile();
    return options;
}

}  // namespace lumeko::services
