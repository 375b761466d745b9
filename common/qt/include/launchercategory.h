// The "launcher" logging category under which the programs log their start and stop.
#pragma once

#include <QLoggingCategory>

// launcher() returns the category (debug and above enabled): qCInfo(launcher) << "Start...";
Q_DECLARE_LOGGING_CATEGORY(launcher)
