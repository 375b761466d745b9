// Whole-file reads and writes for the backend's saveFile and loadFile.
#include "FileAccess.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QSaveFile>

#include "writewhole.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lumeko/inplacewrite.h>
#include <lumeko/wholeio.h>
#endif

namespace lumeko::services {

qint64 maxFileBytesFromEnvironment() {
    bool ok = false;
    const qint64 bytes = qEnvironmentVariable("HLN_MAX_FILE_BYTES").toLongLong(&ok);
    return ok && bytes > 0 ? bytes : kDefaultMaxFileBytes;
}

qsizetype loggedPrefixLength(QStringView text) {
    if (text.size() <= kLoggedPathChars) return text.size();
    return text.at(kLoggedPathChars - 1).isHighSurrogate() ? kLoggedPathChars - 1 : kLoggedPathChars;
}

void quotePath(QDebug& debug, const QString& path) {
    if (path.size() <= kLoggedPathChars) {
        debug << path;
        return;
    }
    debug << path.left(loggedPrefixLength(path));
    debug.noquote() << QString("... (%1 characters)").arg(path.size());
    debug.quote();
}

void warnAboutPath(const char* text, const QString& path, const QString& reason) {
    QDebug warning = qWarning();
    warning << text;
    quotePath(warning, path);
    if (!reason.isEmpty()) warning << reason;
}

QString fileNameFault(const QString& fileName) {
    if (fileName.contains(QChar(u'\0'))) return QStringLiteral("the name holds NUL");
    if (!fileName.isValidUtf16()) return QStringLiteral("the name holds a lone surrogate");
    return {};
}

QByteArray bytesFromJsonArray(const QJsonArray& buffer) {
    QByteArray bytes(buffer.size(), Qt::Uninitialized);
    char* out = bytes.data();
    for (const auto& value : buffer) *out++ = static_cast<char>(value.toInt(0) & 0xFF);
    return bytes;
}

QJsonArray jsonArrayFromBytes(const QByteArray& bytes) {
    QJsonArray array;
    for (const char byte : bytes) array.append(static_cast<int>(static_cast<unsigned char>(byte)));
    return array;
}

namespace {

// Each byte's text with a comma ("0," to "255,") as four UTF-16 units in one word,
// so that a byte costs one fixed-size copy.
struct ByteTexts {
    std::array<std::uint64_t, 256> text{};
    std::array<unsigned char, 256> length{};
    ByteTexts() {
        for (int b = 0; b < 256; ++b) {
            const QByteArray digits = QByteArray::number(b) + ',';
            char16_t units[4] = {};
            for (qsizetype i = 0; i < digits.size(); ++i) units[i] = static_cast<char16_t>(digits[i]);
            std::memcpy(&text[b], units, sizeof units);
            length[b] = static_cast<unsigned char>(digits.size());
        }
    }
};

#ifdef Q_OS_UNIX

// Whether the folder that holds the file (at the end of its links) refuses this process
// a new file, so that no temporary file can be made beside it.
bool folderRefusesNewFile(const QString& fileName) {
    char* const resolved = ::realpath(QFile::encodeName(fileName).constData(), nullptr);
    if (!resolved) return false;
    QByteArray folder(resolved);
    std::free(resolved);
    folder.truncate(std::max<qsizetype>(folder.lastIndexOf('/'), 1));
    return ::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// Writes the bytes over the existing file, for a folder that takes no new file. Empty on
// success, else why it failed.
QString writeInPlace(const QString& fileName, const QByteArray& bytes) {
    const auto failure = [](int error) { return qt_error_string(error); };
    const QByteArray path = QFile::encodeName(fileName);
    int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const bool readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure(errno);
    if (!S_ISREG(st.st_mode)) return QStringLiteral("not a regular file");
    if (const int error = lumeko::writeOverInPlace(fd, bytes.constData(), bytes.size(), readable).error) {
        return failure(error);
    }
    return {};
}

#endif

}  // namespace

void appendJsonTextOfBytes(QString& json, const QByteArray& bytes) {
    static const ByteTexts table;
    const qsizetype start = json.size();
    // Room for four units a byte plus the brackets; the last byte's comma becomes "]".
    json.resize(start + bytes.size() * kJsonCharsPerByte + 2);
    char16_t* const begin = reinterpret_cast<char16_t*>(json.data());
    char16_t* out = begin + start;
    *out++ = u'[';
    const char* in = bytes.constData();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        std::memcpy(out, &table.text[b], sizeof(std::uint64_t));
        out += table.length[b];
    }
    if (!bytes.isEmpty()) --out;
    *out++ = u']';
    json.truncate(out - begin);
}

bool saveBytesToFile(const QString& fileName, const QByteArray& bytes) {
    const auto refuse = [&fileName](const QString& reason = {}) {
        warnAboutPath("Could not open file for writing:", fileName, reason);
        return false;
    };
    if (const QString fault = fileNameFault(fileName); !fault.isEmpty()) return refuse(fault);
#ifdef Q_OS_UNIX
    // A FIFO, a device or a socket is never replaced by a regular file, nor opened
    // (a FIFO without a reader would block). stat follows links as the save does.
    struct stat existing {};
    const bool exists = !fileName.isEmpty() && ::stat(QFile::encodeName(fileName).constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return refuse("not a regular file");
#endif
    // A temporary file renamed over the target once everything is written, so a
    // full disk or a failing write never leaves a truncated project behind. Where the
    // folder takes no temporary file (the user may write the file but not the folder)
    // the file is written in place.
    // Unbuffered: a short write (disk full, size limit) shows in write()'s count.
    QSaveFile file(fileName);
#ifdef Q_OS_UNIX
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // An unwritable file is a WriteError; an OpenError is the temporary file's.
        if (!exists || file.error() != QFileDevice::OpenError || !folderRefusesNewFile(fileName)) return refuse();
        if (const QString error = writeInPlace(fileName, bytes); !error.isEmpty()) return refuse(error);
        return true;
    }
#else
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return refuse();
#endif
#ifdef Q_OS_UNIX
    struct stat opened {};
    if (::fstat(file.handle(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        file.cancelWriting();
        return refuse("not a regular file");
    }
    // The new file takes the old one's owner and permissions (a save as root must not
    // turn a read-only file writable or hand a user's project to root). Set-id bits are
    // not carried over to rewritten content. Failing to keep the owner (not root) is fine;
    // where the group cannot be kept, its permissions go to no other group.
    if (exists && (opened.st_dev != existing.st_dev || opened.st_ino != existing.st_ino))
        (void)lumeko::takeOwnerAndPermissionsOf(file.handle(), existing);
#endif
    if (!lumeko::writeWhole(file, bytes) || !file.commit()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return refuse(error);
    }
    return true;
}

std::optional<QByteArray> readFileBytes(const QString& fileName, qint64 maxBytes) {
    // Only regular files of bounded size: a FIFO or a device would block or never end.
    // The type is checked on the opened descriptor (opened without blocking), so a
    // path swapped between check and open cannot slip a FIFO through.
    if (const QString fault = fileNameFault(fileName); !fault.isEmpty()) {
        warnAboutPath("Could not open file:", fileName, fault);
        return std::nullopt;
    }
    QFile file;
    bool ok = false;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxBytes)
        ok = file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!ok && fd >= 0) ::close(fd);
#else
    const QFileInfo info(fileName);
    file.setFileName(fileName);
    ok = info.isFile() && info.size() <= maxBytes && file.open(QIODevice::ReadOnly);
#endif
    if (!ok) {
        warnAboutPath("Could not open file:", fileName);
        return std::nullopt;
    }
    // Read to the end, as the file may have grown since the check, but never past the cap.
    QByteArray bytes(static_cast<qsizetype>(std::min(file.size(), maxBytes) + 1), Qt::Uninitialized);
    qsizetype have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have > maxBytes) break;
            bytes.resize(static_cast<qsizetype>(std::min<qint64>(maxBytes + 1, qint64(have) * 2)));
        }
        const qint64 got = file.read(bytes.data() + have, bytes.size() - have);
        if (got <= 0) break;
        have += static_cast<qsizetype>(got);
    }
    bytes.truncate(have);
    if (bytes.size() > maxBytes || file.error() != QFileDevice::NoError) {
        warnAboutPath("Could not open file:", fileName);
        return std::nullopt;
    }
    return bytes;
}

QJsonArray loadBytesFromFile(const QString& fileName, qint64 maxBytes) {
    const auto bytes = readFileBytes(fileName, maxBytes);
    return bytes ? jsonArrayFromBytes(*bytes) : QJsonArray{};
}

}  // namespace lumeko::services
