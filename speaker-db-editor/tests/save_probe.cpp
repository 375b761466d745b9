// Saves bytes the way the backend's saveFile does, in a process of its own, so that
// the services tests can run it as a user who is not root.
// Usage: hollin-save-probe <file> <bytes as hex> [file size limit in bytes]
// Exit status 0 when the save succeeded, 1 when it failed; the log goes to standard error.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <lumeko/common/log/Logger.h>

#include "FileAccess.h"
#include "qtmessagetologger.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <file> <hex bytes> [size limit]\n", argv[0]);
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
    lumeko::common::log::initializeLogger();
    qInstallMessageHandler(qtMessageToLogger);
    QJsonArray buffer;
    for (const char byte : QByteArray::fromHex(argv[2])) buffer.append(static_cast<unsigned char>(byte));
    const bool saved = lumeko::services::saveBytesToFile(QString::fromLocal8Bit(argv[1]),
                                                         lumeko::services::bytesFromJsonArray(buffer));
    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
    return saved ? 0 : 1;
}
