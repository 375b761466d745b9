// Log file name, logger values and the origin file of the main launcher.
#include "LogSetup.h"

namespace zantero {

lumeko::common::log::LoggerConfig launcherLoggerConfig(bool verbose) {
    lumeko::common::log::LoggerConfig config;
    config.logFilePath.clear();
    config.pattern = "[%Y-%m-%d %H:%M:%S.%e] %v";
    config.level = verbose ? 0 : 4;
    config.truncate = false;
    config.logToFile = true;
    config.logToConsole = true;
    config.flushSize = 1048576;
    config.maxFileSize = 5242880;
    config.maxFiles = 16;
    config.flushIntervalSeconds = 10;
    return config;
}

QString logFolderPath(const QString& dataFolder) { return dataFolder + QStringLiteral("/log/"); }

QString logFilePath(const QString& dataFolder, qint64 pid, const QDateTime& utcStamp) {
    return dataFolder + QStringLiteral("/log") + QStringLiteral("/zt7_") + QString::number(pid) + QStringLiteral("_") +
           utcStamp.toUTC().toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss_zzz_")) +
           QString::fromLatin1(kBuildVersionInFileName) + QStringLiteral(".log");
}

QString originFilePath(const QString& dataFolder) { return dataFolder + QStringLiteral("/origin.txt"); }

bool writeOriginFile(QFile& file, const QString& programPath) {
    // Truncate: a shorter path must not leave the tail of a longer earlier one.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) return false;
    file.write((programPath + QLatin1Char('\n')).toUtf8());
    file.flush();
    return true;
}

}  // namespace zantero
