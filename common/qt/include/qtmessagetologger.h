// Qt message handler that hands every Qt message to the framework logger of id 0.
#pragma once

#include <QString>
#include <QtGlobal>

// Install with qInstallMessageHandler(qtMessageToLogger) once logging has started;
// install none again before logging stops.
void qtMessageToLogger(QtMsgType type, const QMessageLogContext& context, const QString& message);
