// Saves bytes the way the backend's saveFile does, in a process of its own, so that
// the services tests can run it as a user who is not root.
// Usage: hollin-save-probe <file> <bytes as hex, or - to read them from standard input>
//        [file size limit in bytes]
// Exit status 0 when the save succeeded, 1 when it failed; the log goes to standard error.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QString>

#include <lumeko/common/log/Logger.h>

#include "FileAccess.h"
#include "qtmessagetologger.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <file> <hex bytes | -> [size limit]\n", argv[0]);
        return 2;
    }
    if (argc > 3) {
        // A write that fails after a successful open.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::strtoull(argv[3], nullptr, 10);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Standard input carries more than one argument may (128 KiB).
    QByteArray bytes;
    if (QByteArray(argv[2]) == "-") {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) return 2;
        bytes = in.readAll();
    } else {
        bytes = QByteArray::fromHex(argv[2]);
    }
    lumeko::common::log::initializeLogger();
    qInstallMessageHandler(qtMessageToLogger);
    QJsonArray buffer;
    for (const char byte : bytes) buffer.append(static_cast<unsigned char>(byte));
    const bool saved = lumeko::services::saveBytesToFile(QString::fromLocal8Bit(argv[1]),
                                                         lumeko::services::bytesFromJsonArray(buffer));
    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
    return saved ? 0 : 1;
}
