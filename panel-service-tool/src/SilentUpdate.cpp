// The command-line mode "updateApk": install one package on one panel, then end with a status.
#include "SilentUpdate.h"

#include <QDebug>
#include <QFileInfo>

#include "Package.h"
#include "ServiceModel.h"

std::optional<SilentRequest> parseSilentCommandLine(const QStringList& arguments)
{
    if (arguments.size() < 4 || arguments.at(1) != QStringLiteral("updateApk"))
        return std::nullopt;
    QString name = arguments.at(2);
    const qsizetype at = name.indexOf(QStringLiteral("._rpanel"));
    if (at >= 0)
        name.replace(at, 8, QStringLiteral("._bl"));
    return SilentRequest{name, arguments.at(3)};
}

SilentUpdate::SilentUpdate(ServiceModel& model, SilentRequest request, std::chrono::milliseconds appearLimit,
                           QObject* parent)
    : QObject(parent), model_(model), request_(std::move(request)), appearLimit_(appearLimit)
{
    appearTimer_.setSingleShot(true);
    appearTimer_.setTimerType(Qt::CoarseTimer);
    connect(&appearTimer_, &QTimer::timeout, this, [this] {
        finish(PanelNotFound, QStringLiteral("panel did not appear within %1 ms").arg(appearLimit_.count()));
    });
    pollTimer_.setInterval(1000);
    connect(&pollTimer_, &QTimer::timeout, this, &SilentUpdate::poll);
    connect(&model_, &ServiceModel::silentTargetAppeared, this, &SilentUpdate::onTargetAppeared);
}

void SilentUpdate::start()
{
    if (const std::string unusable = checkPackage(request_.packagePath.toStdString()); !unusable.empty()) {
        finish(PackageUnusable, QString::fromStdString(unusable));
        return;
    }
    model_.setSilentTarget(request_.servicename);
    appearTimer_.start(appearLimit_);
}

void SilentUpdate::onTargetAppeared(const Service& row)
{
    if (done_)
        return;
    appearTimer_.stop();
    const QFileInfo package(request_.packagePath);
    if (const std::string unusable = checkPackage(request_.packagePath.toStdString()); !unusable.empty()) {
        finish(PackageUnusable, QString::fromStdString(unusable));
        return;
    }
    // Folder as written on the command line (a relative path stays relative); not stored in the settings.
    model_.setFirmwareLocation(package.path(), package.fileName());
    install_ = row;
    if (!model_.updateApplicationOnTestmachineSilently(install_)) {
        finish(InstallNotStarted, QStringLiteral("install did not start on ") + row.servicename);
        return;
    }
    // The install reply has its own time-out, every other send and receive the command time-out; the rest is
    // pauses and reading.
    installDeadline_.setRemainingTime(model_.installTimeout() + 2 * model_.commandTimeout() +
                                      std::chrono::seconds(60));
    pollTimer_.start();
}

void SilentUpdate::poll()
{
    if (!install_.idle()) {
        if (installDeadline_.hasExpired())
            finish(InstallTimedOut, QStringLiteral("install did not end in time"));
        return;
    }
    bool installed = false;
    QString why = QStringLiteral("install failed");
    try {
        installed = install_.task.get();
    } catch (const Helper::RebootNotSent&) {
        finish(InstalledNotRebooted,
               QStringLiteral("installed on %1, but the reboot could not be sent; reboot the panel to use it")
                   .arg(request_.servicename));
        return;
    } catch (const std::exception& e) {
        why += QStringLiteral(": ") + QString::fromUtf8(e.what());
    }
    if (installed) {
        finish(Installed, QStringLiteral("installed on ") + request_.servicename);
        return;
    }
    // The panel's last progress text says where it stopped.
    for (const Service& row : model_.rows()) {
        if (row.servicename == install_.servicename && !row.busy.isEmpty())
            why += QStringLiteral(" (") + row.busy + QLatin1Char(')');
    }
    finish(InstallFailed, why);
}

void SilentUpdate::finish(ExitCode code, const QString& why)
{
    if (done_)
        return;
    done_ = true;
    outcome_ = code;
    appearTimer_.stop();
    pollTimer_.stop();
    model_.setSilentTarget({});
    const QString line = QStringLiteral("updateApk: %1, exit status %2").arg(why).arg(int(code));
    if (code == Installed)
        qInfo().noquote() << line;
    else
        qWarning().noquote() << line;
    emit finished(code);
}

int SilentUpdate::exitStatus(int loopExitCode)
{
    // An install that ended before the loop did, between two polls, has its outcome.
    if (!done_ && install_.task.valid() && install_.idle())
        poll();
    if (done_)
        return outcome_;
    // Whatever ended the loop, no install was confirmed: a script must not read success.
    done_ = true;
    appearTimer_.stop();
    pollTimer_.stop();
    model_.setSilentTarget({});
    const int status = loopExitCode != 0 ? loopExitCode : Interrupted;
    qWarning().noquote() << QStringLiteral("updateApk: ended before the update finished, exit status %1").arg(status);
    return status;
}
