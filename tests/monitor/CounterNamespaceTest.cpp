// Booked traffic against what real interfaces carried: interfaces made while the program
// runs, one deleted and made again under its name and index within one sample, gigabytes
// between two samples, an interface that gets its default gateway late, and one lent to
// another network namespace and given back under its index or another. The sampler
// stands still between two of its ticks, as a loaded or stopped program does.

#include "AdapterTestSupport.h"
#include "Core.NetSelection.h"
#include "InterfaceTraffic.h"
#include "NetUtil.Netlink.Linux.h"
#include "TestNamespaces.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <iostream>
#include <net/if.h>
#include <string>
#include <unistd.h>

namespace {

constexpr char kPeerNamespaceVariable[] = "VQ_COUNTER_PEER_NS";
constexpr char kAwayNamespaceVariable[] = "VQ_COUNTER_AWAY_NS";
constexpr char kCounterLocalAddress[] = "10.221.0.1";
constexpr char kCounterPeerAddress[] = "10.221.0.2";
constexpr char kCounterInterface[] = "vq21x";
constexpr char kCounterPeerInterface[] = "vq21y";
constexpr int kCounterDatagrams = 5000;
constexpr int kCounterPayload = 1000;
// The largest datagram a 64 KiB link carries whole.
constexpr int kLargePayload = 65000;
constexpr uint64_t kTwoToThe31 = uint64_t{1} << 31;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

class Namespaces {
public:
    Namespaces()
        : fLocal(TestNamespaceName(QStringLiteral("vq21-local"))),
          fPeer(TestNamespaceName(QStringLiteral("vq21-peer"))),
          fAway(TestNamespaceName(QStringLiteral("vq21-away"))) {}
    ~Namespaces() {
        for (const QString& ns : {fLocal, fPeer, fAway})
            RunCommand("ip", {"netns", "del", ns});
    }

    // Empty when made, else what failed.
    QString Make() {
        for (const QString& ns : {fLocal, fPeer, fAway}) {
            QString output;
            if (!RunCommand("ip", {"netns", "add", ns}, &output) ||
                !RunCommand(
                    "ip",
                    {"netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
                    &output))
                return output;
        }
        return {};
    }

    QString fLocal;
    QString fPeer;
    // Where a link is lent to.
    QString fAway;
};

struct TLink {
    // A kernel index of our choosing, else the kernel's.
    QString Index = {};
    // 65535 for links that carry gigabytes.
    QString Mtu = QStringLiteral("1500");
    bool DefaultRoute = true;
    // A hardware address of our choosing, else the kernel's.
    QString Address = {};
};

void Ip(const QStringList& step) {
    QString output;
    ASSERT_TRUE(RunCommand("ip", step, &output))
        << step.join(' ').toStdString() << ": " << output.toStdString();
}

// Addresses the interface in this namespace and waits until it is up and running.
void BringUpHere(bool defaultRoute) {
    QList<QStringList> steps = {
        {"addr", "add", QString(kCounterLocalAddress) + "/30", "dev", kCounterInterface},
        {"link", "set", kCounterInterface, "up"},
    };
    if (defaultRoute)
        steps.append({"route", "add", "default", "via", kCounterPeerAddress});
    for (const QStringList& step : steps)
        ASSERT_NO_FATAL_FAILURE(Ip(step));
    // The registry sees only running interfaces.
    QFile state(QStringLiteral("/sys/class/net/%1/operstate").arg(kCounterInterface));
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up")
            return;
        state.close();
        QThread::msleep(20);
    }
    FAIL() << kCounterInterface << " did not come up";
}

// Makes the veth interface in this namespace with its other end in the peer's, addressed,
// up and running.
void MakeInterface(const QString& peerNamespace, const TLink& link = {}) {
    QStringList add = {"link", "add", kCounterInterface};
    if (!link.Index.isEmpty())
        add << "index" << link.Index;
    if (!link.Address.isEmpty())
        add << "address" << link.Address;
    add << "mtu" << link.Mtu << "type"
        << "veth"
        << "peer"
        << "name" << kCounterPeerInterface << "mtu" << link.Mtu << "netns" << peerNamespace;
    const QList<QStringList> steps = {
        add,
        {"-n", peerNamespace, "addr", "add", QString(kCounterPeerAddress) + "/30", "dev",
         kCounterPeerInterface},
        {"-n", peerNamespace, "link", "set", kCounterPeerInterface, "up"},
    };
    for (const QStringList& step : steps)
        ASSERT_NO_FATAL_FAILURE(Ip(step));
    ASSERT_NO_FATAL_FAILURE(BringUpHere(link.DefaultRoute));
}

QString PeerNamespace() {
    return qEnvironmentVariable(kPeerNamespaceVariable);
}

QString AwayNamespace() {
    return qEnvironmentVariable(kAwayNamespaceVariable);
}

// Sends datagrams to the peer from another network namespace.
void SendFrom(const QString& ns, int count, int payload) {
    SendDatagramsFrom(ns, kCounterPeerAddress, count, payload);
}

struct TTraffic {
    uint64_t In = 0;
    uint64_t Out = 0;

