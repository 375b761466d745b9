// One row of the panel list: merging the panel and command service records into it.
#include "Service.h"

#include <QDebug>

Service::Service(QString fullservicename, QString servicename, QString ip, QString port, QString name,
                 int interfaceindex, QMap<QString, QString> txt)
    : fullservicename(std::move(fullservicename)), servicename(std::move(servicename)), ip(std::move(ip)),
      port(std::move(port)), name(std::move(name)), interfaceindex(interfaceindex), txt(std::move(txt))
{
}

// Example: txt {version: "2.1", image: "b7"} gives "2.1 (b7)"; version alone gives "2.1"; an image
// without a version gives "".
QString Service::version() const
{
    const auto version = txt.constFind(QStringLiteral("version"));
    if (version == txt.cend())
        return {};
    const auto image = txt.constFind(QStringLiteral("image"));
    if (image == txt.cend())
        return *version;
    return *version + QStringLiteral(" (") + *image + QStringLiteral(")");
}

bool Service::updatable() const
{
    // Only the command service record sets these two fields, so a row known from its panel record
    // alone is never updatable.
    return !commandip.isEmpty() && !commandport.isEmpty();
}

bool Service::idle() const
{
    // A zero wait polls without blocking; a default-constructed shared_future is invalid, so a
    // fresh row counts as idle.
    return !task.valid() || task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void fillRow(Service& row, const Service& record, int localInterfaceIndex)
{
    // A command record sets only the names and the command endpoint; a panel record replaces
    // address, port, txt, display name and interface index, so only panel records change what the
    // interface check below compares.
    if (record.fullservicename.endsWith(kCommandServiceSuffix)) {
        row.servicename = record.servicename;
        row.fullservicename = record.fullservicename;
        row.commandip = record.ip;
        row.commandport = record.port;
    } else {
        row.name = record.txt.value(QStringLiteral("deviceName"));
        row.servicename = record.servicename;
        row.fullservicename = record.fullservicename;
        row.ip = record.ip;
        row.port = record.port;
        row.txt = record.txt;
        row.interfaceindex = record.interfaceindex;
    }
    // Index 0 means no panel record has given an interface yet, so the check is skipped; otherwise
    // a mismatch sets the busy text and a match clears any earlier message, including a command's
    // last progress text.
    if (row.interfaceindex != 0 && row.interfaceindex != localInterfaceIndex)
        row.busy = kWrongInterfaceText;
    else
        row.busy.clear();
    qDebug() << "------------>" << row.name << row.interfaceindex << row.ip << row.port << row.fullservicename;
}

bool withdrawFromRow(Service& row, const Service& record)
{
    if (record.fullservicename.endsWith(kCommandServiceSuffix)) {
        row.commandip.clear();
        row.commandport.clear();
    } else {
        row.ip.clear();
        row.port.clear();
        row.txt.clear();
    }
    // Only the four endpoint strings decide; name, interfaceindex and selection stay as they were
    // while the other half is still announced.
    return row.commandip.isEmpty() && row.commandport.isEmpty() && row.ip.isEmpty() && row.port.isEmpty();
}
