// The backend's private state: the device list with its mutex, the two discovery
// sources that fill it, the driver subscriptions, the change-set state and the
// startup project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <boost/signals2/connection.hpp>

#include "ChangeSet.h"
#include "DeviceInfo.h"
#include "HandlerGate.h"
#include "NetworkDiscovery.h"
#include "lumeko/devices/discovery/IDiscoveredDeviceInformation.h"
#include "lumeko/devices/mdns/Mdns.h"

namespace lumeko::devices::ulmex {
class UlmexService;
}

namespace lumeko::services {

class Private {
public:
    // Records announced from the network beyond this many are ignored (one warning).
    static constexpr std::size_t kMaxDevices = 1024;

    Private();
    ~Private();
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

    // The current device objects, one per record in list order; a record's object is built
    // again only when one of its values has changed since. Takes deviceMutex.
    std::vector<DeviceObjectPtr> deviceObjects();

    // Discovery (audio-network thread, mDNS threads).
    void handleNetworkDevice(const std::shared_ptr<devices::discovery::IDiscoveredDeviceInformation>& information,
                             bool appeared);
    void handleServiceAdded(const devices::mdns::MdnsAdapter::Service& service);
    void handleServiceRemoved(const devices::mdns::MdnsAdapter::ServiceKey& key);

    // Under deviceMutex: the first record with that service name, or null.
    DeviceInfo* findRecord(const QString& serviceName);
    // Under deviceMutex: gives the record a driver (its own if it has one), subscribes to
    // it and stores it; returns it (null for an unknown family). The record's own driver
    // keeps its subscription and serial.
    std::shared_ptr<devices::LumekoDevice> attachDriver(DeviceInfo& record);

    boost::signals2::connection serviceAddedConnection;
    boost::signals2::connection serviceRemovedConnection;
    NetworkDiscovery::Subscription discoveryConnection;
    devices::mdns::Mdns mdnsBrowser;
    devices::ulmex::UlmexService& networkService;
    std::vector<std::unique_ptr<DeviceInfo>> devices;
    std::recursive_mutex deviceMutex;
    ChangeSetState lastState;  // what the front end last received; null until the first change set
    QString startupProject;

private:
    // Under deviceMutex: appends a new record unless its service name is known or the
    // list is full.
    void addRecord(DeviceInfo record, const ModelInfo& entry);
    // Under deviceMutex: takes a vanished device's record out of the list.
    std::unique_ptr<DeviceInfo> takeRecord(const QString& serviceName);
    // Takes a vanished device's driver offline (no mutex held).
    static void retire(std::unique_ptr<DeviceInfo> record);

    // The driver's five change signals (under deviceMutex, on the record about to own it).
    void addConnections(DeviceInfo& record, devices::LumekoDevice& driver, std::uint64_t serial);
    // Under deviceMutex: the record whose driver carries that serial, or null.
    DeviceInfo* recordWithDriver(std::uint64_t serial);
    template <typename Body>
    auto deviceHandler(const char* name, std::uint64_t serial, Body body);

    std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
    std::uint64_t nextDriverSerial_ = 1;
    bool fullWarned_ = false;
};

}  // namespace lumeko::services
