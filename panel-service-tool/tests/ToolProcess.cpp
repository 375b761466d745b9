// Test support: kdm-tool-app started as a user starts it, with its own settings, data folder and mDNS script.
#include "ToolProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "TestSupport.h"

namespace kdmtest {

// Lays out a private XDG tree inside dir_, which the QTemporaryDir removes along with the object:
// the settings file under cfg, an empty run folder and the mDNS script. It then starts the program
// with an environment that points only there, so the program never reads or writes the user's own
// settings.
ToolProcess::ToolProcess(const ToolOptions& options)
{
    QDir(dir_.path()).mkpath(QStringLiteral("cfg/Qorvan Audio GmbH"));
    QDir(dir_.path()).mkpath(QStringLiteral("run"));
    // Makes the runtime folder owner-only, because Qt's QStandardPaths complains about an
    // XDG_RUNTIME_DIR whose permissions are wider.
    QFile(dir_.filePath(QStringLiteral("run")))
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile ini(dir_.filePath(QStringLiteral("cfg/Qorvan Audio GmbH/KDMTool.ini")));
    ini.open(QIODevice::WriteOnly);
    // The port is chosen here, before the program starts, so the test knows where the image server
    // will listen without having to parse its output.
    ftpPort_ = freePort();
    // options.settings follows the fixed keys inside the [General] group, so for example
    // "FtpUser=x" becomes a fourth line of that group.
    ini.write(QStringLiteral("[General]\nFtpAddress=127.0.0.1\nFtpPort=%1\n%2\n")
                  .arg(ftpPort_)
                  .arg(options.settings)
                  .toUtf8());
    ini.close();
    QFile sim(dir_.filePath(QStringLiteral("mdns.json")));
    sim.open(QIODevice::WriteOnly);
    // The services array is wrapped under a "services" key, the layout of the script that
    // LUMEKO_MDNS_SIM names.
    sim.write(QJsonDocument(QJsonObject{{"services", options.services}}).toJson());
    sim.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), options.onDisplay ? QStringLiteral("xcb") : QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("cfg")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("LUMEKO_MDNS_SIM"), sim.fileName());
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kdm-tool-test/bus"));
    // Each entry is split at its first '=', so "A=b=c" sets A to "b=c". insert replaces existing
    // names, so these entries override both the defaults above and the inherited environment.
    for (const QString& entry : options.environment)
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process_.setProcessEnvironment(env);
    // Merging the channels lets output() and waitForOutput see stdout and stderr as one text.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(KDM_TOOL_APP), options.arguments);
    process_.waitForStarted(10000);
}

// The program is killed before the members are destroyed, so it can no longer be writing into dir_
// when the folder is removed.
ToolProcess::~ToolProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

QByteArray ToolProcess::output()
{
    // readAll drains QProcess's buffer, so the text is kept in output_. Each call returns
    // everything seen so far, not just the new part.
    output_ += process_.readAll();
    return output_;
}

bool ToolProcess::waitForOutput(const QByteArray& text, std::chrono::milliseconds limit)
{
    // Polls in 100 ms steps. Once the deadline has passed or the program has ended, one last check
    // still catches text that arrived together with the exit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!output().contains(text)) {
        if (std::chrono::steady_clock::now() >= end || process_.state() == QProcess::NotRunning)
            return output().contains(text);
        process_.waitForReadyRead(100);
    }
    return true;
}

int ToolProcess::finish(std::chrono::milliseconds limit)
{
    // The limit is passed on as milliseconds in an int. A program that has already ended skips the
    // wait.
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(static_cast<int>(limit.count()))) {
        process_.kill();
        process_.waitForFinished(10000);
        // Collects what the killed program wrote before it died, for the test's failure message.
        output();
        return -100;
    }
    output();
    // A crash also gives -100, the same as a time-out, so a caller cannot tell the two apart.
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -100;
}

QJsonObject panelAService(const char* type, int port, int atMs)
{
    // Fixed record values: the address is loopback and interface 1. Only the type, port and start
    // time at_ms vary between calls.
    return {{"instance", "Panel A"}, {"type", type},   {"domain", "local"},
            {"host", "panel-a.local"}, {"ip", "127.0.0.1"}, {"port", port},
            {"interface", 1},          {"txt", QJsonObject{{"deviceName", "Lobby"}}},
            {"at_ms", atMs}};
}

}  // namespace kdmtest
