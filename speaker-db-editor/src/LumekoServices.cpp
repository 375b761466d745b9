// The backend object's Qt interface: files, dialogs, help, database saving and the
// startup project. The command protocol is in Commands.cpp.
#include "LumekoServices.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QWebSocket>

#include "FileAccess.h"
#include "Private.h"
#include "ServiceUtils.h"
#include "lumeko/common/speakerdb/Utils.h"

namespace lumeko::services {

namespace {

enum class DialogKind { Save, Open };

// The file dialog that is open, if any. Each dialog costs megabytes, a thread and a
// descriptor and waits in an event loop of its own, in which further calls run: without
// a bound one client could open any number of them.
QPointer<QFileDialog>& openDialog() {
    static QPointer<QFileDialog> dialog;
    return dialog;
}

// The connection of the client the backend serves in headless mode (the backend lives
// below its socket's transport and channel); none in window mode.
QWebSocket* clientSocket(const QObject* backend) {
    for (QObject* owner = backend->parent(); owner; owner = owner->parent())
        if (auto* socket = qobject_cast<QWebSocket*>(owner)) return socket;
    return nullptr;
}

QString runFileDialog(const QObject* backend, DialogKind kind, const QString& filter) {
    // The call's failure result, as for a cancelled dialog; no setting changes.
    if (openDialog()) {
        qWarning() << "File dialog refused, another file dialog is open";
        return {};
    }
    const QPointer<QWebSocket> client = clientSocket(backend);
    if (client && client->state() != QAbstractSocket::ConnectedState) {
        qWarning() << "File dialog refused, its client has left";
        return {};
    }
    QSettings settings("Qorvan Audio GmbH", "Hollin");
    const QString startFolder =
        settings.value("lastDirectory", QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).toString();
    // What QFileDialog's static functions build, kept at hand so that it can be closed.
    QFileDialog dialog(nullptr,
                       kind == DialogKind::Save ? QObject::tr("Save Project As") : QObject::tr("Open File"),
                       startFolder, filter);
    dialog.setSupportedSchemes({QStringLiteral("file")});
    if (kind == DialogKind::Save)
        dialog.setAcceptMode(QFileDialog::AcceptSave);
    else
        dialog.setFileMode(QFileDialog::ExistingFile);
    openDialog() = &dialog;
    // A client that leaves takes its dialog along; the answer would go to nobody.
    bool clientLeft = false;
    if (client) {
        const auto leave = [&dialog, &clientLeft] {
            if (clientLeft) return;
            clientLeft = true;
            dialog.reject();
        };
        QObject::connect(client, &QWebSocket::disconnected, &dialog, leave);
        QObject::connect(client, &QWebSocket::stateChanged, &dialog, [leave](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState) leave();
        });
        QObject::connect(client, &QObject::destroyed, &dialog, leave);
    }
    // Only an answer of the user (or of the client leaving) finishes the dialog; the program's
    // stop (SIGTERM) ends every event loop, this one too, without an answer.
    bool answered = false;
    QObject::connect(&dialog, &QDialog::finished, &dialog, [&answered] { answered = true; });
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (clientLeft) {
        qWarning() << "Closed a file dialog, its client has left";
        return {};
    }
    // Nobody cancelled: the remembered folder stays.
    if (!answered) return {};
    const QUrl url = accepted ? dialog.selectedUrls().value(0) : QUrl();
    const QString fileName = url.isLocalFile() || url.isEmpty() ? url.toLocalFile() : url.toString();
    // Also on cancel: the empty name stores an empty folder.
    settings.setValue("lastDirectory", fileName.isEmpty() ? QString() : QFileInfo(fileName).absolutePath());
    return fileName;
}

}  // namespace

LumekoServices::LumekoServices(QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()), m_maxFileBytes(maxFileBytesFromEnvironment()) {}

LumekoServices::~LumekoServices() = default;

QString LumekoServices::startupProject() const { return d->startupProject; }

void LumekoServices::setStartupProject(const QString& startupProject) {
    if (d->startupProject == startupProject) return;
    d->startupProject = startupProject;
    emit startupProjectChanged();
}

QString LumekoServices::openSaveAsDialog(QString filter) { return runFileDialog(this, DialogKind::Save, filter); }

QString LumekoServices::openFileDialog(QString filter) { return runFileDialog(this, DialogKind::Open, filter); }

void LumekoServices::closeWindow() { emit acknowledgeCloseWindow(); }

void LumekoServices::openHelp() {
    const QString folder = findDirectory(QCoreApplication::applicationDirPath(), "/hollin");
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString("%1/%2").arg(folder, "help.pdf")));
}

bool LumekoServices::saveFile(QString fileName, QJsonArray buffer) {
    return saveBytesToFile(fileName, bytesFromJsonArray(buffer));
}

bool LumekoServices::encryptAndSave(QString fileName, QString speakerDatabase, bool openAfterSave) {
    namespace sdb = lumeko::common::speakerdb;
    if (const QString fault = fileNameFault(fileName); !fault.isEmpty()) {
        warnAboutPath("Could not save the speaker database to", fileName, fault);
        return false;
    }
    const QByteArray text = speakerDatabase.toUtf8();
    const QByteArray path = fileName.toUtf8();
    bool result = false;
    try {
        const auto encrypted = sdb::Utils::encryptDatabase(
            std::string(text.constData(), static_cast<std::size_t>(text.size())), static_cast<sdb::EncryptionKey>(0));
        result = sdb::Utils::saveSdb(std::string(path.constData(), static_cast<std::size_t>(path.size())),
                                     "database.enc", encrypted);
    } catch (const std::exception& e) {
        // The web channel calls this from Qt's event dispatch: an exception must not end the program.
        warnAboutPath("Could not encrypt the speaker database for", fileName, QString::fromUtf8(e.what()));
        return false;
    }
    // A path is not a URL: "#" or "?" in a name must not cut it short.
    if (result && openAfterSave) result = QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
    return result;
}

QJsonArray LumekoServices::loadFile(QString fileName) { return loadBytesFromFile(fileName, m_maxFileBytes); }

bool LumekoServices::existsFile(QString fileName) {
    if (const QString fault = fileNameFault(fileName); !fault.isEmpty()) {
        warnAboutPath("Could not look for file:", fileName, fault);
        return false;
    }
    return QFile::exists(fileName);
}

}  // namespace lumeko::services
