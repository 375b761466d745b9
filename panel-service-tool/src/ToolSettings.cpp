// The tool's settings (INI file in the user scope) and its folders on this machine.
#include "ToolSettings.h"

#include <algorithm>

#include <QDebug>
#include <QDir>
#include <QStandardPaths>

std::unique_ptr<QSettings> openSettings()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, kOrganisation, kApplication);
}

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + kOrganisation +
           QLatin1Char('/') + kApplication;
}

QString machineFirmwarePath()
{
    QSettings machine(QSettings::IniFormat, QSettings::SystemScope, kOrganisation, kUploaderApplication);
    const QString path = machine.value(QStringLiteral("FirmwarePath")).toString();
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

QString defaultFirmwarePath()
{
    const QString machine = machineFirmwarePath();
    return machine.isEmpty() ? dataFolder() + QStringLiteral("/KDM1 Application") : machine;
}

QString defaultImageFolder()
{
    return dataFolder() + QStringLiteral("/KDM1 Image");
}

QString imageMarkerFile(const QString& imageFolder)
{
    return imageFolder + QStringLiteral("/VindexXL-Halvren/zip_name.txt");
}

ToolSettings ToolSettings::read()
{
    ToolSettings s;
    const auto ini = openSettings();
    s.firmwarePath = ini->value(QStringLiteral("FirmwarePath"), defaultFirmwarePath()).toString();
    s.firmwareFile = ini->value(QStringLiteral("FirmwareFile"), QString()).toString();
    s.userDefinedCommand = ini->value(QStringLiteral("UserDefinedCommand"), QString()).toString();
    s.includeWifi = ini->value(QStringLiteral("IncludeWifi"), false).toBool();
    s.useIp = ini->value(QStringLiteral("UseIp"), true).toBool();

    const int instances = ini->value(QStringLiteral("server_instances"), 10).toInt();
    s.serverInstances = std::clamp(instances, 1, 64);
    if (s.serverInstances != instances)
        qWarning() << "server_instances" << instances << "is outside 1..64, using" << s.serverInstances;

    bool ok = false;
    const qlonglong timeout = ini->value(QStringLiteral("CommandTimeoutMs"), 120000).toLongLong(&ok);
    if (ok && timeout > 0 && timeout <= 86400000)
        s.commandTimeout = std::chrono::milliseconds(timeout);
    else
        qWarning() << "CommandTimeoutMs" << ini->value(QStringLiteral("CommandTimeoutMs")).toString()
                   << "is not a time-out in milliseconds, using" << s.commandTimeout.count();

    s.ftpUser = ini->value(QStringLiteral("FtpUser"), s.ftpUser).toString();
    s.ftpPassword = ini->value(QStringLiteral("FtpPassword"), s.ftpPassword).toString();
    const int port = ini->value(QStringLiteral("FtpPort"), 21).toInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        s.ftpPort = port;
    else
        qWarning() << "FtpPort" << ini->value(QStringLiteral("FtpPort")).toString() << "is not a port, using"
                   << s.ftpPort;
    s.ftpAddress = ini->value(QStringLiteral("FtpAddress"), s.ftpAddress).toString();
    s.imageFolder = ini->value(QStringLiteral("ImageFolder"), defaultImageFolder()).toString();
    return s;
}

void storeFirmware(const QString& path, const QString& file)
{
    const auto ini = openSettings();
    ini->setValue(QStringLiteral("FirmwarePath"), path);
    ini->setValue(QStringLiteral("FirmwareFile"), file);
}

bool browsesOptionalType(const QString& type)
{
    return openSettings()->value(type, QStringLiteral("false")).toBool();
}
