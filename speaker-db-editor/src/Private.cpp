// Construction and shutdown of the backend's private state, and discovery: the
// audio-network service (WZQ family) and the mDNS browser (Quintor family) add records.
#include "Private.h"

#include <exception>
#include <utility>

#include <QDebug>

#include "lumeko/devices/LumekoDevice.h"
#include "lumeko/devices/discovery/ServiceInformation.h"
#include "lumeko/devices/ulmex/UlmexService.h"

namespace lumeko::services {

namespace {

// The same key starts browsing in the constructor and stops it in the destructor.
const devices::mdns::MdnsAdapter::BrowseKey kBrowseKey{"_lumekolink._tcp", "local"};

}  // namespace

// subscribe may call the handler at once, on this thread, for devices already present. That
// happens before the mDNS handlers and browsing are set up.
Private::Private() : networkService(devices::ulmex::UlmexService::getInstance()) {
    // Handlers may run on other threads until the destructor closes the gate; they
    // reach this object only through it.
    discoveryConnection = NetworkDiscovery::subscribe([gate = gate_, self = this](const auto& information, bool appeared) {
        // A Pass that fails means the gate is closed, and the call leaves the object untouched.
        HandlerGate::Pass pass(*gate);
        if (pass) self->handleNetworkDevice(information, appeared);
    });
    serviceAddedConnection = mdnsBrowser.onServiceAdded([gate = gate_, self = this](const auto& service) {
        HandlerGate::Pass pass(*gate);
        if (pass) self->handleServiceAdded(service);
    });
    serviceRemovedConnection = mdnsBrowser.onServiceRemoved([gate = gate_, self = this](const auto& key) {
        HandlerGate::Pass pass(*gate);
        if (pass) self->handleServiceRemoved(key);
    });
    // Browsing starts only after both mDNS handlers are connected.
    mdnsBrowser.browseService(kBrowseKey);
}

Private::~Private() {
    // Discovery and driver handlers are let in no more (those inside are waited for): none
    // may touch the list while the drivers go offline and the records go.
    serviceAddedConnection.disconnect();
    serviceRemovedConnection.disconnect();
    mdnsBrowser.stopBrowsingService(kBrowseKey);
    // After the gate closes, no discovery handler can add or remove records, so the list below
    // stays fixed.
    gate_->close();

    // Every driver offline while the audio-network service still carries it.
    std::vector<std::shared_ptr<devices::LumekoDevice>> drivers;
    {
        // Drivers are copied out under the lock so that the goOffline calls below run without
        // deviceMutex held.
        std::lock_guard lock(deviceMutex);
        for (auto& record : devices)
            if (record->driver) drivers.push_back(record->driver);
    }
    // One driver that throws is logged, and the remaining drivers still go offline.
    for (auto& driver : drivers) {
        try {
            driver->goOffline();
        } catch (const std::exception& e) {
            qWarning() << "Could not take a device offline:" << e.what();
        }
    }
    {
        std::lock_guard lock(deviceMutex);
        for (auto& record : devices) {
            // Each record is detached and loses its driver before the service can stop.
            record->disconnectAll();
            record->driver.reset();
        }
    }
    drivers.clear();

    // Only then the audio-network service: the last user stops it.
    discoveryConnection.disconnect();
    std::lock_guard lock(deviceMutex);
    devices.clear();
}

// Returns a snapshot of each record's current object, in list order, taken under the lock.
std::vector<DeviceObjectPtr> Private::deviceObjects() {
    std::lock_guard lock(deviceMutex);
    std::vector<DeviceObjectPtr> objects;
    objects.reserve(devices.size());
    for (const auto& record : devices) objects.push_back(record->currentObject());
    return objects;
}

// Linear search that returns the first match. The caller must hold deviceMutex.
DeviceInfo* Private::findRecord(const QString& serviceName) {
    for (auto& record : devices)
        if (record->serviceName == serviceName) return record.get();
    return nullptr;
}

// The caller holds deviceMutex. A name already present is ignored. Once kMaxDevices records exist,
// the first refused device warns and later ones are dropped silently, because fullWarned_ is never
// reset in this code.
void Private::addRecord(DeviceInfo record, const ModelInfo& entry) {
    if (findRecord(record.serviceName)) return;
    if (devices.size() >= kMaxDevices) {
        if (!fullWarned_)
            qWarning() << "Device list full:" << kMaxDevices << "devices; further devices are ignored";
        fullWarned_ = true;
        return;
    }
    qDebug() << "Found device" << record.serviceName << "with channels" << entry.channels;
    devices.push_back(std::make_unique<DeviceInfo>(std::move(record)));
}

// Ownership leaves the list under the lock, so retire can run after the lock is released.
std::unique_ptr<DeviceInfo> Private::takeRecord(const QString& serviceName) {
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if ((*it)->serviceName == serviceName) {
            auto record = std::move(*it);
            devices.erase(it);
            return record;
        }
    }
    return nullptr;
}

// A record without a driver is simply destroyed when the pointer goes out of scope.
void Private::retire(std::unique_ptr<DeviceInfo> record) {
    if (!record || !record->driver) return;
    record->disconnectAll();
    try {
        record->driver->goOffline();
    } catch (const std::exception& e) {
        qWarning() << "Could not take a device offline:" << e.what();
    }
}

void Private::handleNetworkDevice(
    const std::shared_ptr<devices::discovery::IDiscoveredDeviceInformation>& information, bool appeared) {
    const auto* service = dynamic_cast<const devices::discovery::ServiceInformation*>(information.get());
    if (!service) return;
    const QString name = QString::fromStdString(service->fullservicename());
    if (appeared) {
        // The model is looked up before locking; an unknown model adds no record.
        const auto entry = networkModelTable.find(service->modelname());
        if (entry == networkModelTable.end()) return;
        std::lock_guard lock(deviceMutex);
        addRecord(DeviceInfo::fromModel(entry->second, QString::fromStdString(service->getDeviceName()), name, 0),
                  entry->second);
        return;
    }
    // A name that is not in the list still logs; takeRecord then returns null, and retire does
    // nothing.
    qDebug() << "Removed device" << name;
    std::unique_ptr<DeviceInfo> gone;
    {
        std::lock_guard lock(deviceMutex);
        gone = takeRecord(name);
    }
    retire(std::move(gone));
}

void Private::handleServiceAdded(const devices::mdns::MdnsAdapter::Service& service) {
    std::lock_guard lock(deviceMutex);
    const QString name = QString::fromStdString(service.fullServiceName);
    // A known name returns before the TXT lookups. Both an "ampType" found in mdnsModelTable and a
    // "deviceName" entry are required.
    if (findRecord(name)) return;
    const auto ampType = service.txt.find("ampType");
    if (ampType == service.txt.end()) return;
    const auto entry = mdnsModelTable.find(ampType->second);
    const auto deviceName = service.txt.find("deviceName");
    if (entry == mdnsModelTable.end() || deviceName == service.txt.end()) return;
    addRecord(DeviceInfo::fromModel(entry->second, QString::fromStdString(deviceName->second), name, 1), entry->second);
}

void Private::handleServiceRemoved(const devices::mdns::MdnsAdapter::ServiceKey& key) {
    const QString name = QString::fromStdString(key.fullServiceName());
    qDebug() << "Removed device" << name;
    std::unique_ptr<DeviceInfo> gone;
    {
        std::lock_guard lock(deviceMutex);
        gone = takeRecord(name);
    }
    retire(std::move(gone));
}

}  // namespace lumeko::services
