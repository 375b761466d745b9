// The main launcher's logger values, log file name and origin file.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LogSetup.h"

namespace {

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
    file.close();
    QFile check(path);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll().toStdString(), "/usr/bin/zantero\n");
}

TEST(OriginFile, UnopenableIsSkipped) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.path() + "/missing/folder/origin.txt");
    EXPECT_FALSE(zantero::writeOriginFile(file, "/usr/bin/zantero"));
}

}  // namespace