    TTraffic operator-(const TTraffic& other) const { return {In - other.In, Out - other.Out}; }
    TTraffic operator+(const TTraffic& other) const { return {In + other.In, Out + other.Out}; }
};

QString HardwareAddress() {
    QFile file(QStringLiteral("/sys/class/net/%1/address").arg(kCounterInterface));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                          : QString();
}

TTraffic Counters() {
    return {ReadCounter(kCounterInterface, "rx_bytes"), ReadCounter(kCounterInterface, "tx_bytes")};
}

void SendBurst() {
    SendDatagrams(kCounterPeerAddress, kCounterDatagrams, kCounterPayload);
}

// Sends at least `bytes` in the largest datagrams the link takes.
void SendGigabytes(uint64_t bytes) {
    SendDatagrams(kCounterPeerAddress, int(bytes / kLargePayload) + 1, kLargePayload);
}

// Ticks the registry once a second for a few seconds.
void Ticks(TAdapterListEx& list, int count) {
    for (int tick = 0; tick < count; ++tick) {
        QThread::msleep(1000);
        list.Refresh();
    }
}

// Saves and compares the booked traffic with what the interfaces carried, within 0.1 % of
// the larger direction (the peer's rate-limited answers may come after a reading).
void ExpectBooked(TAdapterListEx& list, TTestDatabase& db, const TTraffic& carried) {
    list.SaveUsage();
    const QStringList rows =
        db.Rows("SELECT IFNULL(SUM(DATA_IN), 0), IFNULL(SUM(DATA_OUT), 0) FROM USAGE", 2);
    ASSERT_EQ(rows.size(), 1);
    const QStringList booked = rows[0].split('|');
    std::cout << "carried in/out " << carried.In << " / " << carried.Out << ", booked "
              << booked[0].toStdString() << " / " << booked[1].toStdString() << "\n";
    const double tolerance = double(std::max(carried.In, carried.Out)) * 0.001;
    EXPECT_NEAR(booked[1].toDouble(), double(carried.Out), tolerance);
    EXPECT_NEAR(booked[0].toDouble(), double(carried.In), tolerance);
}

class CounterNamespace : public testing::TestWithParam<const char*> {};

TEST_P(CounterNamespace, BookedTrafficIsWhatTheInterfacesCarried) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    Namespaces namespaces;
    const QString failure = namespaces.Make();
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();

    QProcess inner;
    inner.setProcessChannelMode(QProcess::MergedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kPeerNamespaceVariable, namespaces.fPeer);
    environment.insert(kAwayNamespaceVariable, namespaces.fAway);
    inner.setProcessEnvironment(environment);
    inner.start(
        "ip",
        {"netns", "exec", namespaces.fLocal, QCoreApplication::applicationFilePath(),
         "--gtest_also_run_disabled_tests",
         QStringLiteral("--gtest_filter=CounterNamespaceInside.DISABLED_%1").arg(GetParam())});
    ASSERT_TRUE(inner.waitForFinished(120'000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    std::cout << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CounterNamespace,
    testing::Values("NewInterfaces", "MadeAgainWithinOneSample", "GigabytesBetweenTwoSamples",
                    "GatewayAfterStart", "LentAndReturnedWithinOneSample",
                    "LentAndReturnedAcrossSamples", "LentAndReturnedUnderAnotherIndex",
                    "LentWhileReadAndReturned", "LentWhileReadAndReturnedUnderAnotherIndex",
                    "LentLinksIndexTakenByANewOne", "IPv6OnlyNetwork"),
    [](const auto& row) { return std::string(row.param); });

// The cases below run inside the namespace of the test above.
class CounterNamespaceInside : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PeerNamespace().isEmpty())
            << "runs only inside the namespace of CounterNamespace";
    }

    TTestDatabase fDB;
    TAdapterListEx fList{nullptr, &fDB.DB()};
};

