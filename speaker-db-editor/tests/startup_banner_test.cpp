// The editor program's first log lines: the start banner (one line holding a blank, then
// the product word drawn over five lines) and "Initialize Client...". The program is
// started on a port that is taken, so it ends right after them.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr const char* kPrefix = "[launcher] [info] ";

TEST(StartBanner, OneBlankLineThenFiveDrawingLines) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.remove("HLN_WS_PORT");

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(HOLLIN_PROGRAM, {QString("--wsPort=%1").arg(taken.serverPort())});
    ASSERT_TRUE(program.waitForStarted(10000));
    const bool finished = program.waitForFinished(60000);
    if (!finished) program.kill();
    const QString output = QString::fromUtf8(program.readAll());
    ASSERT_TRUE(finished) << output.toStdString();

    // The banner is one log message: its text starts after the first line's prefix.
    const auto start = output.indexOf(kPrefix);
    ASSERT_GE(start, 0) << output.toStdString();
    const QStringList lines = output.mid(start + static_cast<qsizetype>(qstrlen(kPrefix))).split('\n');
    ASSERT_GE(lines.size(), 8) << output.toStdString();
    EXPECT_EQ(lines[0], " ");
    for (int i = 1; i <= 5; ++i) {
        EXPECT_FALSE(lines[i].trimmed().isEmpty()) << "drawing line " << i << ": " << output.toStdString();
        EXPECT_FALSE(lines[i].startsWith('[')) << "drawing line " << i << ": " << output.toStdString();
    }
    EXPECT_EQ(lines[6], "") << "the last drawing line ends with a line break";
    EXPECT_TRUE(lines[7].endsWith(QString(kPrefix) + "Initialize Client...")) << lines[7].toStdString();
}

}  // namespace
