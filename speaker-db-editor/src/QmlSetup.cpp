// Type registrations and context properties of the editor's QML documents.
#include "QmlSetup.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>

#include <lumeko/client/LDpi.h>

#include "LumekoServices.h"
#include "WebNavigation.h"

namespace lumeko::services {

// Registers LDpi as a singleton in module "Hollin" 1.0, built by its own provider; call it before
// the engine loads any document that imports it.
void registerCommonTypes() {
    qmlRegisterSingletonType<lumeko::client::LDpi>("Hollin", 1, 0, "LDpi", &lumeko::client::LDpi::singletonProvider);
}

// Call before the engine loads the main document, so these types and root-context properties exist
// when it resolves them.
void setUpWindowMode(QQmlApplicationEngine& engine, const QString& htmlDir, const QString& startupProject) {
    qmlRegisterType<LumekoServices>("Hollin", 1, 0, "LumekoServices");
    qmlRegisterType<WebNavigation>("Hollin", 1, 0, "WebNavigation");
    engine.rootContext()->setContextProperty("htmlDir", QUrl::fromLocalFile(htmlDir));
    engine.rootContext()->setContextProperty("startupProjectArg", startupProject);
}

}  // namespace lumeko::services
