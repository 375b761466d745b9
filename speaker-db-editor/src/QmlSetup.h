// What the QML documents find in the module "Hollin" and in the root context, for
// both modes (shared by the program and its window tests).
#pragma once

#include <QString>

class QQmlApplicationEngine;

namespace lumeko::services {

// The zoom singleton LDpi, in both modes.
void registerCommonTypes();
// Window mode: the backend and navigation types, and the context properties
// "htmlDir" (the web folder as a file URL) and "startupProjectArg".
void setUpWindowMode(QQmlApplicationEngine& engine, const QString& htmlDir, const QString& startupProject);

}  // namespace lumeko::services
