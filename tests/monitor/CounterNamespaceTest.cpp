// Booked traffic against what real interfaces carried: interfaces made while the program
// runs, one deleted and made again under its name and index within one sample, gigabytes
// between two samples, and an interface that gets its default gateway late. The sampler
// stands still between two of its ticks, as a loaded or stopped program does.

#include "AdapterTestSupport.h"
#include "InterfaceTraffic.h"
#include "TestNamespaces.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <iostream>
#include <unistd.h>

namespace {

constexpr char kPeerNamespaceVariable[] = "VQ_COUNTER_PEER_NS";
constexpr char kLocalAddress[] = "10.221.0.1";
constexpr char kPeerAddress[] = "10.221.0.2";
constexpr char kInterface[] = "vq21x";
constexpr char kPeerInterface[] = "vq21y";
constexpr int kDatagrams = 5000;
constexpr int kPayload = 1000;
// The largest datagram a 64 KiB link carries whole.
constexpr int kLargePayload = 65000;
constexpr uint64_t kTwoToThe31 = uint64_t{1} << 31;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

class Namespaces {
public:
    Namespaces()
        : fLocal(TestNamespaceName(QStringLiteral("vq21-local"))),
          fPeer(TestNamespaceName(QStringLiteral("vq21-peer"))) {}
    ~Namespaces() {
        RunCommand("ip", {"netns", "del", fLocal});
        RunCommand("ip", {"netns", "del", fPeer});
    }

    // Empty when made, else what failed.
    QString Make() {
        for (const QString& ns : {fLocal, fPeer}) {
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
};

struct TLink {
    // A kernel index of our choosing, else the kernel's.
    QString Index;
    // 65535 for links that carry gigabytes.
    QString Mtu = QStringLiteral("1500");
    bool DefaultRoute = true;
};

void Ip(const QStringList& step) {
    QString output;
    ASSERT_TRUE(RunCommand("ip", step, &output))
        << step.join(' ').toStdString() << ": " << output.toStdString();
}

// Makes the veth interface in this namespace with its other end in the peer's, addressed,
// up and running.
void MakeInterface(const QString& peerNamespace, const TLink& link = {}) {
    QStringList add = {"link", "add", kInterface};
    if (!link.Index.isEmpty())
        add << "index" << link.Index;
    add << "mtu" << link.Mtu << "type"
        << "veth"
        << "peer"
        << "name" << kPeerInterface << "mtu" << link.Mtu << "netns" << peerNamespace;
    QList<QStringList> steps = {
        add,
        {"-n", peerNamespace, "addr", "add", QString(kPeerAddress) + "/30", "dev", kPeerInterface},
        {"-n", peerNamespace, "link", "set", kPeerInterface, "up"},
        {"addr", "add", QString(kLocalAddress) + "/30", "dev", kInterface},
        {"link", "set", kInterface, "up"},
    };
    if (link.DefaultRoute)
        steps.append({"route", "add", "default", "via", kPeerAddress});
    for (const QStringList& step : steps)
        ASSERT_NO_FATAL_FAILURE(Ip(step));
    // The registry sees only running interfaces.
    QFile state(QStringLiteral("/sys/class/net/%1/operstate").arg(kInterface));
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up")
            return;
        state.close();
        QThread::msleep(20);
    }
    FAIL() << kInterface << " did not come up";
}

QString PeerNamespace() {
    return qEnvironmentVariable(kPeerNamespaceVariable);
}

struct TTraffic {
    uint64_t In = 0;
    uint64_t Out = 0;

    TTraffic operator-(const TTraffic& other) const { return {In - other.In, Out - other.Out}; }
    TTraffic operator+(const TTraffic& other) const { return {In + other.In, Out + other.Out}; }
};

TTraffic Counters() {
    return {ReadCounter(kInterface, "rx_bytes"), ReadCounter(kInterface, "tx_bytes")};
}

void SendBurst() {
    SendDatagrams(kPeerAddress, kDatagrams, kPayload);
}

// Sends at least `bytes` in the largest datagrams the link takes.
void SendGigabytes(uint64_t bytes) {
    SendDatagrams(kPeerAddress, int(bytes / kLargePayload) + 1, kLargePayload);
}

// Ticks the registry once a second for a few seconds.
void Ticks(TAdapterListEx& list, int count) {
    for (int tick = 0; tick < count; ++tick) {
        QThread::msleep(1000);
        list.Refresh();
    }
}

// Saves and compares the booked traffic with what the interfaces carried, within 1 % of
// the larger direction.
void ExpectBooked(TAdapterListEx& list, TTestDatabase& db, const TTraffic& carried) {
    list.SaveUsage();
    const QStringList rows =
        db.Rows("SELECT IFNULL(SUM(DATA_IN), 0), IFNULL(SUM(DATA_OUT), 0) FROM USAGE", 2);
    ASSERT_EQ(rows.size(), 1);
    const QStringList booked = rows[0].split('|');
    std::cout << "carried in/out " << carried.In << " / " << carried.Out << ", booked "
              << booked[0].toStdString() << " / " << booked[1].toStdString() << "\n";
    const double tolerance = double(std::max(carried.In, carried.Out)) * 0.01;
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

INSTANTIATE_TEST_SUITE_P(Cases, CounterNamespace,
                         testing::Values("NewInterfaces", "MadeAgainWithinOneSample",
                                         "GigabytesBetweenTwoSamples", "GatewayAfterStart"),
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

    Ip({"link", "del", kInterface});
    fList.Refresh();
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace()));
    SendBurst();
    Ticks(fList, 2);
    carried = carried + Counters();
    ASSERT_GE(carried.Out, uint64_t{2} * kDatagrams * kPayload);
    ExpectBooked(fList, fDB, carried);
}

// Its old upload counter above 2^31 in large packets, the interface is deleted and made
// again under its name and index, and sends more (small) packets before the next sample.
TEST_F(CounterNamespaceInside, DISABLED_MadeAgainWithinOneSample) {
    const TLink large{"4021", "65535"};
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), large));
    fList.Refresh();
    const TTraffic base = Counters();
    SendGigabytes(kTwoToThe31 + 300'000'000);
    fList.Refresh();
    const TTraffic old = Counters();
    ASSERT_GT(old.Out, kTwoToThe31);
    const uint64_t oldPackets = ReadCounter(kInterface, "tx_packets");

    Ip({"link", "del", kInterface});
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {"4021"}));
    SendDatagrams(kPeerAddress, int(oldPackets) + 10'000, 100);
    ASSERT_GT(ReadCounter(kInterface, "tx_packets"), oldPackets);
    fList.Refresh();
    Ticks(fList, 1);
    ExpectBooked(fList, fDB, old - base + Counters());
}

// A stalled program: 5 GB between two samples.
TEST_F(CounterNamespaceInside, DISABLED_GigabytesBetweenTwoSamples) {
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {{}, "65535"}));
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
    ASSERT_NO_FATAL_FAILURE(MakeInterface(PeerNamespace(), {{}, "1500", false}));
    fList.Refresh();
    ASSERT_EQ(fList.Count(), 1);
    ASSERT_FALSE(fList[0].Active());
    const TTraffic base = Counters();
    Ip({"route", "add", "default", "via", kPeerAddress});
    fList.Refresh();
    EXPECT_TRUE(fList[0].Active());
    SendBurst();
    Ticks(fList, 1);
    const TTraffic carried = Counters() - base;
    ASSERT_GE(carried.Out, uint64_t{kDatagrams} * kPayload);
    ExpectBooked(fList, fDB, carried);
}

} // namespace
