// The backend object's Qt interface: files, dialogs, help, database saving and the
// startup project. The command protocol is in Commands.cpp.
#include "LumekoServices.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include "FileAccess.h"
#include "Private.h"
#include "ServiceUtils.h"
#include "lumeko/common/speakerdb/Utils.h"

namespace lumeko::services {

namespace {

enum class DialogKind { Save, Open };

QString runFileDialog(DialogKind kind, const QString& filter) {
    QSettings settings("Qorvan Audio GmbH", "Hollin");
    const QString startFolder =
        settings.value("lastDirectory", QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).toString();
    const QString fileName =
        kind == DialogKind::Save
            ? QFileDialog::getSaveFileName(nullptr, QObject::tr("Save Project As"), startFolder, filter)
            : QFileDialog::getOpenFileName(nullptr, QObject::tr("Open File"), startFolder, filter);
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

QString LumekoServices::openSaveAsDialog(QString filter) { return runFileDialog(DialogKind::Save, filter); }

QString LumekoServices::openFileDialog(QString filter) { return runFileDialog(DialogKind::Open, filter); }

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
