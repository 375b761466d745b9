// Reading and writing whole files as the byte arrays the front end works with
// (one JSON number per byte).
#pragma once

#include <QJsonArray>
#include <QString>

namespace lumeko::services {

// Largest file loadFile hands to the front end.
constexpr qint64 kMaxLoadFileBytes = 64 * 1024 * 1024;

// The low 8 bits of each element's integer value (0 for anything that is not an int).
QByteArray bytesFromJsonArray(const QJsonArray& buffer);
QJsonArray jsonArrayFromBytes(const QByteArray& bytes);

// Writes the bytes so that the old file stays intact when anything fails; false then.
bool saveBytesToFile(const QString& fileName, const QJsonArray& buffer);
// The bytes of a regular file of at most kMaxLoadFileBytes; empty otherwise.
QJsonArray loadBytesFromFile(const QString& fileName);

}  // namespace lumeko::services