// Interfaces made while the program runs carry a burst before their first sample: one new,
// one deleted and made again under its name with a new index.
TEST_F(CounterNamespaceInside, DISABLED_NewInterfaces) {
    fList.Refresh();
    ASSERT_EQ(fList.Count(), 0);
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace()));
    SendBurst();
    Ticks(fList, 2);
    ASSERT_EQ(fList.Count(), 1);
    ASSERT_TRUE(fList[0].Active());
    TTraffic carried = Counters();

    Ip({"link", "del", kCounterInterface});
    fList.Refresh();
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace()));
    SendBurst();
    Ticks(fList, 2);
    carried = carried + Counters();
    ASSERT_GE(carried.Out, uint64_t{2} * kCounterDatagrams * kCounterPayload);
    ExpectBooked(fList, fDB, carried);
}

// Its old upload counter above 2^31 in large packets, the interface is deleted and made
// again under its name and index, and sends more (small) packets before the next sample.
TEST_F(CounterNamespaceInside, DISABLED_MadeAgainWithinOneSample) {
    const TLink large{.Index = "4021", .Mtu = "65535"};
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), large));
    fList.Refresh();
    const TTraffic base = Counters();
    SendGigabytes(kTwoToThe31 + 300'000'000);
    fList.Refresh();
    const TTraffic old = Counters();
    ASSERT_GT(old.Out, kTwoToThe31);
    const uint64_t oldPackets = ReadCounter(kCounterInterface, "tx_packets");

    Ip({"link", "del", kCounterInterface});
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {.Index = "4021"}));
    SendDatagrams(kCounterPeerAddress, int(oldPackets) + 10'000, 100);
    ASSERT_GT(ReadCounter(kCounterInterface, "tx_packets"), oldPackets);
    fList.Refresh();
    Ticks(fList, 1);
    ExpectBooked(fList, fDB, old - base + Counters());
}

// A stalled program: 5 GB between two samples.
TEST_F(CounterNamespaceInside, DISABLED_GigabytesBetweenTwoSamples) {
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {.Mtu = "65535"}));
    fList.Refresh();
    const TTraffic base = Counters();
    SendGigabytes(5'000'000'000);
    fList.Refresh();
    const TTraffic carried = Counters() - base;
    ASSERT_GT(carried.Out, kFourGiB);
    ExpectBooked(fList, fDB, carried);
}

// A link that is up when the program starts and gets its default gateway later.
TEST_F(CounterNamespaceInside, DISABLED_GatewayAfterStart) {
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {.DefaultRoute = false}));
    fList.Refresh();
    ASSERT_EQ(fList.Count(), 1);
    ASSERT_FALSE(fList[0].Active());
    const TTraffic base = Counters();
    Ip({"route", "add", "default", "via", kCounterPeerAddress});
    fList.Refresh();
    EXPECT_TRUE(fList[0].Active());
    SendBurst();
    Ticks(fList, 1);
    const TTraffic carried = Counters() - base;
    ASSERT_GE(carried.Out, uint64_t{kCounterDatagrams} * kCounterPayload);
    ExpectBooked(fList, fDB, carried);
}

// How a link is lent to another namespace and given back.
struct TLend {
    // The program samples while the link is away; else it stands still from before the link
    // leaves until it is back.
    bool SampledAway = false;
    // A new link takes the lent link's index here meanwhile: it comes back under another.
    bool IndexTaken = false;
    // The program reads the links while the kernel moves the link away, between its "down"
    // notice and its deletion notice.
    bool ReadWhileMoving = false;
};

constexpr char kLentIndex[] = "4041";

