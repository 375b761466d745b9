// Writes Qt's web channel client (qwebchannel.js) out of Qt's resources, so a page
// in an ordinary browser can speak to the editor's web channel.
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QWebChannel>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    QWebChannel channel;  // keeps the library (and its resources) loaded
    QFile source(":/qtwebchannel/qwebchannel.js");
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "qwebchannel.js not found in Qt's resources\n");
        return 1;
    }
    QSaveFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(source.readAll()) < 0 || !out.commit()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
