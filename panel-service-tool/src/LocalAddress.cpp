// Chooses the local address announced to panels and the interface panels are compared with.
#include "LocalAddress.h"

// Copies each Qt interface's index, running flag, type and every address-entry IP into plain
// values, keeping Qt's order, so chooseLocalAddress can work on lists built by hand as well as on
// the machine's own.
QList<InterfaceInfo> machineInterfaces()
{
    QList<InterfaceInfo> result;
    for (const QNetworkInterface& netif : QNetworkInterface::allInterfaces()) {
        InterfaceInfo info;
        info.index = netif.index();
        info.running = netif.flags().testFlag(QNetworkInterface::IsRunning);
        info.type = netif.type();
        for (const QNetworkAddressEntry& entry : netif.addressEntries())
            info.addresses.append(entry.ip());
        result.append(info);
    }
    return result;
}

LocalAddress chooseLocalAddress(const QList<InterfaceInfo>& interfaces, bool useIp, bool includeWifi,
                                const QString& hostName)
{
    if (!useIp)
        return {hostName, 0, false};
    // The first qualifying interface in list order wins, and within it the first IPv4 address; a
    // running Ethernet interface with only IPv6 addresses is passed over for the next one.
    for (const InterfaceInfo& netif : interfaces) {
        if (!netif.running)
            continue;
        const bool wanted = netif.type == QNetworkInterface::Ethernet ||
                            (netif.type == QNetworkInterface::Wifi && includeWifi);
        if (!wanted)
            continue;
        for (const QHostAddress& address : netif.addresses) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                return {address.toString(), netif.index, true};
        }
    }
    // No running, wanted interface had an IPv4 address: empty address, index 0, found false.
    return {};
}

QString imageServerWarning(const QString& ftpAddress, int ftpPort, const QString& localAddress)
{
    // A host name rather than an IP literal gives a null QHostAddress, so the check below falls
    // back to comparing the two strings.
    const QHostAddress listening(ftpAddress);
    const bool everyAddress = listening == QHostAddress(QHostAddress::AnyIPv4) ||
                              listening == QHostAddress(QHostAddress::AnyIPv6);
    const bool announced =
        !localAddress.isEmpty() &&
        (listening.isNull() ? ftpAddress == localAddress : listening == QHostAddress(localAddress));
    if (ftpPort == 21 && (everyAddress || announced))
        return {};
    return QStringLiteral("Image server: listens on %1 port %2, but panels fetch images from port 21 of \"%3\"")
        .arg(ftpAddress)
        .arg(ftpPort)
        .arg(localAddress);
}
