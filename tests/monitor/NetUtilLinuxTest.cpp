/*
 * Tests for the Linux interface readers, run against fake /sys and /proc trees built in a
 * temporary directory. TFixtureIfList seeds a list with chosen names in order. The readers then
 * fill counters from sysfs statistics files or /proc/net/dev, and gateways from /proc/net/route
 * and /proc/net/ipv6_route, into the items the list already holds. Other tests cover the naming
 * and lookup rules of the list, ToString with an SSID, wireless detection and a snapshot of the
 * real machine.
 */
#include "NetUtil.Linux.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A list filled by hand, for feeding the readers fixture files.
class TFixtureIfList final : public TIfList {
public:
    // Each name goes through FindOrAdd in turn, so list[i] is the i-th name given.
    explicit TFixtureIfList(std::initializer_list<const char*> names) {
        for (const char* name : names)
            FindOrAdd(QString::fromLatin1(name));
    }

protected:
    // Returns a TPlatformIfItem for the requested name.
    std::unique_ptr<TIfItem> NewItem(const QString& name) const override {
        return std::make_unique<TPlatformIfItem>(name);
    }
};

// An item whose SSID is fixed, to check how ToString combines it.
class TFakeSSIDItem final : public TIfItem {
public:
    TFakeSSIDItem(const QString& name, const QString& ssid) : TIfItem(name), fSSID(ssid) {}
    QString GetSSID() const override { return fSSID; }

private:
    QString fSSID;
};

// Temporary /sys and /proc roots.
class SystemRoots : public testing::Test {
protected:
    QString Sys() const { return fDir.filePath(QStringLiteral("sys")); }
    QString Proc() const { return fDir.filePath(QStringLiteral("proc")); }

