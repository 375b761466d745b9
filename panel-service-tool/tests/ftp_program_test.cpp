// The program's image server met by hostile FTP clients: the real kdm-tool-app runs offscreen with
// its own settings, and Python's ftplib cuts downloads short; the program lives and serves on.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

constexpr int kSeconds = 1000;

// kdm-tool-app in window mode, serving folder on 127.0.0.1:port with the account kovbelin/kovbelin.
class RunningTool {
public:
    RunningTool(const QTemporaryDir& dir, const QString& folder, int port)
    {
        QDir(dir.path()).mkpath(QStringLiteral("cfg/Qorvan Audio GmbH"));
        QDir(dir.path()).mkpath(QStringLiteral("run"));
        QFile(dir.filePath(QStringLiteral("run")))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile ini(dir.filePath(QStringLiteral("cfg/Qorvan Audio GmbH/KDMTool.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[General]\nFtpAddress=127.0.0.1\nFtpPort=%1\nFtpUser=kovbelin\nFtpPassword=kovbelin\n"
                                 "ImageFolder=%2\nserver_instances=2\n")
                      .arg(port)
                      .arg(folder)
                      .toUtf8());
        ini.close();
        QFile sim(dir.filePath(QStringLiteral("mdns.json")));
        sim.open(QIODevice::WriteOnly);
        sim.write(R"({"services": []})");
        sim.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("cfg")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("LUMEKO_MDNS_SIM"), sim.fileName());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kdm-tool-test/bus"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral(KDM_TOOL_APP), {});
        process_.waitForStarted(10 * kSeconds);
    }
    ~RunningTool()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10 * kSeconds);
        }
    }

    bool running() { return !process_.waitForFinished(0) && process_.state() == QProcess::Running; }
    QByteArray output() { return process_.readAll(); }
    // How it ended, once it has.
    QString ending()
    {
        process_.waitForFinished(1000);
        return process_.exitStatus() == QProcess::CrashExit ? QStringLiteral("ended by a signal")
                                                             : QStringLiteral("exit %1").arg(process_.exitCode());
    }

private:
    QProcess process_;
};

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

    const int port = kdmtest::freePort();
    RunningTool tool(dir, folder, port);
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
    EXPECT_TRUE(tool.running()) << tool.ending().toStdString() << "\n" << tool.output().toStdString();
    EXPECT_TRUE(listening(port, 10 * kSeconds));
}
