// The main launcher's log file, its logger configuration and the origin file.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>

#include <lumeko/common/log/Logger.h>

namespace zantero {

inline constexpr const char* kClientVersion = "1.6.0";
inline constexpr const char* kBuildVersionInFileName = "1_6_0_5595";

// The configuration with an empty file path; level 0 when verbose, else 4.
lumeko::common::log::LoggerConfig launcherLoggerConfig(bool verbose);
// <data>/log/zt7_<pid>_<UTC stamp yyyy_MM_dd_hh_mm_ss_zzz_>1_6_0_5595.log
QString logFilePath(const QString& dataFolder, qint64 pid, const QDateTime& utcStamp);
QString logFolderPath(const QString& dataFolder);
QString originFilePath(const QString& dataFolder);
// Opens the origin file (truncating what an earlier run left) and writes the program's
// path and a line end. Returns false, writing nothing, when the file cannot be opened.
bool writeOriginFile(QFile& file, const QString& programPath);

}  // namespace zantero
