// The main launcher's logger values, log file name and origin file.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/testing/file_size_limit.h>

#include "LogSetup.h"
#include "qtmessagetologger.h"

namespace {

namespace capture = lumeko::common::log::testing;

// Runs the call with the program's log captured, for capture::captured to read afterwards.
template <class Call>
bool withLogCaptured(Call call) {
    lumeko::common::log::LoggerConfig config;
    config.logToConsole = false;
    lumeko::common::log::initializeLogger(config);
    qInstallMessageHandler(qtMessageToLogger);
    capture::startCapture();
    const bool result = call();
    capture::stopCapture();
    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
    return result;
}

TEST(LoggerConfig, ValuesAsTheLauncherFillsThem) {
    for (const bool verbose : {false, true}) {
        const auto c = zantero::launcherLoggerConfig(verbose);
        EXPECT_TRUE(c.logFilePath.empty());
        EXPECT_EQ(c.pattern, "[%Y-%m-%d %H:%M:%S.%e] %v");
        EXPECT_EQ(c.level, verbose ? 0 : 4);
        EXPECT_FALSE(c.truncate);
        EXPECT_TRUE(c.logToFile);
        EXPECT_TRUE(c.logToConsole);
        EXPECT_EQ(c.flushSize, 1048576u);
        EXPECT_EQ(c.maxFileSize, 5242880u);
        EXPECT_EQ(c.maxFiles, 16u);
        EXPECT_EQ(c.flushIntervalSeconds, 10);
    }
}

TEST(LogFile, NameHasPidUtcStampAndBuild) {
    const QDateTime stamp(QDate(2026, 1, 31), QTime(13, 5, 59, 123), Qt::UTC);
    EXPECT_EQ(zantero::logFilePath("/data", 4711, stamp).toStdString(),
              "/data/log/zt7_4711_2026_01_31_13_05_59_123_1_6_0_5595.log");
    // A local time is written in UTC.
    const QDateTime local = stamp.toOffsetFromUtc(3600);
    EXPECT_EQ(zantero::logFilePath("/d", 1, local).toStdString(), "/d/log/zt7_1_2026_01_31_13_05_59_123_1_6_0_5595.log");
    EXPECT_EQ(zantero::logFolderPath("/d").toStdString(), "/d/log/");
    EXPECT_EQ(zantero::originFilePath("/d").toStdString(), "/d/origin.txt");
}

TEST(OriginFile, ShorterPathReplacesLongerOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = zantero::originFilePath(dir.path());
    {
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write(QByteArray(500, 'x') + "\n");
    }
    QFile file(path);
    ASSERT_TRUE(zantero::writeOriginFile(file, "/usr/bin/zantero"));
    EXPECT_TRUE(file.isOpen());  // until the entry point closes it
    file.close();
    QFile check(path);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll().toStdString(), "/usr/bin/zantero\n");
}

// A write that fails part of the way (here past the file-size limit, as on a full disk)
// leaves the folder as it was, with the earlier file whole or with none, never one cut
// short or a temporary one, and says so in the program's log.
TEST(OriginFile, FailedWriteLeavesTheFolderAsItWasAndWarns) {
    for (const QByteArray& earlier : {QByteArray(), QByteArray("/opt/earlier/bin/zantero\n")}) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = zantero::originFilePath(dir.path());
        if (!earlier.isEmpty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(earlier), earlier.size());
        }
        QFile file(path);
        const bool written = withLogCaptured([&] {
            lumeko::testing::FileSizeLimit limit(8);
            EXPECT_TRUE(limit.set());
            return zantero::writeOriginFile(file, "/usr/bin/zantero");
        });

        EXPECT_FALSE(written);
        EXPECT_FALSE(file.isOpen());
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        if (earlier.isEmpty()) {
            EXPECT_EQ(left, QStringList()) << "a file cut short or a temporary file left";
        } else {
            EXPECT_EQ(left, QStringList{"origin.txt"});
            QFile check(path);
            ASSERT_TRUE(check.open(QIODevice::ReadOnly));
            EXPECT_EQ(check.readAll(), earlier);
        }
        EXPECT_TRUE(capture::captured("[launcher] [warning] the origin file could not be written, it is left as it "
                                      "was: \"" + path.toStdString() + "\" \"File too large\""))
            << "no warning with the file and the reason";
    }
}

// No new file can be made beside the old one (no folder here; a file system out of inodes is
// the same to the program): nothing is written, and the warning says so.
TEST(OriginFile, UnopenableIsSkippedAndWarns) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + "/missing/folder/origin.txt";
    QFile file(path);
    const bool written = withLogCaptured([&] { return zantero::writeOriginFile(file, "/usr/bin/zantero"); });

    EXPECT_FALSE(written);
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/missing"));
    EXPECT_TRUE(capture::captured("[launcher] [warning] the origin file could not be written, it is left as it "
                                  "was: \"" + path.toStdString() + "\""))
        << "no warning with the file";
}

}  // namespace
