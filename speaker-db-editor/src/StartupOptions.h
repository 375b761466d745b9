// The editor's command line: the hidden option "wsPort" (default HLN_WS_PORT) and
// a startup project given as the last argument ending in ".hln".
#pragma once

#include <QString>
#include <QStringList>

namespace lumeko::services {

struct StartupOptions {
    int port = 0;  // 0: window mode
    QString startupProject;
};

StartupOptions parseStartupOptions(const QStringList& arguments);

}  // namespace lumeko::services
