// Test support: kdm-tool-app started as a user starts it, with its own settings, data folder and mDNS script.
#pragma once

#include <signal.h>

#include <chrono>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kdmtest {

struct ToolOptions {
    QStringList arguments;
    QJsonArray services;   // what the simulated mDNS announces
    QString settings;      // further lines of the INI file's [General] group
    bool onDisplay = false;  // a real window on $DISPLAY; offscreen otherwise
    QStringList environment;  // further NAME=value entries
};

class ToolProcess {
public:
    explicit ToolProcess(const ToolOptions& options);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    qint64 pid() const { return process_.processId(); }
    // Sends a signal to the program; false once it has ended (its id is then 0, and kill(0, ...)
    // would signal this test's whole process group).
    bool signal(int number) { return pid() > 0 && ::kill(static_cast<pid_t>(pid()), number) == 0; }
    // The image server's port (a free one, chosen at start).
    int ftpPort() const { return ftpPort_; }
    bool running() { return !process_.waitForFinished(0) && process_.state() == QProcess::Running; }
    QString folder() const { return dir_.path(); }
    // Waits until the program's output (stdout and stderr) holds the text.
    bool waitForOutput(const QByteArray& text, std::chrono::milliseconds limit);
    // The exit status of a program that ended by itself within the limit; -100 otherwise (it is then killed).
    int finish(std::chrono::milliseconds limit);
    QByteArray output();

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray output_;
    int ftpPort_ = 0;
};

// One entry of the simulated mDNS script for the panel "Panel A".
QJsonObject panelAService(const char* type, int port, int atMs);

}  // namespace kdmtest