    // Creates any missing parent directories first, since the fixture trees start empty; a failed
    // ASSERT here returns only from this helper.
    void Write(const QString& path, const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Builds sys/class/net/<name>/statistics/<counter>, the layout the counter reader looks up per
    // interface.
    void WriteStatistic(const char* name, const char* counter, const QByteArray& value) {
        Write(QStringLiteral("%1/class/net/%2/statistics/%3")
                  .arg(Sys(), QLatin1String(name), QLatin1String(counter)),
              value);
    }
    void WriteStatistics(const char* name, const QByteArray& rxBytes, const QByteArray& txBytes,
                         const QByteArray& rxPackets, const QByteArray& txPackets) {
        WriteStatistic(name, "rx_bytes", rxBytes);
        WriteStatistic(name, "tx_bytes", txBytes);
        WriteStatistic(name, "rx_packets", rxPackets);
        WriteStatistic(name, "tx_packets", txPackets);
    }
    void WriteProc(const char* file, const QByteArray& content) {
        Write(Proc() + QStringLiteral("/net/") + QLatin1String(file), content);
    }

    // Removed with its whole tree when the fixture is destroyed, so each test starts with empty
    // roots.
    QTemporaryDir fDir;
};

struct Counters {
    // Field order is rx bytes, tx bytes, rx packets, tx packets, unlike the column order of
    // /proc/net/dev.
    uint64_t rxBytes, txBytes, rxPackets, txPackets;
    // The defaulted == lets EXPECT_EQ compare all four counters at once, and PrintTo below shows
    // them on failure.
    bool operator==(const Counters&) const = default;
};

Counters CountersOf(const TIfItem& item) {
    return {item.RxBytes, item.TxBytes, item.RxPackets, item.TxPackets};
}

void PrintTo(const Counters& c, std::ostream* os) {
    *os << "{" << c.rxBytes << ", " << c.txBytes << ", " << c.rxPackets << ", " << c.txPackets
        << "}";
}

// The two header lines that start /proc/net/dev; the fixtures put data lines after them.
const QByteArray kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

TEST_F(SystemRoots, SysfsCountersKeepAll64Bits) {
    // 4294967306 is 2^32 + 10 and 8589934593 is 2^33 + 1, so truncation to 32 bits would show as
    // 10 and 1.
    WriteStatistics("enp3s0", "4294967306\n", "8589934593\n", "7\n", "18446744073709551615\n");
    TFixtureIfList list{"enp3s0"};
    ReadInterfaceCounters(list, Sys(), Proc());
    EXPECT_EQ(CountersOf(list[0]), (Counters{4294967306, 8589934593, 7, UINT64_MAX}));
}

TEST_F(SystemRoots, MissingOrBadSysfsFileFallsBackToProcForEveryItem) {
    WriteStatistics("eth1", "100\n", "200\n", "1\n", "2\n");
    WriteStatistics("eth10", "5\n", "6\n", "7\n", "8\n");
    WriteStatistic("wlan0", "rx_bytes", "300\n");
    WriteStatistic("wlan0", "tx_bytes", "not a number\n");
    // Data columns are rx bytes, rx packets, six more rx fields, tx bytes, tx packets; the eth1
    // line gives rxBytes 4294967396, rxPackets 11, txBytes 4294967496, txPackets 12.
    WriteProc("dev", kDevHeader + "    lo: 999 9 0 0 0 0 0 0 999 9 0 0 0 0 0 0\n"
                                  "  eth1: 4294967396 11 0 0 0 0 0 0 4294967496 12 0 0 0 0 0 0\n"
                                  " wlan0: 301 3 0 0 0 0 0 0 401 4 0 0 0 0 0 0\n"
                                  " short: 1 2 3 4 5 6 7 8 9\n");
    TFixtureIfList list{"eth1", "eth10", "wlan0", "short"};
    ReadInterfaceCounters(list, Sys(), Proc());
    // eth1 has complete sysfs files (100, 200, 1, 2), yet ends with its /proc values because
    // wlan0's unreadable tx_bytes sends every item to /proc.
    EXPECT_EQ(CountersOf(list[0]), (Counters{4294967396, 4294967496, 11, 12}));
    // eth10 has no /proc line and keeps its sysfs values; the "eth1:" line must not match it.
    EXPECT_EQ(CountersOf(list[1]), (Counters{5, 6, 7, 8}));
    EXPECT_EQ(CountersOf(list[2]), (Counters{301, 401, 3, 4}));
    // The "short" line has too few columns and lo is not in the list, so neither changes anything.
    EXPECT_EQ(CountersOf(list[3]), (Counters{0, 0, 0, 0}));
}

TEST_F(SystemRoots, UnreadableSourcesLeaveCountersAlone) {
    WriteStatistic("eth0", "rx_bytes", "42\n");
    WriteProc("dev", kDevHeader + " eth0: 1 2 0 0 0 0 0 0 x 4 0 0 0 0 0 0\n");
    TFixtureIfList list{"eth0", "eth9"};
    list[0].TxBytes = 55;
    list[1].TxPackets = 77;
    ReadInterfaceCounters(list, Sys(), Proc());
    // The proc line supplies rxBytes 1 (replacing sysfs 42), but its "x" tx bytes leaves txBytes
    // at 55, and the packet counts stay 0.
    EXPECT_EQ(CountersOf(list[0]), (Counters{1, 55, 0, 0}));
    // eth9 is in neither source, so its preset TxPackets of 77 survives.
    EXPECT_EQ(CountersOf(list[1]), (Counters{0, 0, 0, 77}));

    TFixtureIfList empty{"eth0"};
    // Roots that do not exist leave a new item at all zeros.
    ReadInterfaceCounters(empty, Sys() + "/none", Proc() + "/none");
    EXPECT_EQ(CountersOf(empty[0]), (Counters{0, 0, 0, 0}));
}

QStringList GatewayTexts(const TIfItem& item) {
    QStringList texts;
    for (const TIPAddr& gateway : item.Gateways)
        texts << IPAddrToStr(gateway);
    return texts;
}

TEST_F(SystemRoots, DefaultGatewaysFromTheRouteTable) {
    // Gateways are little-endian hex, so 0101A8C0 is 192.168.1.1. Flags 0003 mark an up gateway
    // route; the 0001 line has no gateway flag. The 0001A8C0 destination is not a default route,
    // wlan9 is not listed, and the truncated eth0 line is skipped without stopping the read.
    WriteProc(
        "route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0201A8C0\t0001\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t0301A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan9\t00000000\t0401A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\n"
        "eth1\t00000000\t0502000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0601A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n");
    TFixtureIfList list{"eth0", "eth1", "eth2"};
    ReadDefaultGateways(list, Proc());
    // Order follows the file, not the metric: the metric 200 route comes after the metric 100 one.
    EXPECT_EQ(GatewayTexts(list[0]), QStringList({"192.168.1.1", "192.168.1.6"}));
    EXPECT_EQ(GatewayTexts(list[1]), QStringList({"10.0.2.5"}));
    EXPECT_TRUE(list[2].Gateways.empty());
    EXPECT_EQ(list[0].Gateways[0].Family, atIPv4);
}

// IPv6 default routes through a router count as gateways, after the IPv4 ones: one through a
// link-local router (as router advertisements make), one through a global address. A default
// route without a next hop, a route to a prefix, and a line with an unreadable field do not.
TEST_F(SystemRoots, IPv6DefaultGatewaysFollowTheIPv4Ones) {
    WriteProc("route", "Iface\tDestination\tGateway \tFlags\n"
                       "eth0\t00000000\t0101A8C0\t0003\n");
    const QByteArray zero(32, '0');
    // Destination and its prefix length, next hop, flags, interface.
    const auto route = [&](const QByteArray& to, const char* prefix, const QByteArray& via,
                           const char* flags, const char* name) {
        // Fields follow /proc/net/ipv6_route: destination, prefix length, source and its length,
        // next hop, metric, reference count, use, flags, interface.
        return to + ' ' + prefix + ' ' + zero + " 00 " + via + " 00000400 00000001 00000000 " +
               flags + ' ' + name + '\n';
    };
    // The fd00::/64 route has no next hop, wg0's default has flags without the gateway bit, and
    // the 2001:db8::/64 route is not a default. The "zz" line stops reading, which is why
    // 2001:db8::a never shows up.
    WriteProc("ipv6_route",
              route("fd000000000000000000000000000000", "40", zero, "00000001", "eth0") +
                  route(zero, "00", "fe800000000000000000000000000001", "00450003", "eth0") +
                  route(zero, "00", zero, "00000001", "wg0") +
                  route(zero, "00", "20010db8000000000000000000000009", "00000003", "eth1") +
                  route("20010db8000000000000000000000000", "40",
                        "20010db8000000000000000000000001", "00000003", "eth1") +
                  route(zero, "00", "2001zzb8000000000000000000000009", "00000003", "eth1") +
                  route(zero, "00", "20010db800000000000000000000000a", "00000003", "eth1"));
    TFixtureIfList list{"eth0", "eth1", "wg0"};
    ReadDefaultGateways(list, Proc());
    // IPv4 gateways come first, then IPv6 ones.
    EXPECT_EQ(GatewayTexts(list[0]), QStringList({"192.168.1.1", "fe80::1"}));
    EXPECT_EQ(GatewayTexts(list[1]), QStringList({"2001:db8::9"}));
    EXPECT_TRUE(list[2].Gateways.empty());
}

TEST_F(SystemRoots, BadRouteWordEndsReadingAndKeepsEarlierGateways) {
    WriteProc("route", "Iface\tDestination\tGateway\tFlags\n"
                       "eth0\t00000000\t0101A8C0\t0003\n"
                       "eth0\t00000000\tZZ01A8C0\t0003\n"
                       "eth0\t00000000\t0201A8C0\t0003\n");
    TFixtureIfList list{"eth0"};
    ReadDefaultGateways(list, Proc());
    EXPECT_EQ(GatewayTexts(list[0]), QStringList({"192.168.1.1"}));

    TFixtureIfList missing{"eth0"};
    ReadDefaultGateways(missing, Proc() + "/none");
    EXPECT_TRUE(missing[0].Gateways.empty());
}

// Matching is case-sensitive ("Eth0" keeps its name) and needs more than a lone "e". The bare "en"
// still counts as Ethernet, while "wwan0" and "docker0" keep their names.
TEST(IfList, DescriptionsByNamePrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"enp3s0", "Ethernet (enp3s0)"},
        {"eth0", "Ethernet (eth0)"},
        {"en", "Ethernet (en)"},
        {"wlp2s0", "Wireless LAN (wlp2s0)"},
        {"wlan0", "Wireless LAN (wlan0)"},
        {"Eth0", "Eth0"},
        {"wwan0", "wwan0"},
        {"e", "e"},
        {"docker0", "docker0"},
    };
    TFixtureIfList list{};
    for (const auto& [name, description] : cases)
        list.FindOrAdd(QString::fromLatin1(name));
    SetInterfaceDescriptions(list);
    for (const auto& [name, description] : cases) {
        const TIfItem& item = list.FindOrAdd(QString::fromLatin1(name));
        EXPECT_EQ(item.GetDescription(), QString::fromLatin1(description)) << name;
        EXPECT_EQ(item.ToString(), item.GetDescription()) << name;
    }
    // The lookups in the check loop found existing items, so no names were added twice.
    EXPECT_EQ(list.Count(), int(std::size(cases)));
}

