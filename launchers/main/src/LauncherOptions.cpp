// Option table of the main launcher, read with Qt's command-line parser.
#include "LauncherOptions.h"

#include <QCommandLineParser>

namespace zantero {

LauncherOptions parseLauncherOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption server(QStringLiteral("s"), QStringLiteral("server"));
    const QCommandLineOption client(QStringLiteral("c"), QStringLiteral("client"));
    const QCommandLineOption imgui(QStringLiteral("d"), QStringLiteral("imgui"));
    const QCommandLineOption verbose(QStringLiteral("v"), QStringLiteral("verbose"));
    // The port option takes one value, shown under the name "port". It has no description and no
    // default, so its value is empty when the option is absent.
    const QCommandLineOption port(QStringList{QStringLiteral("p"), QStringLiteral("port")}, QString(),
                                  QStringLiteral("port"), QString());
    parser.addOptions({server, client, imgui, verbose, port});
    // The result is not checked: what was recognised takes effect.
    (void)parser.parse(arguments);

    LauncherOptions options;
    const bool s = parser.isSet(server);
    const bool c = parser.isSet(client);
    // Both applications are on by default. Once either flag is given, each one runs only if its
    // own flag was given. For example, "-s" alone gives server true and client false.
    if (s || c) {
        options.server = s;
        options.client = c;
    }
    options.imgui = parser.isSet(imgui);
    options.verbose = parser.isSet(verbose);
    const QString value = parser.value(port);
    options.url = value.startsWith(QStringLiteral("tcp")) ? value : QStringLiteral("tcp://localhost:") + value;
    return options;
}

}  // namespace zantero
