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
// Replaces the origin file with the program's path and a line end and leaves the file open.
// When it cannot be written whole (no new file can be made, a full disk, the file-size limit)
// returns false, warns and keeps what an earlier run left.
bool writeOriginFile(QFile& file, const QString& programPath);

}  // namespace zantero
