// Chooses the local address announced to panels and the interface panels are compared with.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>

struct InterfaceInfo {
    int index = 0;
    bool running = false;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    QList<QHostAddress> addresses;
};

struct LocalAddress {
    QString address;    // "" when no interface qualified
    int interfaceIndex = 0;
    bool found = false;  // an interface gave the address
};

// The machine's interfaces in the order Qt lists them.
QList<InterfaceInfo> machineInterfaces();
// First running Ethernet (or, when allowed, Wi-Fi) interface with an IPv4 address; the host name without "UseIp".
LocalAddress chooseLocalAddress(const QList<InterfaceInfo>& interfaces, bool useIp, bool includeWifi,
                                const QString& hostName);

// Panels learn only the local address (in the image-update text) and fetch images from port 21 there.
// A warning when the image server listens elsewhere (another port, or an address that is neither every
// address nor the local one); "" when panels will find it.
QString imageServerWarning(const QString& ftpAddress, int ftpPort, const QString& localAddress);
