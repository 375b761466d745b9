// The panel commands: each ticked, idle row gets its command as a task on a worker thread.
#include <future>

#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "Package.h"
#include "ServiceModel.h"

namespace {

const char* const kCannotOpenPackage = "cannnot open firmareware file";

std::string endpointOf(const Service& row)
{
    return (QStringLiteral("tcp://") + row.commandip + QLatin1Char(':') + row.commandport).toStdString();
}

}  // namespace

Helper::Progress ServiceModel::progressFor(const QString& servicename, bool logReboot)
{
    // The model outlives every task (its destructor waits for them), so the pointer stays good.
    return [model = this, servicename, logReboot](const char* text) {
        // Runs on the worker thread; invokeMethod with AutoConnection queues entryUpdated onto the
        // model's thread, so rows_ is changed only there.
        const QString message = QString::fromUtf8(text);
        // Only reboot tasks also log every progress line.
        if (logReboot)
            qDebug().noquote() << "rebootPanel " + servicename + QLatin1Char(' ') + message;
        QMetaObject::invokeMethod(model, "entryUpdated", Qt::AutoConnection, Q_ARG(QString, servicename),
                                  Q_ARG(QString, message));
    };
}

// The command is copied, and the endpoint and progress callback are computed before the thread
// starts; std::launch::async forces a new thread, and share() lets every copy of the row hold the
// same future.
std::shared_future<bool> ServiceModel::startTask(const Service& row, const Command& command, bool logReboot)
{
    Helper* helper = &helper_;
    return std::async(std::launch::async,
                      [helper, command, endpoint = endpointOf(row), progress = progressFor(row.servicename, logReboot)] {
                          return command(*helper, endpoint, progress);
                      })
        .share();
}

void ServiceModel::startOnTargets(const Command& command, bool clearsVersion)
{
    for (int i = 0; i < rows_.size(); ++i) {
        Service& row = rows_[i];
        // Unticked rows and rows whose previous task has not finished are skipped, so one panel
        // never runs two commands at once.
        if (!row.selected || !row.idle())
            continue;
        // Only rebootPanel passes true: txt is emptied so the version column stays blank until a
        // later panel record fills it again.
        if (clearsVersion) {
            row.txt.clear();
            rowChanged(i);
        }
        row.task = startTask(row, command, clearsVersion);
    }
}

void ServiceModel::updateApplication()
{
    const std::string path = (firmwarepath_ + QLatin1Char('/') + firmwarefile_).toStdString();
    // Checked once before anything starts; an unusable path only marks the ticked, idle rows with
    // the message and starts no task.
    const std::string unusable = checkPackage(path);
    bool anyTarget = false;
    for (int i = 0; i < rows_.size(); ++i) {
        if (!rows_.at(i).selected || !rows_.at(i).idle())
            continue;
        anyTarget = true;
        if (!unusable.empty())
            entryUpdated(rows_.at(i).servicename, QString::fromLatin1(kCannotOpenPackage));
    }
    if (!unusable.empty()) {
        qWarning().noquote() << QString::fromStdString(unusable);
        return;
    }
    // With no ticked, idle row the package is never read.
    if (!anyTarget)
        return;
    // Read once for every panel, on a worker thread; each panel's task waits for it before it connects.
    std::shared_future<PackageRead> package = std::async(std::launch::async, [path] { return readPackage(path); });
    // Every task reports "reading apk" and then blocks on the same read; a failed read makes each
    // task log the reason and return false without connecting.
    startOnTargets([package](Helper& helper, const std::string& endpoint, const Helper::Progress& progress) {
        progress("reading apk");
        const PackageRead& read = package.get();
        if (!read.bytes) {
            qWarning().noquote() << QString::fromStdString(read.error);
            progress(kCannotOpenPackage);
            return false;
        }
        // All tasks hand over the same shared bytes, so the package is held in memory once however
        // many panels are ticked.
        return helper.installPackage(read.bytes, endpoint, progress);
    });
}

bool ServiceModel::updateApplicationOnTestmachineSilently(Service& record)
{
    // The record is a copy held by the caller, so both it and the matching row, when one exists,
    // must be idle.
    const int i = findRow(record.servicename);
    if (!record.idle() || (i >= 0 && !rows_.at(i).idle())) {
        qWarning().noquote() << "panel" << record.servicename << "is busy";
        return false;
    }
    const std::string path = (firmwarepath_ + QLatin1Char('/') + firmwarefile_).toStdString();
    if (const std::string unusable = checkPackage(path); !unusable.empty()) {
        qWarning().noquote() << QString::fromStdString(unusable);
        return false;
    }
    // Unlike updateApplication, the helper gets the path and not bytes read here; only
    // checkPackage has looked at the file.
    record.task = startTask(record, [path](Helper& helper, const std::string& endpoint, const Helper::Progress& p) {
        return helper.updateApplication(path, endpoint, p);
    });
    // The row carries the task too, so it shows busy and the model waits for it at the end.
    if (i >= 0)
        rows_[i].task = record.task;
    return true;
}

std::string ServiceModel::imageUpdateJson() const
{
    // ordered_json keeps insertion order, so the text lists ip, id, pwd, pollingFrequency,
    // autoDownload, the last two as strings.
    nlohmann::ordered_json json;
    json["ip"] = localipaddress_.toStdString();
    json["id"] = settings_.ftpUser.toStdString();
    json["pwd"] = settings_.ftpPassword.toStdString();
    json["pollingFrequency"] = "0";
    json["autoDownload"] = "true";
    return json.dump();
}

void ServiceModel::updateImage()
{
    // The text is built once when the command is given, so every panel of this run gets the same
    // address and account.
    startOnTargets([json = imageUpdateJson()](Helper& helper, const std::string& endpoint,
                                              const Helper::Progress& progress) {
        return helper.updateImage(json, endpoint, progress);
    });
}

void ServiceModel::rebootPanel()
{
    // true both blanks the version and logs every progress line of the reboot.
    startOnTargets(
        [](Helper& helper, const std::string& endpoint, const Helper::Progress& progress) {
            return helper.rebootPanel(endpoint, progress);
        },
        true);
}

void ServiceModel::restartApp()
{
    startOnTargets([](Helper& helper, const std::string& endpoint, const Helper::Progress& progress) {
        return helper.restartApp(endpoint, progress);
    });
}

void ServiceModel::openSettings()
{
    startOnTargets([](Helper& helper, const std::string& endpoint, const Helper::Progress& progress) {
        return helper.openSettings(endpoint, progress);
    });
}

void ServiceModel::closeDialogs()
{
    startOnTargets([](Helper& helper, const std::string& endpoint, const Helper::Progress& progress) {
        return helper.closeDialogs(endpoint, progress);
    });
}

void ServiceModel::userCommand()
{
    // The command text is taken when the command is given; later edits do not reach tasks already
    // started.
    startOnTargets([command = userdefinedcommand_.toStdString()](Helper& helper, const std::string& endpoint,
                                                                 const Helper::Progress& progress) {
        return helper.userCommand(endpoint, command, progress);
    });
}