// Moves the link away with ip while the registry reads the links again and again; true when a
// read fell between the two notices of the move: it began before the deletion notice and
// ended after it. The kernel holds its lock on the links from before the link leaves their
// list until after that notice, so such a read took its notices before the deletion notice
// and its dump after the link had left.
bool MoveWhileReading(TAdapterListEx& list, const QString& away) {
    TRouteChangeWatch notices(RTMGRP_LINK);
    bool deleted = false;
    auto deletionCame = [&] {
        notices.Changed([&](const uint8_t* data, size_t size) {
            std::vector<TLinkNotice> read;
            ReadLinkNotices(data, size, read);
            for (const TLinkNotice& notice : read)
                deleted = deleted || (notice.Deleted && notice.Name == kCounterInterface);
        });
        return deleted;
    };
    QProcess ip;
    ip.start("ip", {"link", "set", kCounterInterface, "netns", away});
    bool between = false;
    do {
        const bool before = deletionCame();
        list.Refresh();
        between = between || (!before && deletionCame());
    } while (!ip.waitForFinished(0));
    EXPECT_EQ(ip.exitCode(), 0) << ip.readAllStandardError().toStdString();
    return between;
}

void GiveBack(const QString& away) {
    ASSERT_NO_FATAL_FAILURE(
        Ip({"-n", away, "link", "set", kCounterInterface, "netns", QString::number(getpid())}));
    ASSERT_NO_FATAL_FAILURE(BringUpHere(true));
}

// Lends the link; with ReadWhileMoving, again and again until a read of the links fell
// between the move's two notices.
void Lend(TAdapterListEx& list, const TLend& lend) {
    const QString away = AwayNamespace();
    if (!lend.ReadWhileMoving) {
        ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", kCounterInterface, "netns", away}));
        return;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (MoveWhileReading(list, away))
            return;
        ASSERT_NO_FATAL_FAILURE(GiveBack(away));
        list.Refresh();
    }
    FAIL() << "no read of the links fell between the two notices of a move";
}

