// The tool's settings (INI file in the user scope) and its folders on this machine.
#pragma once

#include <chrono>
#include <memory>

#include <QSettings>
#include <QString>

inline const QString kOrganisation = QStringLiteral("Qorvan Audio GmbH");
inline const QString kApplication = QStringLiteral("KDMTool");
// The firmware upload tool whose machine-wide firmware folder becomes our default.
inline const QString kUploaderApplication = QStringLiteral("FirmwareUploader");
// The page "Check for Updates" opens until the maker names its real one.
inline const QString kDefaultFirmwareUpdateUrl = QStringLiteral("https://www.example.com/kdm1/firmware");

struct ToolSettings {
    QString firmwarePath;
    QString firmwareFile;
    QString userDefinedCommand;
    bool includeWifi = false;
    bool useIp = true;
    int serverInstances = 10;
    std::chrono::milliseconds commandTimeout{120000};
    // The reply to "install" comes after the upload and the panel's installation: its own, longer wait.
    std::chrono::milliseconds installTimeout{600000};
    QString ftpUser = QStringLiteral("kovbelin");
    QString ftpPassword = QStringLiteral("kovbelin");
    int ftpPort = 21;
    QString ftpAddress = QStringLiteral("0.0.0.0");  // all interfaces; tests use the loopback address
    QString imageFolder;
    QString firmwareUpdateUrl = kDefaultFirmwareUpdateUrl;

    static ToolSettings read();
};

// A fresh settings object: INI format, user scope.
std::unique_ptr<QSettings> openSettings();
// Where the tool keeps its folders: <user data location>/Qorvan Audio GmbH/KDMTool.
QString dataFolder();
// "FirmwarePath" of the machine-wide INI file of the firmware upload tool, cleaned; "" when absent.
QString machineFirmwarePath();
QString defaultFirmwarePath();
QString defaultImageFolder();
// The file whose presence offers the image update.
QString imageMarkerFile(const QString& imageFolder);
void storeFirmware(const QString& path, const QString& file);
// Creates the folder (and its parents) when missing; false, with a log line, when that fails.
bool ensureFolder(const QString& path);
// Whether an optional mDNS type ("_oca._tcp" ...) is browsed; read at every browse.
bool browsesOptionalType(const QString& type);
