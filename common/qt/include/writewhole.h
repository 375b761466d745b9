// Writes every byte to a device, or says why it could not.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace lumeko {

// True when all of bytes went to the device (opened unbuffered, so that a short write shows in
// write()'s count); otherwise false with the reason in the device's errorString(). A write cut
// short (past the file-size limit, on a full disk) sets no error; the write of the rest fails at
// once and tells why.
inline bool writeWhole(QIODevice& device, const QByteArray& bytes) {
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 count = device.write(bytes.constData() + written, bytes.size() - written);
        if (count <= 0) return false;
        written += count;
    }
    return true;
}

}  // namespace lumeko