// The interface is lent to another namespace (a card lent to a container) and given back
// with its counters: 10 MB before its last sample here, 2 MB more before it leaves, 5 MB
// carried where it was lent, then 1 MB after its return before its next sample and 1 MB
// after that.
void LendAndReturn(TAdapterListEx& list, TTestDatabase& db, const TLend& lend) {
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {.Index = kLentIndex}));
    list.Refresh();
    const TTraffic base = Counters();
    SendDatagrams(kCounterPeerAddress, 10'000, kCounterPayload);
    Ticks(list, 1);
    SendDatagrams(kCounterPeerAddress, 2'000, kCounterPayload);
    const TTraffic left = Counters();

    const QString away = AwayNamespace();
    ASSERT_NO_FATAL_FAILURE(Lend(list, lend));
    Ip({"-n", away, "addr", "add", QString(kCounterLocalAddress) + "/30", "dev",
        kCounterInterface});
    Ip({"-n", away, "link", "set", kCounterInterface, "up"});
    if (lend.SampledAway)
        Ticks(list, 1);
    ASSERT_NO_FATAL_FAILURE(SendFrom(away, 5'000, kCounterPayload));
    if (lend.IndexTaken)
        Ip({"link", "add", "vq21d", "index", kLentIndex, "type", "veth", "peer", "name", "vq21e"});
    if (lend.SampledAway)
        Ticks(list, 1);
    ASSERT_NO_FATAL_FAILURE(GiveBack(away));
    const TTraffic back = Counters();
    ASSERT_GE(back.Out, left.Out + uint64_t{5'000} * kCounterPayload) << "the counters were kept";
    EXPECT_EQ(if_nametoindex(kCounterInterface) != std::stoul(kLentIndex), lend.IndexTaken);

    SendDatagrams(kCounterPeerAddress, 1'000, kCounterPayload);
    list.Refresh();
    SendDatagrams(kCounterPeerAddress, 1'000, kCounterPayload);
    Ticks(list, 1);
    ExpectBooked(list, db, (left - base) + (Counters() - back));
}

TEST_F(CounterNamespaceInside, DISABLED_LentAndReturnedWithinOneSample) {
    LendAndReturn(fList, fDB, {});
}

TEST_F(CounterNamespaceInside, DISABLED_LentAndReturnedAcrossSamples) {
    LendAndReturn(fList, fDB, {.SampledAway = true});
}

TEST_F(CounterNamespaceInside, DISABLED_LentAndReturnedUnderAnotherIndex) {
    LendAndReturn(fList, fDB, {.IndexTaken = true});
}

TEST_F(CounterNamespaceInside, DISABLED_LentWhileReadAndReturned) {
    LendAndReturn(fList, fDB, {.SampledAway = true, .ReadWhileMoving = true});
}

TEST_F(CounterNamespaceInside, DISABLED_LentWhileReadAndReturnedUnderAnotherIndex) {
    LendAndReturn(fList, fDB, {.SampledAway = true, .IndexTaken = true, .ReadWhileMoving = true});
}

// While the link is lent, its index here goes to a new link under the same name and hardware
// address, which carries less than the lent one had: all of it is new traffic.
TEST_F(CounterNamespaceInside, DISABLED_LentLinksIndexTakenByANewOne) {
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {.Index = "4031"}));
    fList.Refresh();
    const TTraffic base = Counters();
    SendDatagrams(kCounterPeerAddress, 10'000, kCounterPayload);
    Ticks(fList, 1);
    const TTraffic before = Counters() - base;
    const QString address = HardwareAddress();
    Ip({"link", "set", kCounterInterface, "netns", AwayNamespace()});
    // Deletes the lent end as well.
    Ip({"-n", PeerNamespace(), "link", "del", kCounterPeerInterface});
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {.Index = "4031", .Address = address}));
    ASSERT_EQ(HardwareAddress(), address);
    SendBurst();
    Ticks(fList, 1);
    ExpectBooked(fList, fDB, before + Counters());
}

// An IPv6-only network: the link's only default route leads to a router's link-local
// address. The link is monitored from its first sample, and the network is known by the
// router's hardware address.
TEST_F(CounterNamespaceInside, DISABLED_IPv6OnlyNetwork) {
    const QString peer = PeerNamespace();
    const QString router = QStringLiteral("02:46:00:00:00:01");
    const QList<QStringList> steps = {
        {"link", "add", kCounterInterface, "type", "veth", "peer", "name", kCounterPeerInterface,
         "netns", peer},
        {"netns", "exec", peer, "sysctl", "-qw",
         QStringLiteral("net.ipv6.conf.%1.disable_ipv6=0").arg(kCounterPeerInterface)},
        {"-n", peer, "link", "set", kCounterPeerInterface, "address", router},
        {"-n", peer, "addr", "add", "fe80::46:2/64", "dev", kCounterPeerInterface, "nodad"},
        {"-n", peer, "link", "set", kCounterPeerInterface, "up"},
    };
    for (const QStringList& step : steps)
        ASSERT_NO_FATAL_FAILURE(Ip(step));
    QString output;
    ASSERT_TRUE(RunCommand(
        "sysctl", {"-qw", QStringLiteral("net.ipv6.conf.%1.disable_ipv6=0").arg(kCounterInterface)},
        &output))
        << output.toStdString();
    for (const QStringList& step :
         {QStringList{"addr", "add", "fd46::1/64", "dev", kCounterInterface, "nodad"},
          QStringList{"link", "set", kCounterInterface, "up"},
          QStringList{"-6", "route", "add", "default", "via", "fe80::46:2", "dev",
                      kCounterInterface}})
        ASSERT_NO_FATAL_FAILURE(Ip(step));
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            QFile state(QStringLiteral("/sys/class/net/%1/operstate").arg(kCounterInterface));
            return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up";
        },
        5000));

    fList.Refresh();
    ASSERT_EQ(fList.Count(), 1);
    EXPECT_TRUE(fList[0].Active()) << "its default gateway is an IPv6 router";
    const TTraffic base = Counters();
    // Beyond the router: every datagram goes through it.
    SendDatagrams("fd47::9", 10'000, kCounterPayload);
    Ticks(fList, 1);
    const TTraffic carried = Counters() - base;
    ASSERT_GE(carried.Out, uint64_t{10'000} * kCounterPayload);
    ExpectBooked(fList, fDB, carried);

    TNetConfigMonitorOptions options;
    options.PeriodMs = 50;
    TNetConfigMonitor monitor(options);
    monitor.start();
    const THWAddr expected = StrToHWAddr(router);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const THWAddrList gateways = monitor.GetGateways();
            return gateways.size() == 1 && SameHWAddr(gateways[0], expected);
        },
        5000))
        << "the network is known by its router's hardware address";
}

} // namespace
