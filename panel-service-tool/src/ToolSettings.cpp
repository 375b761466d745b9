// The tool's settings (INI file in the user scope) and its folders on this machine.
#include "ToolSettings.h"

#include <algorithm>
#include <limits>

#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

namespace {
// Decimal digits with an optional sign, of any length.
bool isWholeNumber(const QString& text)
{
    // A leading sign is skipped by starting the digit scan after it; an empty string, or a lone
    // "-" or "+", has no digits and is rejected at the next check.
    const qsizetype first = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')) ? 1 : 0;
    if (text.size() == first)
        return false;
    // Only ASCII 0 to 9 count, so "1e3", "12.0" or " 12" are not whole numbers; the caller trims
    // the value before asking.
    for (qsizetype i = first; i < text.size(); ++i)
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return false;
    return true;
}
}  // namespace

std::unique_ptr<QSettings> openSettings()
{
    // Each call builds a new object owned by the caller; QSettings writes its changes out at the
    // latest when that object is destroyed.
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, kOrganisation, kApplication);
}

QString dataFolder()
{
    // The generic location is not application-specific, so the organisation and application names
    // are appended here; on Linux it follows XDG_DATA_HOME, which the tests point at a temporary
    // folder.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + kOrganisation +
           QLatin1Char('/') + kApplication;
}

QString machineFirmwarePath()
{
    // Reads the system-scope file of the uploader application, not this tool's user-scope file.
    QSettings machine(QSettings::IniFormat, QSettings::SystemScope, kOrganisation, kUploaderApplication);
    const QString path = machine.value(QStringLiteral("FirmwarePath")).toString();
    if (path.isEmpty())
        return {};
    // Backslashes become slashes, and ".", ".." and doubled or trailing separators collapse:
    // "C:\fw\.\apps\" becomes "C:/fw/apps".
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

QString defaultFirmwarePath()
{
    const QString machine = machineFirmwarePath();
    // A machine-wide folder, when one is written, wins over the per-user default.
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
    // The default applies only when the key is absent; a key written as empty stays empty.
    s.firmwarePath = ini->value(QStringLiteral("FirmwarePath"), defaultFirmwarePath()).toString();
    s.firmwareFile = ini->value(QStringLiteral("FirmwareFile"), QString()).toString();
    s.userDefinedCommand = ini->value(QStringLiteral("UserDefinedCommand"), QString()).toString();
    s.includeWifi = ini->value(QStringLiteral("IncludeWifi"), false).toBool();
    s.useIp = ini->value(QStringLiteral("UseIp"), true).toBool();

    bool ok = false;
    // An absent key keeps the default of 10 without a log line; only a written value is checked
    // and can warn.
    if (ini->contains(QStringLiteral("server_instances"))) {
        const QString written = ini->value(QStringLiteral("server_instances")).toString();
        const QString number = written.trimmed();
        int instances = number.toInt(&ok);
        // Digits too many for an int are still a number, beyond either end of the range.
        if (!ok && isWholeNumber(number)) {
            ok = true;
            instances = number.startsWith(QLatin1Char('-')) ? std::numeric_limits<int>::min()
                                                             : std::numeric_limits<int>::max();
        }
        if (ok)
            s.serverInstances = std::clamp(instances, 1, 64);
        // The value as written, so that the line points at what is in the file.
        if (!ok)
            qWarning() << "server_instances" << written << "is not a number, using" << s.serverInstances;
        else if (s.serverInstances != instances)
            qWarning() << "server_instances" << written << "is outside 1..64, using" << s.serverInstances;
    }

    // Waits in milliseconds, up to a day.
    const struct {
        const char* key;
        // A pointer to member lets one loop read both keys and write each into its own field of s.
        std::chrono::milliseconds ToolSettings::*field;
    } timeouts[] = {
        {"CommandTimeoutMs", &ToolSettings::commandTimeout},
        {"InstallTimeoutMs", &ToolSettings::installTimeout},
    };
    for (const auto& timeout : timeouts) {
        const QString key = QString::fromLatin1(timeout.key);
        std::chrono::milliseconds& field = s.*timeout.field;
        if (!ini->contains(key))
            continue;
        const qlonglong ms = ini->value(key).toLongLong(&ok);
        // Zero, a negative number, text, or anything over 86400000 (24 h in ms) keeps the field's
        // default and logs it.
        if (ok && ms > 0 && ms <= 86400000)
            field = std::chrono::milliseconds(ms);
        else
            qWarning() << key << ini->value(key).toString() << "is not a time-out in milliseconds, using"
                       << field.count();
    }

    s.ftpUser = ini->value(QStringLiteral("FtpUser"), s.ftpUser).toString();
    s.ftpPassword = ini->value(QStringLiteral("FtpPassword"), s.ftpPassword).toString();
    // An absent key yields 21 with ok true, which is kept; a written but invalid port logs and
    // leaves ftpPort at its default.
    const int port = ini->value(QStringLiteral("FtpPort"), 21).toInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        s.ftpPort = port;
    else
        qWarning() << "FtpPort" << ini->value(QStringLiteral("FtpPort")).toString() << "is not a port, using"
                   << s.ftpPort;
    s.ftpAddress = ini->value(QStringLiteral("FtpAddress"), s.ftpAddress).toString();
    s.imageFolder = ini->value(QStringLiteral("ImageFolder"), defaultImageFolder()).toString();
    // A web page: without its scheme (and host) the browser would be asked to open nothing.
    const QString page = ini->value(QStringLiteral("FirmwareUpdateUrl")).toString();
    const QUrl url(page, QUrl::StrictMode);
    const bool web = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
    // An empty value keeps the default without a log line.
    if (!page.isEmpty() && url.isValid() && web && !url.host().isEmpty())
        s.firmwareUpdateUrl = page;
    else if (!page.isEmpty())
        qWarning() << "FirmwareUpdateUrl" << page << "is not a web address (http or https), using"
                   << s.firmwareUpdateUrl;
    return s;
}

void storeFirmware(const QString& path, const QString& file)
{
    const auto ini = openSettings();
    // Both keys are written together, and the next read() picks them up.
    ini->setValue(QStringLiteral("FirmwarePath"), path);
    ini->setValue(QStringLiteral("FirmwareFile"), file);
}

bool ensureFolder(const QString& path)
{
    // mkpath also returns true when the folder already exists; an empty path is refused before
    // mkpath is called.
    if (!path.isEmpty() && QDir().mkpath(path))
        return true;
    qWarning() << "cannot create the folder" << path;
    return false;
}

bool browsesOptionalType(const QString& type)
{
    // The key is the type string itself, such as "_oca._tcp", and an absent key means false; a
    // fresh settings object on each call lets an edited file take effect at the next browse.
    return openSettings()->value(type, QStringLiteral("false")).toBool();
}
