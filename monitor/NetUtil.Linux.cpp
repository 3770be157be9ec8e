#include "NetUtil.Linux.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/wireless.h>

namespace {

constexpr int kWirelessModeLimit = 7;

// A datagram socket for interface requests, closed when it goes out of scope.
class TRequestSocket {
public:
    TRequestSocket() : fHandle(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~TRequestSocket() {
        if (fHandle >= 0)
            close(fHandle);
    }
    TRequestSocket(const TRequestSocket&) = delete;
    TRequestSocket& operator=(const TRequestSocket&) = delete;

    // Issues a wireless request for `name`; false when the socket or the request failed.
    bool Request(unsigned long request, const QString& name, iwreq& data) const {
        const QByteArray rawName = name.toLocal8Bit();
        if (fHandle < 0 || rawName.size() >= IFNAMSIZ)
            return false;
        std::memcpy(data.ifr_name, rawName.constData(), rawName.size());
        return ioctl(fHandle, request, &data) == 0;
    }

private:
    int fHandle;
};

// Frees getifaddrs' list when it goes out of scope.
struct TIfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

uint32_t InAddr(const sockaddr* address) {
    return address ? reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr : 0;
}

void AddEntry(TIfList& list, const ifaddrs& entry) {
    const QString name = QString::fromLocal8Bit(entry.ifa_name);
    switch (entry.ifa_addr->sa_family) {
    case AF_INET: {
        TIfItem& item = list.FindOrAdd(name);
        item.IPv4Addrs.push_back(InAddr(entry.ifa_addr));
        item.IPv4Masks.push_back(InAddr(entry.ifa_netmask));
        break;
    }
    case AF_INET6: {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
        TIn6_addr bytes;
        std::memcpy(bytes.data(), &address->sin6_addr, bytes.size());
        list.FindOrAdd(name).IPv6Addrs.push_back(bytes);
        break;
    }
    case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
        TIfItem& item = list.FindOrAdd(name);
        item.HWAddr = NoHWAddr;
        std::memcpy(item.HWAddr.Bytes.data(), link->sll_addr,
                    std::min<size_t>(link->sll_halen, item.HWAddr.Bytes.size()));
        item.Index = static_cast<uint32_t>(link->sll_ifindex);
        break;
    }
    default:
        break;
    }
}

bool IsListed(const ifaddrs& entry) {
    return entry.ifa_addr && !(entry.ifa_flags & IFF_LOOPBACK) && (entry.ifa_flags & IFF_RUNNING);
}

// The lines of a text file after the first `skip`; empty when it cannot be read.
QStringList ReadLines(const QString& path, int skip) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QTextStream(&file).readAll().split(u'\n', Qt::SkipEmptyParts);
    lines.remove(0, std::min<qsizetype>(skip, lines.size()));
    return lines;
}

// Hands each line of a kernel table after `skip` header lines, split at blanks, that has at
// least `minFields` fields to `take`, until `take` meets an unreadable line.
template <class Take> void ReadTable(const QString& path, int skip, int minFields, Take take) {
    for (const QString& line : ReadLines(path, skip)) {
        const QStringList fields = line.simplified().split(u' ', Qt::SkipEmptyParts);
        if (fields.size() >= minFields && !take(fields))
            return;
    }
}

// The first line of a file as an unsigned 64-bit decimal number.
std::optional<uint64_t> ReadCounterFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const uint64_t value = file.readLine().trimmed().toULongLong(&ok, 10);
    return ok ? std::optional(value) : std::nullopt;
}

// Reads the four statistics files of one item; false at the first that fails.
bool ReadSysCounters(TIfItem& item, const QString& sysRoot) {
    const QString base = sysRoot + QStringLiteral("/class/net/") + item.Name + "/statistics/";
    const std::pair<const char*, uint64_t*> counters[] = {{"rx_bytes", &item.RxBytes},
                                                          {"tx_bytes", &item.TxBytes},
                                                          {"rx_packets", &item.RxPackets},
                                                          {"tx_packets", &item.TxPackets}};
    for (const auto& [file, counter] : counters) {
        const auto value = ReadCounterFile(base + QLatin1String(file));
        if (!value)
            return false;
        *counter = *value;
    }
    return true;
}

// Takes the counters of every item named in one "/proc/net/dev" line; false when a field
// that should be a number is not.
bool TakeDevLine(TIfList& list, const QStringList& fields) {
    for (const auto& item : list) {
        if (fields[0] != item->Name + u':')
            continue;
        const std::pair<int, uint64_t*> counters[] = {{1, &item->RxBytes},
                                                      {9, &item->TxBytes},
                                                      {2, &item->RxPackets},
                                                      {10, &item->TxPackets}};
        for (const auto& [field, counter] : counters) {
            bool ok = false;
            const uint64_t value = fields[field].toULongLong(&ok, 10);
            if (!ok)
                return false;
            *counter = value;
        }
    }
    return true;
}

// A hexadecimal 32-bit word of "/proc/net/route".
std::optional<uint32_t> RouteWord(const QString& field) {
    bool ok = false;
    const uint32_t value = field.size() <= 8 ? field.toUInt(&ok, 16) : 0;
    return ok ? std::optional(value) : std::nullopt;
}

