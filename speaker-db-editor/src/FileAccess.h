// Reading and writing whole files as the byte arrays the front end works with
// (one JSON number per byte).
#pragma once

#include <optional>

#include <QByteArray>
#include <QDebug>
#include <QJsonArray>
#include <QString>
#include <QStringView>

namespace lumeko::services {

// Largest file loadFile hands to the front end unless HLN_MAX_FILE_BYTES says otherwise:
// projects and speaker databases are a few MiB at most.
constexpr qint64 kDefaultMaxFileBytes = 16 * 1024 * 1024;
// A byte travels as at most four characters of compact JSON ("255,"); a call also
// carries its envelope (type, object, method, id and a path of up to PATH_MAX
// bytes even when every byte of it is escaped).
constexpr qint64 kJsonCharsPerByte = 4;
constexpr qint64 kCallEnvelopeBytes = 32 * 1024;

// A path goes into the log whole up to this many characters, else cut with its length
// (a caller may send a path of megabytes).
constexpr qsizetype kLoggedPathChars = 300;
// How much of a text that is longer than kLoggedPathChars goes into a log line: that many
// characters, or one less where the last would split a surrogate pair.
qsizetype loggedPrefixLength(QStringView text);
// Writes the path, quoted, to the message as described above.
void quotePath(QDebug& debug, const QString& path);
// The warning `text`, the path (as quotePath writes it) and the reason when there is one.
void warnAboutPath(const char* text, const QString& path, const QString& reason = {});

// Why the name can name no file, empty when it can: NUL ends a name for the system (the
// call would reach a shorter name), and a lone surrogate has no form on disk (it would be
// written as U+FFFD, so different names would reach one file).
QString fileNameFault(const QString& fileName);

// HLN_MAX_FILE_BYTES when it is a positive number, else kDefaultMaxFileBytes.
qint64 maxFileBytesFromEnvironment();
// The largest message that carries a file of maxFileBytes, and the largest file that
// fits in a message of messageBytes (0 when not even the envelope fits).
constexpr qint64 messageBytesForFile(qint64 maxFileBytes) {
    return maxFileBytes * kJsonCharsPerByte + kCallEnvelopeBytes;
}
constexpr qint64 fileBytesForMessage(qint64 messageBytes) {
    return messageBytes > kCallEnvelopeBytes ? (messageBytes - kCallEnvelopeBytes) / kJsonCharsPerByte : 0;
}

// The low 8 bits of each element's integer value (0 for anything that is not an int).
QByteArray bytesFromJsonArray(const QJsonArray& buffer);
QJsonArray jsonArrayFromBytes(const QByteArray& bytes);
// Appends the same array as compact JSON text ("[0,255,7]"), built without a QJsonArray.
void appendJsonTextOfBytes(QString& json, const QByteArray& bytes);

// Writes the bytes through a temporary file renamed over the target, so that the
// old file stays intact when anything fails; writes in place when the folder takes
// no temporary file. Refuses a target that is not a regular file and keeps an
// existing file's permissions. False (with a warning) on any failure.
bool saveBytesToFile(const QString& fileName, const QByteArray& bytes);
// The bytes of a regular file of at most maxBytes; nothing (with a warning) otherwise.
std::optional<QByteArray> readFileBytes(const QString& fileName, qint64 maxBytes);
// readFileBytes as the front end's array; empty when the file cannot be read.
QJsonArray loadBytesFromFile(const QString& fileName, qint64 maxBytes);

}  // namespace lumeko::services
