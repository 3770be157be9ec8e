// End to end: real interfaces in network namespaces that the test makes itself.

#include "AdapterTestSupport.h"
#include "InterfaceTraffic.h"
#include "TestNamespaces.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The parent test hands the peer address to the child process through this variable, and the child
// test refuses to run when it is empty.
constexpr char kPeerVariable[] = "VQ_NETNS_PEER";
// Both addresses sit in one /30, which holds four addresses: .0 is the network, .3 the broadcast,
// and only .1 and .2 are left for the two veth ends.
constexpr char kLocalAddress[] = "10.213.7.1";
constexpr char kPeerAddress[] = "10.213.7.2";
// The 200 datagrams of 1000 bytes each must raise the transmit counter by at least 200,000 bytes.
constexpr int kDatagrams = 200;
constexpr int kPayload = 1000;

// Two namespaces joined by a veth pair; the first has a default route through the second.
class NamespacePair {
public:
    NamespacePair()
        : fLocal(TestNamespaceName(QStringLiteral("vqad-local"))),
          fPeer(TestNamespaceName(QStringLiteral("vqad-peer"))) {}
    // Runs even when SetUp failed partway, so errors from `ip` are ignored; deleting a namespace
    // also removes its veth end and, with it, the pair.
    ~NamespacePair() {
        RunCommand("ip", {"netns", "del", fLocal});
        RunCommand("ip", {"netns", "del", fPeer});
    }

    // Empty when set up, else what failed.
    QString SetUp() {
        // The order matters: namespaces must exist before `exec` or `-n` can use them, IPv6
        // defaults are switched off before the links are made so the new ends take that default,
        // and the default route is added last because its gateway must be reachable through an
        // addressed, up link.
        const QList<QStringList> steps = {
            {"netns", "add", fLocal},
            {"netns", "add", fPeer},
            {"netns", "exec", fLocal, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
            {"netns", "exec", fPeer, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
            {"-n", fLocal, "link", "add", "vqa", "type", "veth", "peer", "name", "vqb", "netns",
             fPeer},
            {"-n", fLocal, "addr", "add", QString(kLocalAddress) + "/30", "dev", "vqa"},
            {"-n", fPeer, "addr", "add", QString(kPeerAddress) + "/30", "dev", "vqb"},
            {"-n", fLocal, "link", "set", "vqa", "up"},
            {"-n", fPeer, "link", "set", "vqb", "up"},
            {"-n", fLocal, "route", "add", "default", "via", kPeerAddress},
        };
        // Stops at the first failing step and reports that command with its captured output.
        for (const QStringList& step : steps) {
            QString output;
            if (!RunCommand("ip", step, &output))
                return "ip " + step.join(' ') + ": " + output;
        }
        return {};
    }

    const QString& Local() const { return fLocal; }

private:
    QString fLocal;
    QString fPeer;
};

TEST(AdapterNamespace, UsageRowMatchesTheInterfaceCounters) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    NamespacePair namespaces;
    const QString failure = namespaces.SetUp();
    if (!failure.isEmpty())
        GTEST_SKIP() << "network namespaces are not available: " << failure.toStdString();

    // Merging stderr into stdout keeps the child's whole log for the failure messages below.
    QProcess inner;
    inner.setProcessChannelMode(QProcess::MergedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kPeerVariable, kPeerAddress);
    inner.setProcessEnvironment(environment);
    // Reruns this same test binary inside the local namespace, limited to the disabled test, which
    // gtest only runs when asked to.
    inner.start("ip", {"netns", "exec", namespaces.Local(), QCoreApplication::applicationFilePath(),
                       "--gtest_also_run_disabled_tests",
                       "--gtest_filter=AdapterNamespace.DISABLED_InsideTheNamespace"});
    ASSERT_TRUE(inner.waitForFinished(120'000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    // A zero exit code alone is not enough: a filter that matched nothing, or a skipped test, also
    // exits with 0 but does not print this line.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Run by the test above inside the namespace it made: its only interface is "vqa".
TEST(AdapterNamespace, DISABLED_InsideTheNamespace) {
    const QByteArray peer = qgetenv(kPeerVariable);
    ASSERT_FALSE(peer.isEmpty()) << "runs only inside the namespace of the test above";
    // A counter of 0 reads as "no previous sample": start from counters that moved.
    SendDatagrams(peer.constData(), 1, kPayload);
    QThread::msleep(100);
    TTestDatabase db;
    TAdapterListEx list(nullptr, &db.DB());
    // The first refresh is expected to list only "vqa".
    list.Refresh();
    ASSERT_EQ(list.Count(), 1);
    TAdapterItemEx& item = list[0];
    ASSERT_EQ(item.Name(), "vqa");
    ASSERT_TRUE(item.Active()) << "the interface has a default route";
    // Baselines are read after the first sample, so the deltas cover the same span as the samples
    // that SaveUsage writes.
    const uint64_t rxBefore = ReadCounter("vqa", "rx_bytes");
    const uint64_t txBefore = ReadCounter("vqa", "tx_bytes");

    SendDatagrams(peer.constData(), kDatagrams, kPayload);
    // One refresh before this loop plus three ticks gives the four history entries checked below.
    for (int tick = 0; tick < 3; ++tick) {
        QThread::msleep(1000);
        list.Refresh();
    }
    const uint64_t rxDelta = ReadCounter("vqa", "rx_bytes") - rxBefore;
    const uint64_t txDelta = ReadCounter("vqa", "tx_bytes") - txBefore;
    list.SaveUsage();

    // Frame headers add to the 200,000 payload bytes, so only a lower bound holds.
    EXPECT_GE(txDelta, uint64_t{kDatagrams} * kPayload);
    // Expects exactly one usage row, with its two columns joined as "rx|tx".
    EXPECT_EQ(db.Rows("SELECT DATA_IN, DATA_OUT FROM USAGE", 2),
              QStringList{QStringLiteral("%1|%2").arg(rxDelta).arg(txDelta)});
    EXPECT_EQ(list.RecvHistory.Count(), 4);

    // Links made now are found by the next tick, inactive for want of a gateway.
    ASSERT_TRUE(RunCommand("ip", {"link", "add", "vqc", "type", "veth", "peer", "name", "vqd"}));
    ASSERT_TRUE(RunCommand("ip", {"link", "set", "vqc", "up"}));
    ASSERT_TRUE(RunCommand("ip", {"link", "set", "vqd", "up"}));
    QThread::msleep(200);
    list.Refresh();
    // Three adapters: "vqa" plus both ends of the new pair.
    ASSERT_EQ(list.Count(), 3);
    EXPECT_FALSE(list[1].Active());
    EXPECT_FALSE(list[2].Active());
}

} // namespace
