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

namespace {

// Writes bytes at the start of the existing file and cuts it to their length. What the write
// covers of the earlier bytes, and its length, are kept first, so a write that fails part of the
// way can put them back. The file is left open when the write succeeds.
bool writeInPlace(QFile& file, const QByteArray& bytes) {
    // Only an existing file: where no new file can be made beside it, none can be made here.
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered)) return false;
    const qint64 earlierSize = file.size();
    const QByteArray earlier = file.read(bytes.size());
    const bool canPutBack = file.error() == QFileDevice::NoError;
    if (file.seek(0) && lumeko::writeWhole(file, bytes) && file.resize(bytes.size())) return true;
    const QString reason = file.errorString();
    const bool putBack =
        canPutBack && file.seek(0) && lumeko::writeWhole(file, earlier) && file.resize(earlierSize);
    if (putBack) {
        qCWarning(launcher) << "the origin file could not be written, it is left as it was:" << file.fileName()
                            << reason;
    } else {
        qCWarning(launcher) << "the origin file could not be written, and what it held could not be put back:"
                            << file.fileName() << reason;
    }
    file.close();
    return false;
}

}  // namespace

bool writeOriginFile(QFile& file, const QString& programPath) {
    const QByteArray bytes = (programPath + QLatin1Char('\n')).toUtf8();
    // Where the folder takes a new file: one written beside the earlier one and renamed over it
    // once whole, so a failed write leaves the earlier file (or none) as it was.
    QSaveFile save(file.fileName());
    if (!save.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // A folder that takes no new file (read-only, no inode left): the earlier file itself is
        // written over. One that cannot be opened either is passed over in silence.
        return writeInPlace(file, bytes);
    }
    if (!lumeko::writeWhole(save, bytes) || !save.commit()) {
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
