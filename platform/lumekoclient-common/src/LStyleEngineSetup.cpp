// Hands QML the style engine of the QML engine it was created in.
#include "LStyleEngineSetup.h"

#include <QQmlEngine>

namespace lumeko::client {

LStyleEngineSetup::LStyleEngineSetup(QObject* parent) : QObject(parent) {}

void LStyleEngineSetup::classBegin() {
    // Before any property is set, so "engine.styleSheetSource: ..." reaches the shared engine.
    if (!engine_) engine_ = LStyleEngine::forEngine(qmlEngine(this));
}

LStyleEngine* LStyleEngineSetup::engine() {
    if (!engine_) engine_ = LStyleEngine::forEngine(qmlEngine(this));
    if (!engine_) engine_ = new LStyleEngine(this);  // outside QML: an engine of its own
    return engine_;
}

}  // namespace lumeko::client
