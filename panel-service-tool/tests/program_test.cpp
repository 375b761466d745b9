// The program end to end in its "updateApk" mode: simulated mDNS announces the panel, a Python panel
// receives the install, and the exit status tells the outcome, also when the program is stopped early;
// and stopped while it starts.
#include <csignal>
#include <thread>

#include <QFile>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ToolProcess.h"

using namespace std::chrono_literals;
using kdmtest::frame;
using kdmtest::frameWithNul;
using kdmtest::panelAService;
using kdmtest::PanelPeer;
using kdmtest::ToolOptions;
using kdmtest::ToolProcess;

namespace {

QString writePackage(const QString& folder, const QByteArray& bytes)
{
    QFile file(folder + QStringLiteral("/kiosk viewer.apk"));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
}

// The panel service comes first; the install starts with the command service.
ToolOptions silentUpdate(const QString& package, int panelPort, int commandAtMs = 400)
{
    ToolOptions options;
    options.arguments = {QStringLiteral("updateApk"), QStringLiteral("Panel A._rpanel._tcp.local."), package};
    options.services = {panelAService("_rpanel._tcp", 8080, 0), panelAService("_bl._tcp", panelPort, commandAtMs)};
    return options;
}

}  // namespace

TEST(KdmProgram, SilentUpdateInstallsAndExitsWithZero)
{
    QTemporaryDir dir;
    PanelPeer panel;
    QByteArray package(150000, '\0');
    for (int i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i % 251);
    ToolProcess tool(silentUpdate(writePackage(dir.path(), package), panel.port()));
    EXPECT_EQ(tool.finish(120s), 0) << tool.output().toStdString();
    EXPECT_EQ(panel.waitForRequests(2), (std::vector<std::vector<QByteArray>>{
                                            {frame("install"), package}, {frame("sucmd"), frameWithNul("su 0 reboot")}}));
}

TEST(KdmProgram, SilentUpdateFailuresExitNonZero)
{
    const struct {
        const char* name;
        bool packageExists;
        PanelPeer::Mode mode;
        const char* goneAfter;
        int exitStatus;
        std::size_t requests;
        const char* says;
        int installTimeoutMs;
    } cases[] = {
        {"missing package", false, PanelPeer::Mode::Reply, nullptr, 3, 0, "exit status 3", 1000},
        {"silent panel", true, PanelPeer::Mode::Silent, nullptr, 1, 1, "install failed", 1000},
        {"panel gone after the install", true, PanelPeer::Mode::Reply, "install", 7, 1,
         "but the reboot could not be sent", 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        PanelPeer panel(c.mode, 120.0, {}, c.goneAfter);
        const QString package =
            c.packageExists ? writePackage(dir.path(), "APK") : dir.filePath(QStringLiteral("none.apk"));
        ToolOptions options = silentUpdate(package, panel.port());
        options.settings = QStringLiteral("CommandTimeoutMs=1000\nInstallTimeoutMs=%1").arg(c.installTimeoutMs);
        ToolProcess tool(options);
        EXPECT_EQ(tool.finish(120s), c.exitStatus) << tool.output().toStdString();
        EXPECT_TRUE(tool.output().contains(c.says)) << tool.output().toStdString();
        EXPECT_EQ(panel.waitForRequests(c.requests, 5s).size(), c.requests);
    }
}

TEST(KdmProgram, SignalWhileTheLibrariesStartEndsThroughTheShutDown)
{
    // From the start of the program's own code on, even before main, SIGINT and SIGTERM end it
    // through its normal shut-down.
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        ToolOptions options;
        // The sanitizers' run-time library need not come first here.
        const QString sanitizer = "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0";
        options.environment = {QStringLiteral("LD_PRELOAD=" TERMINATION_LINGER),
                               QStringLiteral("TERMINATION_LINGER_AT=start"), sanitizer};
        ToolProcess tool(options);
        ASSERT_TRUE(tool.waitForOutput("lingering at start", 60s)) << tool.output().toStdString();
        ASSERT_TRUE(tool.signal(signalNumber));
        EXPECT_EQ(tool.finish(60s), 0) << tool.output().toStdString();
    }
}

TEST(KdmProgram, SignalBeforeTheOutcomeEndsWithItsOwnStatus)
{
    // SIGINT and SIGTERM end the program through its normal shut-down; a silent update that has not
    // finished is never reported as done, and no reboot follows an install cut short.
    const struct {
        const char* name;
        int signalNumber;
        bool panelAppears;
    } cases[] = {
        {"SIGTERM during the install", SIGTERM, true},
        {"SIGINT while the panel is awaited", SIGINT, false},
    };
    const double hold = 3.0;  // the panel answers "install" this late
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        PanelPeer panel(PanelPeer::Mode::Reply, 120.0, {{"install", hold}});
        ToolProcess tool(silentUpdate(writePackage(dir.path(), "APK"), panel.port(), c.panelAppears ? 400 : 600000));
        if (c.panelAppears)
            ASSERT_EQ(panel.waitForRequests(1, 60s).size(), 1u) << tool.output().toStdString();
        else
            ASSERT_TRUE(tool.waitForOutput("added Panel A._rpanel._tcp.local.", 60s)) << tool.output().toStdString();
        ASSERT_TRUE(tool.signal(c.signalNumber));
        EXPECT_EQ(tool.finish(60s), 6) << tool.output().toStdString();
        EXPECT_TRUE(tool.output().contains("updateApk: ended before the update finished, exit status 6"));
        if (c.panelAppears) {
            // Past the moment the panel answered: a reboot would have arrived by now.
            const double answered = panel.arrivals().at(0) + hold;
            while (kdmtest::steadySeconds() < answered + 1.0)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(panel.requests().size(), c.panelAppears ? 1u : 0u);
    }
}

TEST(KdmProgram, SignalInThePauseAfterTheInstallSendsNoReboot)
{
    // The panel answered "install" at once; the tool waits 5 s before the reboot. A stop within that
    // pause ends the tool without the reboot.
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        QTemporaryDir dir;
        PanelPeer panel;
        ToolProcess tool(silentUpdate(writePackage(dir.path(), "APK"), panel.port()));
        ASSERT_EQ(panel.waitForRequests(1, 60s).size(), 1u) << tool.output().toStdString();
        const double answered = panel.arrivals().at(0);
        while (kdmtest::steadySeconds() < answered + 1.5)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(tool.signal(signalNumber));
        EXPECT_EQ(tool.finish(60s), 6) << tool.output().toStdString();
        EXPECT_TRUE(tool.output().contains("updateApk: ended before the update finished, exit status 6"))
            << tool.output().toStdString();
        // Past the end of the pause: a reboot would have arrived by now.
        while (kdmtest::steadySeconds() < answered + 7.0)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(panel.requests().size(), 1u);
    }
}