TEST(IfList, FindOrAddMatchesNamesExactlyAndKeepsOrder) {
    TFixtureIfList list{"eth0", "wlan0"};
    TIfItem& eth0 = list.FindOrAdd(QStringLiteral("eth0"));
    EXPECT_EQ(&eth0, &list[0]);
    // Lookup is case-sensitive, so "ETH0" adds a third, empty item at the end.
    TIfItem& upper = list.FindOrAdd(QStringLiteral("ETH0"));
    EXPECT_NE(&upper, &eth0);
    EXPECT_EQ(&upper, &list[2]);
    EXPECT_TRUE(upper.IPv4Addrs.empty() && upper.IPv6Addrs.empty() && upper.Gateways.empty());
    EXPECT_EQ(CountersOf(upper), (Counters{0, 0, 0, 0}));
    EXPECT_TRUE(IsZeroHWAddr(upper.HWAddr));
    // After Refresh this hand-filled list holds no items.
    list.Refresh();
    EXPECT_EQ(list.Count(), 0);
}

TEST(IfList, ToStringShowsTheSSIDOfAnAssociatedWirelessInterface) {
    TFakeSSIDItem associated(QStringLiteral("wlp2s0"), QStringLiteral("Home"));
    associated.Description = QStringLiteral("Wireless LAN (wlp2s0)");
    associated.Wireless = true;
    // The arrow form needs Wireless set and a non-empty SSID, joined to the description.
    EXPECT_EQ(associated.ToString(), QStringLiteral("Wireless LAN (wlp2s0) \u2192 Home"));

    TFakeSSIDItem unassociated(QStringLiteral("wlp2s0"), QString());
    unassociated.Wireless = true;
    // Without a description or SSID, ToString falls back to the name.
    EXPECT_EQ(unassociated.ToString(), "wlp2s0");

    TFakeSSIDItem wired(QStringLiteral("enp3s0"), QStringLiteral("Home"));
    // With Wireless unset, the SSID is ignored.
    EXPECT_EQ(wired.ToString(), "enp3s0");
}

TEST(IfList, NonWirelessInterfacesGiveNoSSID) {
    EXPECT_FALSE(IsWirelessInterface(QStringLiteral("lo")));
    EXPECT_FALSE(IsWirelessInterface(QStringLiteral("vq-no-such-if")));
    // A 64-character name, an unknown name and loopback are all reported as not wireless.
    EXPECT_FALSE(IsWirelessInterface(QString(64, u'x')));
    TPlatformIfItem item(QStringLiteral("lo"));
    item.Wireless = true;
    // Setting Wireless by hand does not make lo yield an SSID.
    EXPECT_TRUE(item.GetSSID().isEmpty());
}

TEST(IfList, SnapshotOfThisMachineLeavesOutLoopback) {
    const auto list = NewIfList();
    for (const auto& item : *list) {
        EXPECT_NE(item->Name, "lo");
        // Reads the real machine; each IPv4 address must have its mask at the same index.
        EXPECT_EQ(item->IPv4Addrs.size(), item->IPv4Masks.size()) << item->Name.toStdString();
    }
}

} // namespace
