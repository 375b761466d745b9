// Whole-file reads and writes for the backend's saveFile and loadFile.
#include "FileAccess.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumeko::services {

QByteArray bytesFromJsonArray(const QJsonArray& buffer) {
    QByteArray bytes;
    bytes.reserve(buffer.size());
    for (const auto& value : buffer) bytes.append(static_cast<char>(value.toInt(0) & 0xFF));
    return bytes;
}

QJsonArray jsonArrayFromBytes(const QByteArray& bytes) {
    QJsonArray array;
    for (const char byte : bytes) array.append(static_cast<int>(static_cast<unsigned char>(byte)));
    return array;
}

bool saveBytesToFile(const QString& fileName, const QJsonArray& buffer) {
    // A temporary file renamed over the target once everything is written, so a
    // full disk or a failing write never leaves a truncated project behind.
    // Unbuffered: a short write (disk full, size limit) shows in write()'s count.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        qWarning() << "Could not open file for writing:" << fileName;
        return false;
    }
    const QByteArray bytes = bytesFromJsonArray(buffer);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning() << "Could not open file for writing:" << fileName << file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

QJsonArray loadBytesFromFile(const QString& fileName) {
    // Only regular files of bounded size: a FIFO or a device would block or never end.
    // The type is checked on the opened descriptor (opened without blocking), so a
    // path swapped between check and open cannot slip a FIFO through.
    QFile file;
    bool ok = false;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxLoadFileBytes)
        ok = file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!ok && fd >= 0) ::close(fd);
#else
    const QFileInfo info(fileName);
    file.setFileName(fileName);
    ok = info.isFile() && info.size() <= kMaxLoadFileBytes && file.open(QIODevice::ReadOnly);
#endif
    if (!ok) {
        qWarning() << "Could not open file:" << fileName;
        return {};
    }
    const QByteArray bytes = file.read(kMaxLoadFileBytes + 1);
    if (bytes.size() > kMaxLoadFileBytes) {
        qWarning() << "Could not open file:" << fileName;
        return {};
    }
    return jsonArrayFromBytes(bytes);
}

}  // namespace lumeko::services
