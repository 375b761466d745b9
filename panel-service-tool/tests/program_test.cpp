// The program end to end in its "updateApk" mode: simulated mDNS announces the panel, a Python panel
// receives the install, and the exit status tells the outcome.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"

using kdmtest::frame;
using kdmtest::frameWithNul;
using kdmtest::PanelPeer;

namespace {

struct ToolRun {
    int exitStatus = -100;
    QByteArray output;
};

// Runs kdm-tool-app with its own settings, data folder and mDNS script.
ToolRun runTool(const QTemporaryDir& dir, const QStringList& arguments, int panelPort, int timeoutMs)
{
    QDir(dir.path()).mkpath(QStringLiteral("cfg/Qorvan Audio GmbH"));
    QDir(dir.path()).mkpath(QStringLiteral("run"));
    QFile(dir.filePath(QStringLiteral("run"))).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                              QFileDevice::ExeOwner);
    QFile ini(dir.filePath(QStringLiteral("cfg/Qorvan Audio GmbH/KDMTool.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[General]\nCommandTimeoutMs=%1\nFtpAddress=127.0.0.1\nFtpPort=%2\n")
                  .arg(timeoutMs)
                  .arg(kdmtest::freePort())
                  .toUtf8());
    ini.close();

    auto service = [&](const char* type, int port, int atMs) {
        return QJsonObject{{"instance", "Panel A"}, {"type", type},       {"domain", "local"},
                           {"host", "panel-a.local"}, {"ip", "127.0.0.1"}, {"port", port},
                           {"interface", 1},          {"txt", QJsonObject{{"deviceName", "Lobby"}}},
                           {"at_ms", atMs}};
    };
    // The panel service comes first; the install starts with the command service.
    const QJsonArray services = {service("_rpanel._tcp", 8080, 0), service("_bl._tcp", panelPort, 400)};
    QFile sim(dir.filePath(QStringLiteral("mdns.json")));
    sim.open(QIODevice::WriteOnly);
    sim.write(QJsonDocument(QJsonObject{{"services", services}}).toJson());
    sim.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("cfg")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("LUMEKO_MDNS_SIM"), sim.fileName());
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kdm-tool-test/bus"));

    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(KDM_TOOL_APP), arguments);
    ToolRun run;
    if (!tool.waitForStarted(10000))
        return run;
    if (!tool.waitForFinished(120000)) {
        tool.kill();
        tool.waitForFinished(10000);
        run.output = tool.readAll();
        return run;
    }
    run.output = tool.readAll();
    if (tool.exitStatus() == QProcess::NormalExit)
        run.exitStatus = tool.exitCode();
    return run;
}

QString writePackage(const QTemporaryDir& dir, const QByteArray& bytes)
{
    QFile file(dir.filePath(QStringLiteral("kiosk viewer.apk")));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
}

}  // namespace

TEST(KdmProgram, SilentUpdateInstallsAndExitsWithZero)
{
    QTemporaryDir dir;
    PanelPeer panel;
    QByteArray package(150000, '\0');
    for (int i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i % 251);
    const ToolRun run = runTool(dir,
                            {QStringLiteral("updateApk"), QStringLiteral("Panel A._rpanel._tcp.local."),
                             writePackage(dir, package)},
                            panel.port(), 30000);
    EXPECT_EQ(run.exitStatus, 0) << run.output.toStdString();
    EXPECT_EQ(panel.waitForRequests(2), (std::vector<std::vector<QByteArray>>{
                                            {frame("install"), package}, {frame("sucmd"), frameWithNul("su 0 reboot")}}));
}

TEST(KdmProgram, SilentUpdateFailuresExitNonZero)
{
    const struct {
        const char* name;
        bool packageExists;
        PanelPeer::Mode mode;
        int exitStatus;
        std::size_t requests;
    } cases[] = {
        {"missing package", false, PanelPeer::Mode::Reply, 3, 0},
        {"silent panel", true, PanelPeer::Mode::Silent, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        PanelPeer panel(c.mode);
        const QString package = c.packageExists ? writePackage(dir, "APK") : dir.filePath(QStringLiteral("none.apk"));
        const ToolRun run = runTool(dir, {QStringLiteral("updateApk"), QStringLiteral("Panel A._rpanel._tcp.local."), package},
                                panel.port(), 1000);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output.toStdString();
        EXPECT_EQ(panel.waitForRequests(c.requests, std::chrono::seconds(5)).size(), c.requests);
    }
}
