#pragma once

#include "NetUtil.h"

// Interface item whose SSID comes from the wireless-extension request.
class TPlatformIfItem final : public TIfItem {
public:
    using TIfItem::TIfItem;
    QString GetSSID() const override;
};

// The interface snapshot of this machine, read from getifaddrs, sysfs and procfs under the
// given roots. The constructor takes the first snapshot.
class TPlatformIfList final : public TIfList {
public:
    explicit TPlatformIfList(const QString& sysRoot = QStringLiteral("/sys"),
                             const QString& procRoot = QStringLiteral("/proc"));
    void Refresh() override;

protected:
    std::unique_ptr<TIfItem> NewItem(const QString& name) const override;

private:
    QString fSysRoot;
    QString fProcRoot;
};

// "Ethernet (name)" for eth*/en*, "Wireless LAN (name)" for wlan*/wl*, else empty.
void SetInterfaceDescriptions(TIfList& list);
// True when the wireless get-mode request succeeds with a mode below 7.
bool IsWirelessInterface(const QString& name);
// Each item's 64-bit byte and packet counters from
// sysRoot/class/net/NAME/statistics/, falling back to procRoot/net/dev for all items when
// any file is missing or unreadable.
void ReadInterfaceCounters(TIfList& list, const QString& sysRoot, const QString& procRoot);
// Appends each item's default gateways: the IPv4 ones from procRoot/net/route, then the
// IPv6 ones from procRoot/net/ipv6_route.
void ReadDefaultGateways(TIfList& list, const QString& procRoot);
