// Log file name, logger values and the origin file of the main launcher.
#include "LogSetup.h"

#include <QSaveFile>

#include "launchercategory.h"
#include "writewhole.h"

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
    // A new file renamed over the earlier one once it is written whole, so a failed write
    // leaves no file cut short, and a shorter path no tail of a longer earlier one.
    // A new file that cannot be made (no folder, no inode left) is a failure like a full disk.
    QSaveFile save(file.fileName());
    if (!save.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        !lumeko::writeWhole(save, (programPath + QLatin1Char('\n')).toUtf8()) || !save.commit()) {
        qCWarning(launcher) << "the origin file could not be written, it is left as it was:" << file.fileName()
                            << save.errorString();
        save.cancelWriting();
        return false;
    }
    // The file stays open until the entry point closes it.
    file.open(QIODevice::ReadWrite);
    return true;
}

}  // namespace zantero