// The 16 bytes of an IPv6 address written as 32 hexadecimal digits, as "/proc/net/ipv6_route"
// does.
std::optional<TIn6_addr> RouteAddress(const QString& field) {
    if (field.size() != 32)
        return std::nullopt;
    TIn6_addr bytes;
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool ok = false;
        bytes[i] = uint8_t(field.mid(qsizetype(i) * 2, 2).toUInt(&ok, 16));
        if (!ok)
            return std::nullopt;
    }
    return bytes;
}

// The default gateway of one "/proc/net/route" line (interface, destination, gateway,
// flags): none for another route; false for an unreadable word.
bool IPv4Gateway(const QStringList& fields, std::optional<TIPAddr>& gateway) {
    const auto destination = RouteWord(fields[1]);
    const auto address = RouteWord(fields[2]);
    const auto flags = RouteWord(fields[3]);
    if (!destination || !address || !flags)
        return false;
    // The words are the address bytes in memory order, so a native read is network order.
    if (*destination == 0 && (*flags & RTF_GATEWAY))
        gateway = IPv4Addr(*address);
    return true;
}

// The default gateway of one "/proc/net/ipv6_route" line (destination, its prefix length,
// source, its prefix length, next hop, metric, references, use, flags, interface): none for
// another route; false for an unreadable field.
bool IPv6Gateway(const QStringList& fields, std::optional<TIPAddr>& gateway) {
    const auto destination = RouteAddress(fields[0]);
    const auto prefix = RouteWord(fields[1]);
    const auto address = RouteAddress(fields[4]);
    const auto flags = RouteWord(fields[8]);
    if (!destination || !prefix || !address || !flags)
        return false;
    if (*destination == TIn6_addr{} && *prefix == 0 && (*flags & RTF_GATEWAY))
        gateway = IPv6Addr(*address);
    return true;
}

// Adds the default gateway of one route line to every item of the interface it names, read
// by `read`; false for an unreadable line.
template <class Read>
bool TakeRouteLine(TIfList& list, const QStringList& fields, const QString& name, Read read) {
    for (const auto& item : list) {
        if (name != item->Name)
            continue;
        std::optional<TIPAddr> gateway;
        if (!read(fields, gateway))
            return false;
        if (gateway)
            item->Gateways.push_back(*gateway);
    }
    return true;
}

} // namespace

QString TPlatformIfItem::GetSSID() const {
    if (!Wireless)
        return {};
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq data{};
    data.u.essid.pointer = essid;
    data.u.essid.length = IW_ESSID_MAX_SIZE;
    if (!TRequestSocket().Request(SIOCGIWESSID, Name, data))
        return {};
    return QString::fromUtf8(essid, static_cast<qsizetype>(strnlen(essid, IW_ESSID_MAX_SIZE)));
}

TPlatformIfList::TPlatformIfList(const QString& sysRoot, const QString& procRoot)
    : fSysRoot(sysRoot), fProcRoot(procRoot) {
    TPlatformIfList::Refresh();
}

void TPlatformIfList::Refresh() {
    Clear();
    ifaddrs* entries = nullptr;
    if (getifaddrs(&entries) != 0)
        return;
    const std::unique_ptr<ifaddrs, TIfAddrsDeleter> owner(entries);
    for (const ifaddrs* entry = entries; entry; entry = entry->ifa_next)
        if (IsListed(*entry))
            AddEntry(*this, *entry);
    for (const auto& item : *this)
        item->Wireless = IsWirelessInterface(item->Name);
    SetInterfaceDescriptions(*this);
    ReadInterfaceCounters(*this, fSysRoot, fProcRoot);
    ReadDefaultGateways(*this, fProcRoot);
}

std::unique_ptr<TIfItem> TPlatformIfList::NewItem(const QString& name) const {
    return std::make_unique<TPlatformIfItem>(name);
}

std::unique_ptr<TIfList> NewIfList() {
    return std::make_unique<TPlatformIfList>();
}

void SetInterfaceDescriptions(TIfList& list) {
    for (const auto& item : list) {
        const QString& name = item->Name;
        if (name.startsWith(u"eth") || name.startsWith(u"en"))
            item->Description = QStringLiteral("Ethernet (%1)").arg(name);
        else if (name.startsWith(u"wlan") || name.startsWith(u"wl"))
            item->Description = QStringLiteral("Wireless LAN (%1)").arg(name);
    }
}

bool IsWirelessInterface(const QString& name) {
    iwreq data{};
    return TRequestSocket().Request(SIOCGIWMODE, name, data) && data.u.mode < kWirelessModeLimit;
}

void ReadInterfaceCounters(TIfList& list, const QString& sysRoot, const QString& procRoot) {
    bool failed = false;
    for (const auto& item : list)
        if (!ReadSysCounters(*item, sysRoot))
            failed = true;
    if (failed)
        ReadTable(procRoot + QStringLiteral("/net/dev"), 2, 11,
                  [&](const QStringList& fields) { return TakeDevLine(list, fields); });
}

void ReadDefaultGateways(TIfList& list, const QString& procRoot) {
    ReadTable(procRoot + QStringLiteral("/net/route"), 1, 4, [&](const QStringList& fields) {
        return TakeRouteLine(list, fields, fields[0], IPv4Gateway);
    });
    ReadTable(procRoot + QStringLiteral("/net/ipv6_route"), 0, 10, [&](const QStringList& fields) {
        return TakeRouteLine(list, fields, fields[9], IPv6Gateway);
    });
}
