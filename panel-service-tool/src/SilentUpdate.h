// The command-line mode "updateApk": install one package on one panel, then end with a status.
#pragma once

#include <chrono>
#include <optional>

#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include "Service.h"

class ServiceModel;

struct SilentRequest {
    QString servicename;  // full name of the panel's command service
    QString packagePath;
};

// "updateApk" <panel service name> <package>; the panel service name becomes its command service name.
std::optional<SilentRequest> parseSilentCommandLine(const QStringList& arguments);

class SilentUpdate : public QObject {
    Q_OBJECT
public:
    enum ExitCode {
        Installed = 0,
        InstallFailed = 1,
        PanelNotFound = 2,
        PackageUnusable = 3,
        InstallNotStarted = 4,
        InstallTimedOut = 5,
        // The window was closed, "Quit" pressed or SIGINT/SIGTERM received before the outcome was known.
        Interrupted = 6,
        // The panel answered "install" (the package is installed) but the reboot could not be sent.
        InstalledNotRebooted = 7,
    };
    static constexpr std::chrono::milliseconds kAppearLimit{60000};

    SilentUpdate(ServiceModel& model, SilentRequest request, std::chrono::milliseconds appearLimit = kAppearLimit,
                 QObject* parent = nullptr);

    // Arms the target in the model and the timers; the outcome arrives through finished().
    void start();
    // The program's exit status once its event loop has returned with loopExitCode: the outcome when
    // there was one, otherwise the update did not finish and the status is never 0.
    int exitStatus(int loopExitCode);

signals:
    void finished(int exitCode);

private:
    void onTargetAppeared(const Service& row);
    void poll();
    void finish(ExitCode code, const QString& why);

    ServiceModel& model_;
    SilentRequest request_;
    std::chrono::milliseconds appearLimit_;
    QTimer appearTimer_;
    QTimer pollTimer_;
    QDeadlineTimer installDeadline_;
    Service install_;  // the row's copy that carries the install task
    bool done_ = false;
    ExitCode outcome_ = Interrupted;
};
