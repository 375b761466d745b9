// In-process checks of the backend object: files as byte arrays, the startup
// project, the close answer, change sets and encrypted databases.
#include <fcntl.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QSettings>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <lumeko/common/speakerdb/Utils.h>

#include "FileAccess.h"
#include "LumekoServices.h"
#include "test_main_env.h"

using namespace lumeko::services;
using hollin_test::logged;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

// Catches what the backend asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

}  // namespace

TEST(SaveFile, BytesFromValues) {
    QTemporaryDir dir;
    LumekoServices services;
    const QString path = dir.filePath("a.hln");
    const QJsonArray buffer{104, 105, 256, -1, 1.5, QString("x"), QJsonValue(), true, 2147483648.0, 255};
    ASSERT_TRUE(services.saveFile(path, buffer));
    EXPECT_EQ(readAll(path), QByteArray::fromHex("686900ff0000000000ff"));
    // An existing file is replaced completely.
    ASSERT_TRUE(services.saveFile(path, QJsonArray{65}));
    EXPECT_EQ(readAll(path), QByteArray("A"));
    ASSERT_TRUE(services.saveFile(path, QJsonArray{}));
    EXPECT_EQ(readAll(path), QByteArray());
}

TEST(SaveFile, FailureLeavesTheOldFileAndWarns) {
    QTemporaryDir dir;
    LumekoServices services;
    const QString path = dir.filePath("keep.hln");
    writeAll(path, "old project");
    hollin_test::clearLog();
    // The folder cannot take the new file's temporary: the old file must survive.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
    const bool rootIgnoresModes = ::access(QFile::encodeName(dir.path()).constData(), W_OK) == 0;
    if (!rootIgnoresModes) {
        EXPECT_FALSE(services.saveFile(path, QJsonArray{1, 2, 3}));
        EXPECT_EQ(readAll(path), QByteArray("old project"));
        EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file for writing: \"" + path.toStdString() + "\""));
    }
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);

    // A folder in the way, a missing folder, an empty name: false and the warning.
    for (const QString& bad : {dir.path(), dir.filePath("missing/x.hln"), QString()}) {
        hollin_test::clearLog();
        EXPECT_FALSE(services.saveFile(bad, QJsonArray{1})) << bad.toStdString();
        EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file for writing:")) << bad.toStdString();
    }
}

TEST(SaveFile, FailedWriteKeepsTheOldFile) {
    // A file-size limit makes the write itself fail after a successful open.
    QTemporaryDir dir;
    const QString path = dir.filePath("keep.hln");
    writeAll(path, "old project");
    LumekoServices services;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    hollin_test::clearLog();
    QJsonArray big;
    for (int i = 0; i < 1000; ++i) big.append(i);
    const bool result = services.saveFile(path, big);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(result);
    EXPECT_EQ(readAll(path), QByteArray("old project"));
    EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file for writing: \"" + path.toStdString() + "\""));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.hln"});  // no temporary left behind
}

TEST(LoadFile, BytesAndRefusals) {
    QTemporaryDir dir;
    LumekoServices services;
    const QString path = dir.filePath("p.bin");
    writeAll(path, QByteArray::fromHex("00ff7f80"));
    EXPECT_EQ(services.loadFile(path), (QJsonArray{0, 255, 127, 128}));

    hollin_test::clearLog();
    const QString empty = dir.filePath("empty.bin");
    writeAll(empty, {});
    EXPECT_EQ(services.loadFile(empty), QJsonArray{});
    EXPECT_FALSE(logged("Could not open file:"));

    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath("big.bin");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kMaxLoadFileBytes + 1));  // sparse: costs no disk
    }
    for (const QString& refused : {dir.filePath("missing"), dir.path(), fifo, QString("/dev/zero"), big}) {
        hollin_test::clearLog();
        EXPECT_EQ(services.loadFile(refused), QJsonArray{}) << refused.toStdString();
        EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file: \"" + refused.toStdString() + "\""))
            << refused.toStdString();
    }
    const QString mib = dir.filePath("mib.bin");
    writeAll(mib, QByteArray(1024 * 1024, '\x07'));
    const QJsonArray loaded = services.loadFile(mib);
    ASSERT_EQ(loaded.size(), 1024 * 1024);
    EXPECT_EQ(loaded.last().toInt(), 7);
}

// Answers the next modal file dialog: picks the file, or cancels when it is empty.
void answerDialog(const QString& file, QString* startFolder) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, file, startFolder] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        timer->stop();
        timer->deleteLater();
        *startFolder = dialog->directory().absolutePath();
        if (file.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(file);
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
    timer->start(20);
}

