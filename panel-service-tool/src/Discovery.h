// Turns the mDNS browser's reports into rows of the panel list, on the GUI thread.
#pragma once

#include <boost/signals2/connection.hpp>

#include <lumeko/devices/mdns/Mdns.h>

#include "Service.h"

class ServiceModel;

Service serviceFromAdded(const lumeko::devices::mdns::MdnsAdapter::Service& service);
Service serviceFromRemoved(const lumeko::devices::mdns::MdnsAdapter::ServiceKey& key);

// The handlers run on the browser's threads: they only build a record and queue it to the model.
void reportAdded(ServiceModel* model, const lumeko::devices::mdns::MdnsAdapter::Service& service);
void reportRemoved(ServiceModel* model, const lumeko::devices::mdns::MdnsAdapter::ServiceKey& key);

struct DiscoveryConnections {
    boost::signals2::connection added;
    boost::signals2::connection removed;
    boost::signals2::connection listChanged;
    void disconnect();
};

DiscoveryConnections connectDiscovery(lumeko::devices::mdns::Mdns& browser, ServiceModel* model);

// The Qt metatypes the queued calls carry.
void registerDiscoveryMetaTypes();
