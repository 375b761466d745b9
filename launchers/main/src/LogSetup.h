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
// Where the folder takes a new file, the file is written beside the earlier one and renamed
// over it; where it takes none, the earlier file is written over in place and cut to length.
// A FIFO or a character device at the name is written as it stands, never read, cut or replaced;
// only a regular file (or nothing) is ever replaced: anything else that cannot be opened (a
// socket, a FIFO or a device this user may not open) is passed over.
// Returns false when the file cannot be opened (in silence) or written whole (with a warning;
// the earlier file is kept, or what was written over is put back when it was written in place).
bool writeOriginFile(QFile& file, const QString& programPath);

}  // namespace zantero
