// Log file name, logger values and the origin file of the main launcher.
#include "LogSetup.h"

#include <QSaveFile>

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lumeko/inplacewrite.h>
#include <lumeko/wholeio.h>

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

void warnNotWritten(const QFile& file, int error, bool intact) {
    if (intact) {
        qCWarning(launcher) << "the origin file could not be written, it is left as it was:" << file.fileName()
                            << qt_error_string(error);
    } else {
        qCWarning(launcher) << "the origin file could not be written, and what it held could not be put back:"
                            << file.fileName() << qt_error_string(error);
    }
}

// The written file's descriptor goes to the file object, which keeps it open until the entry
// point closes it.
bool keepOpen(QFile& file, int fd) {
    if (!file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) ::close(fd);
    return true;
}

// A FIFO or a character device (a terminal, a null device) takes the path as a stream: written
// where it stands, never read back (a FIFO without a writer would wait for ever), cut or
// replaced. A FIFO's reader gets the path while the program runs.
bool writeToStream(QFile& file, int fd, const QByteArray& bytes) {
    if (lumeko::writeWholeFd(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()))) return keepOpen(file, fd);
    const int error = errno;
    ::close(fd);
    warnNotWritten(file, error, true);
    return false;
}

// Writes the path over the earlier regular file, for a folder that takes no new file: what a
// failure overwrote is put back, and the file cut to its earlier length.
bool writeInPlace(QFile& file, int fd, const QByteArray& bytes) {
    const lumeko::InPlaceWrite written =
        lumeko::writeOverInPlace(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), true);
    if (written.error == 0) return keepOpen(file, fd);
    ::close(fd);
    warnNotWritten(file, written.error, written.intact);
    return false;
}

}  // namespace

bool writeOriginFile(QFile& file, const QString& programPath) {
    const QByteArray bytes = (programPath + QLatin1Char('\n')).toUtf8();
    // Whatever stands at the name is opened without waiting on it (a FIFO, a terminal) and never
    // made the program's terminal.
    const int fd =
        ::open(QFile::encodeName(file.fileName()).constData(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return writeToStream(file, fd, bytes);
        // A block device is no file to write a path over.
        ::close(fd);
        return false;
    }
    // Only a regular file, or nothing, is ever replaced. What cannot be opened and is neither (a
    // socket, a FIFO or a device this user may not open) is passed over in silence.
    if (fd < 0) {
        struct stat there {};
        if (::stat(QFile::encodeName(file.fileName()).constData(), &there) == 0 ? !S_ISREG(there.st_mode)
                                                                                  : errno != ENOENT)
            return false;
    }
    // Where the folder takes a new file: one written beside the earlier one and renamed over it
    // once whole, so a failed write leaves the earlier file (or none) as it was.
    QSaveFile save(file.fileName());
    if (!save.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // A folder that takes no new file (read-only, no inode left): the earlier file itself is
        // written over. One that cannot be opened either is passed over in silence.
        return fd >= 0 && writeInPlace(file, fd, bytes);
    }
    if (fd >= 0) ::close(fd);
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
