// Turns the mDNS browser's reports into rows of the panel list, on the GUI thread.
#include "Discovery.h"

#include <QDebug>
#include <QMetaObject>

#include "ServiceModel.h"

using lumeko::devices::mdns::MdnsAdapter;

Q_DECLARE_METATYPE(lumeko::devices::mdns::MdnsAdapter::Service)
Q_DECLARE_METATYPE(lumeko::devices::mdns::MdnsAdapter::ServiceKey)

namespace {

QString text(const std::string& s)
{
    return QString::fromStdString(s);  // the records carry UTF-8
}

// Browse keys in the order asked; the optional ones only when their setting is on.
struct BrowseType {
    const char* type;
    bool optional;
};
// Browsed in this order; the first two always, the others only when their setting allows.
constexpr BrowseType kBrowseTypes[] = {
    {"_bl._tcp", false}, {"_rpanel._tcp", false}, {"_oca._tcp", true}, {"_wpn._tcp", true}, {"_lumekolink._tcp", true},
};

}  // namespace

Service serviceFromAdded(const MdnsAdapter::Service& service)
{
    QMap<QString, QString> txt;
    for (const auto& [key, value] : service.txt)
        txt.insert(text(key), text(value));
    // The port goes in as decimal text, and the fifth field stays empty.
    return Service(text(service.fullServiceName), text(service.instanceName), text(service.ipAddress),
                   QString::number(service.port), QString(), service.interfaceIndex, txt);
}

Service serviceFromRemoved(const MdnsAdapter::ServiceKey& key)
{
    // A removal report fills only the two names: no address, port, interface index (0) or TXT
    // entries.
    return Service(text(key.fullServiceName()), text(key.instanceName), QString(), QString(), QString(), 0, {});
}

void reportAdded(ServiceModel* model, const MdnsAdapter::Service& service)
{
    const Service record = serviceFromAdded(service);
    qDebug().noquote() << "added " + record.fullservicename + QLatin1Char(' ') + record.ip + QLatin1Char(' ') +
                              record.port;
    // Q_ARG copies the record into the call; when the model lives on another thread,
    // AutoConnection queues it, so Service must already be registered by
    // registerDiscoveryMetaTypes. The slot is looked up by name at run time, so a misspelling only
    // shows as a failed call.
    QMetaObject::invokeMethod(model, "addService", Qt::AutoConnection, Q_ARG(Service, record));
}

void reportRemoved(ServiceModel* model, const MdnsAdapter::ServiceKey& key)
{
    const Service record = serviceFromRemoved(key);
    qDebug().noquote() << "removed " + record.fullservicename;
    QMetaObject::invokeMethod(model, "removeService", Qt::AutoConnection, Q_ARG(Service, record));
}

void DiscoveryConnections::disconnect()
{
    added.disconnect();
    removed.disconnect();
    listChanged.disconnect();
}

DiscoveryConnections connectDiscovery(lumeko::devices::mdns::Mdns& browser, ServiceModel* model)
{
    // Each handler holds the model as a plain pointer, so the connections must be dropped with
    // disconnect() before the model goes away; the list-changed report is taken and ignored.
    return {browser.onServiceAdded([model](const MdnsAdapter::Service& s) { reportAdded(model, s); }),
            browser.onServiceRemoved([model](const MdnsAdapter::ServiceKey& k) { reportRemoved(model, k); }),
            browser.onServiceListChanged([] {})};
}

void registerDiscoveryMetaTypes()
{
    qRegisterMetaType<Service>("Service");
    qRegisterMetaType<MdnsAdapter::Service>("lumeko::devices::mdns::MdnsAdapter::Service");
    qRegisterMetaType<MdnsAdapter::ServiceKey>("lumeko::devices::mdns::MdnsAdapter::ServiceKey");
}

void ServiceModel::browse()
{
    if (!browser_)
        return;
    for (const BrowseType& browseType : kBrowseTypes) {
        const QString type = QString::fromLatin1(browseType.type);
        // A required type is always browsed; an optional one only when browsesOptionalType accepts
        // its name.
        if (!browseType.optional || browsesOptionalType(type))
            browser_->browseService({browseType.type, "local."});
    }
}

void ServiceModel::restart()
{
    if (browser_)
        browser_->restart();
    // Browsing is asked again after the browser restarts; without a browser, browse() returns at
    // once.
    browse();
}
