// Booked traffic against what real interfaces carried: a new interface with a burst in its
// first second, and the same interface deleted and made again under its name.

#include "AdapterTestSupport.h"
#include "InterfaceTraffic.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr char kPeerNamespaceVariable[] = "VQ_COUNTER_PEER_NS";
constexpr char kLocalAddress[] = "10.221.0.1";
constexpr char kPeerAddress[] = "10.221.0.2";
constexpr char kInterface[] = "vq21x";
constexpr int kDatagrams = 5000;
constexpr int kPayload = 1000;

class Namespaces {
public:
    Namespaces()
        : fLocal(QStringLiteral("vq21-local-%1").arg(getpid())),
          fPeer(QStringLiteral("vq21-peer-%1").arg(getpid())) {}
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

// Makes the veth interface in this namespace with its other end in the peer's, addressed
// and with a default route through the peer (so the registry activates it).
void MakeInterface(const QString& peerNamespace) {
    const QList<QStringList> steps = {
        {"link", "add", kInterface, "type", "veth", "peer", "name", "vq21y", "netns",
         peerNamespace},
        {"-n", peerNamespace, "addr", "add", QString(kPeerAddress) + "/30", "dev", "vq21y"},
        {"-n", peerNamespace, "link", "set", "vq21y", "up"},
        {"addr", "add", QString(kLocalAddress) + "/30", "dev", kInterface},
        {"link", "set", kInterface, "up"},
        {"route", "add", "default", "via", kPeerAddress},
    };
    for (const QStringList& step : steps) {
        QString output;
        ASSERT_TRUE(RunCommand("ip", step, &output))
            << step.join(' ').toStdString() << ": " << output.toStdString();
    }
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

uint64_t Counter(const char* name) {
    return ReadCounter(kInterface, name);
}

void SendBurst() {
    SendDatagrams(kPeerAddress, kDatagrams, kPayload);
}

// Ticks the registry once a second for a few seconds.
void Ticks(TAdapterListEx& list, int count) {
    for (int tick = 0; tick < count; ++tick) {
        QThread::msleep(1000);
        list.Refresh();
    }
}

TEST(CounterNamespace, BookedTrafficIsWhatTheInterfacesCarried) {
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
    inner.start("ip", {"netns", "exec", namespaces.fLocal, QCoreApplication::applicationFilePath(),
                       "--gtest_also_run_disabled_tests",
                       "--gtest_filter=CounterNamespace.DISABLED_Inside"});
    ASSERT_TRUE(inner.waitForFinished(120'000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Run by the test above inside the namespace it made.
TEST(CounterNamespace, DISABLED_Inside) {
    const QString peer = qEnvironmentVariable(kPeerNamespaceVariable);
    ASSERT_FALSE(peer.isEmpty()) << "runs only inside the namespace of the test above";
    TTestDatabase db;
    TAdapterListEx list(nullptr, &db.DB());

    // A new interface: its counters start at 0 and a burst follows at once.
    ASSERT_NO_FATAL_FAILURE(MakeInterface(peer));
    list.Refresh();
    ASSERT_EQ(list.Count(), 1);
    ASSERT_TRUE(list[0].Active());
    SendBurst();
    Ticks(list, 2);
    uint64_t carriedIn = Counter("rx_bytes");
    uint64_t carriedOut = Counter("tx_bytes");

    // Deleted and made again under the same name: a new index, counters from 0.
    ASSERT_TRUE(RunCommand("ip", {"link", "del", kInterface}));
    list.Refresh();
    ASSERT_NO_FATAL_FAILURE(MakeInterface(peer));
    list.Refresh();
    SendBurst();
    Ticks(list, 2);
    carriedIn += Counter("rx_bytes");
    carriedOut += Counter("tx_bytes");
    list.SaveUsage();

    ASSERT_GE(carriedOut, uint64_t{2} * kDatagrams * kPayload);
    const QStringList rows = db.Rows("SELECT SUM(DATA_IN), SUM(DATA_OUT) FROM USAGE", 2);
    ASSERT_EQ(rows.size(), 1);
    const QStringList booked = rows[0].split('|');
    EXPECT_NEAR(booked[1].toDouble(), double(carriedOut), carriedOut * 0.01);
    EXPECT_NEAR(booked[0].toDouble(), double(carriedIn), carriedOut * 0.01);
}

} // namespace
