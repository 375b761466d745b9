// The main launcher's command line: which applications run, inspectors, verbosity, endpoint.
#pragma once

#include <QString>
#include <QStringList>

namespace zantero {

struct LauncherOptions {
    bool server = true;
    bool client = true;
    bool imgui = false;  // open the diagnostic inspectors ("d")
    QString url;         // endpoint for a client that runs without the server
    bool verbose = false;
};

// Parses the application's argument list (program name first). Unknown options and a
// missing value are ignored; whatever was recognised takes effect.
LauncherOptions parseLauncherOptions(const QStringList& arguments);

}  // namespace zantero