TEST(FileDialogs, RememberTheFolderAndForgetItOnCancel) {
    QTemporaryDir config;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QTemporaryDir work;
    ASSERT_TRUE(QDir(work.path()).mkpath("projects"));
    const QString chosen = work.filePath("projects/new.hln");
    LumekoServices services;
    QString startFolder;

    QSettings("Qorvan Audio GmbH", "Hollin").setValue("lastDirectory", work.path());
    answerDialog(chosen, &startFolder);
    EXPECT_EQ(services.openSaveAsDialog("Hollin projects (*.hln)"), chosen);
    EXPECT_EQ(startFolder, work.path());
    EXPECT_EQ(QSettings("Qorvan Audio GmbH", "Hollin").value("lastDirectory").toString(), work.filePath("projects"));

    answerDialog({}, &startFolder);
    EXPECT_EQ(services.openFileDialog("Hollin projects (*.hln)"), QString());
    EXPECT_EQ(startFolder, work.filePath("projects"));
    EXPECT_EQ(QSettings("Qorvan Audio GmbH", "Hollin").value("lastDirectory").toString(), QString());
}

TEST(ExistsFile, FilesAndFolders) {
    QTemporaryDir dir;
    LumekoServices services;
    writeAll(dir.filePath("f"), "x");
    EXPECT_TRUE(services.existsFile(dir.filePath("f")));
    EXPECT_TRUE(services.existsFile(dir.path()));
    EXPECT_FALSE(services.existsFile(dir.filePath("nothing")));
}

TEST(StartupProject, ChangesNotifyOnce) {
    LumekoServices services;
    QSignalSpy spy(&services, &LumekoServices::startupProjectChanged);
    EXPECT_EQ(services.startupProject(), QString());
    services.setStartupProject("/p/demo.hln");
    services.setStartupProject("/p/demo.hln");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(services.property("startupProject").toString(), QString("/p/demo.hln"));
}

TEST(CloseWindow, Acknowledges) {
    LumekoServices services;
    QSignalSpy ack(&services, &LumekoServices::acknowledgeCloseWindow);
    QSignalSpy request(&services, &LumekoServices::requestCloseWindow);
    services.closeWindow();
    EXPECT_EQ(ack.count(), 1);
    EXPECT_EQ(request.count(), 0);
}

TEST(Send, ChangeSetsAndUnknownMethods) {
    LumekoServices services;
    QSignalSpy spy(&services, &LumekoServices::receive);
    services.send({{"method", "nothing"}});
    services.send({{"id", 1}});
    services.send({{"method", 3}});
    services.send({{"method", "reconnect"}});
    EXPECT_EQ(spy.count(), 0);

    services.send({{"id", 1}, {"method", "getChangeSet"}});
    ASSERT_EQ(spy.count(), 1);
    QVariantMap reply = spy.takeFirst().at(0).toMap();
    EXPECT_EQ(reply["id"].toLongLong(), 1);
    const QVariantList first = reply["result"].toList();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].toMap()["op"].toString(), QString("replace"));
    EXPECT_EQ(first[0].toMap()["path"].toString(), QString(""));
    EXPECT_EQ(first[0].toMap()["value"].toMap()["services"].toList().size(), 0);

    services.send({{"id", "x"}, {"method", "getChangeSet"}});
    reply = spy.takeFirst().at(0).toMap();
    EXPECT_EQ(reply["id"].toString(), QString("x"));
    EXPECT_TRUE(reply["result"].toList().isEmpty());

    services.send({{"method", "reconnect"}});
    services.send({{"method", "getChangeSet"}});
    reply = spy.takeFirst().at(0).toMap();
    EXPECT_FALSE(reply["id"].isValid());
    EXPECT_EQ(reply["result"].toList().size(), 1);
}

TEST(EncryptAndSave, WritesTheDatabaseEntry) {
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("key");
    writeAll(keyFile, QByteArray(32, '\x42'));
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(keyFile));
    LumekoServices services;
    const QString path = dir.filePath("speakers #1?.sdb");
    EXPECT_TRUE(services.encryptAndSave(path, QString::fromUtf8(R"({"speakers": ["ü"]})"), false));
    namespace sdb = lumeko::common::speakerdb;
    const auto entry = sdb::Utils::loadSdb(path.toStdString(), "database.enc");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(sdb::Utils::decryptDatabase(*entry, sdb::EncryptionKey::Default), R"({"speakers": ["ü"]})");
    // The library's failure is the result, and nothing is opened.
    UrlCatcher catcher;
    EXPECT_FALSE(services.encryptAndSave(dir.filePath("missing/x.sdb"), "{}", true));
    EXPECT_TRUE(catcher.urls.isEmpty());
    // Opened after saving: the file's own URL, also with "#" and "?" in its name.
    EXPECT_TRUE(services.encryptAndSave(path, "{}", true));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(path));
    EXPECT_EQ(catcher.urls[0].toLocalFile(), path);
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

TEST(EncryptAndSave, LibraryErrorIsFalseNotACrash) {
    QTemporaryDir dir;
    // A key file that holds no key makes the library throw.
    writeAll(dir.filePath("bad-key"), "short");
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(dir.filePath("bad-key")));
    LumekoServices services;
    hollin_test::clearLog();
    EXPECT_FALSE(services.encryptAndSave(dir.filePath("x.sdb"), "{}", false));
    EXPECT_TRUE(logged("[CLIENT] [warning] Could not encrypt the speaker database for"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("x.sdb")));
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

#include "services_test.moc"
