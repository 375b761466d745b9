// QML handle on the style engine: the preamble binds the two sheet sources through it.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include "LStyleEngine.h"

namespace lumeko::client {

class LStyleEngineSetup : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(lumeko::client::LStyleEngine* engine READ engine CONSTANT)

public:
    explicit LStyleEngineSetup(QObject* parent = nullptr);

    LStyleEngine* engine();

    void classBegin() override;
    void componentComplete() override {}

private:
    LStyleEngine* engine_ = nullptr;
};

}  // namespace lumeko::client
