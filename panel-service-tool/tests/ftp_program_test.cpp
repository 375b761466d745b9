// The program's image server met by hostile FTP clients: the real kdm-tool-app runs offscreen with
// its own settings, and Python's ftplib cuts downloads short; the program lives and serves on.
#include <chrono>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ToolProcess.h"

namespace {

constexpr int kSeconds = 1000;

// Waits (at most the limit) until a connection to the port is accepted.
bool listening(int port, int limitMs)
{
    for (int waited = 0; waited < limitMs; waited += 100) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        if (socket.waitForConnected(1000))
            return true;
        QThread::msleep(100);
    }
    return false;
}

}  // namespace

TEST(KdmProgramFtp, DownloadsCutShortLeaveTheProgramServing)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("image"));
    QDir().mkpath(folder);
    QFile hello(folder + QStringLiteral("/hello.txt"));
    hello.open(QIODevice::WriteOnly);
    hello.write("Hello, panel!\n");
    hello.close();
    // Far more than the socket buffers hold, so the program is still sending when a client quits.
    QFile huge(folder + QStringLiteral("/huge.bin"));
    huge.open(QIODevice::WriteOnly);
    huge.resize(qint64(256) << 20);
    huge.close();

    kdmtest::ToolOptions options;
    options.settings =
        QStringLiteral("FtpUser=kovbelin\nFtpPassword=kovbelin\nImageFolder=%1\nserver_instances=2").arg(folder);
    kdmtest::ToolProcess tool(options);
    const int port = tool.ftpPort();
    ASSERT_TRUE(listening(port, 60 * kSeconds)) << tool.output().toStdString();

    // Resets of the data connection and a client giving up in its callback, each followed by a RETR
    // on the same control connection and one on a new connection (the peer checks those).
    QProcess peer;
    peer.setProcessChannelMode(QProcess::MergedChannels);
    peer.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(FTP_PEER_SCRIPT), QStringLiteral("cut-transfers"),
                                                    QString::number(port), folder, QStringLiteral("huge.bin"),
                                                    QStringLiteral("5")});
    ASSERT_TRUE(peer.waitForFinished(120 * kSeconds));
    const QByteArray said = peer.readAll();
    EXPECT_EQ(peer.exitCode(), 0) << said.toStdString();
    EXPECT_EQ(said, "ok\n");

    // The program is still there, and still serves.
    QThread::msleep(200);
    EXPECT_TRUE(tool.running()) << "exit status " << tool.finish(std::chrono::seconds(1)) << "\n"
                                << tool.output().toStdString();
    EXPECT_TRUE(listening(port, 10 * kSeconds));
}
