// A machine that forwards traffic between other hosts: the test's namespace routes between
// a client and a server namespace, and its collector captures the frames it forwards. Those
// flows are no socket's here: they must neither make the collector look for sockets nor
// count for a local program. Nor does a quiet link make it read the socket table again.

#include "CaptureNetwork.h"
#include "Core.ProcessTrack.Linux.h"
#include "TestNamespaces.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr char kRouterAddress[] = "203.0.113.1";
constexpr char kServerAddress[] = "198.51.100.2";

class ForwardedFlow : public testing::Test {
public:
    static void SetUpTestSuite() { fSkip = Prepare(); }

    static void TearDownTestSuite() {
        for (const QString& peer : {ClientName(), ServerName()})
            QProcess::execute(IpProgram(), {"netns", "delete", peer});
    }

protected:
    void SetUp() override {
        if (!fSkip.isEmpty())
            GTEST_SKIP() << fSkip.toStdString();
    }

    static QString ClientName() {
        static const QString name = TestNamespaceName(QStringLiteral("vq32c"));
        return name;
    }
    static QString ServerName() {
        static const QString name = TestNamespaceName(QStringLiteral("vq32s"));
        return name;
    }

    // Client 203.0.113.2 -- vq32a 203.0.113.1 (this namespace) vq32c 198.51.100.1 -- server
    // 198.51.100.2, with this namespace forwarding between them.
    static QString Prepare() {
        const QString failure = EnterCaptureNetwork();
        if (!failure.isEmpty())
            return failure;
        const QString client = ClientName();
        const QString server = ServerName();
        const QList<QStringList> steps = {
            {"netns", "add", client},
            {"netns", "add", server},
            {"link", "add", "vq32a", "type", "veth", "peer", "name", "vq32b", "netns", client},
            {"link", "add", "vq32c", "type", "veth", "peer", "name", "vq32d", "netns", server},
            {"addr", "add", "203.0.113.1/24", "dev", "vq32a"},
            {"addr", "add", "198.51.100.1/24", "dev", "vq32c"},
            {"-n", client, "addr", "add", "203.0.113.2/24", "dev", "vq32b"},
            {"-n", server, "addr", "add", "198.51.100.2/24", "dev", "vq32d"},
            {"link", "set", "vq32a", "up"},
            {"link", "set", "vq32c", "up"},
            {"-n", client, "link", "set", "vq32b", "up"},
            {"-n", server, "link", "set", "vq32d", "up"},
            {"-n", client, "route", "add", "default", "via", "203.0.113.1"},
            {"-n", server, "route", "add", "default", "via", "198.51.100.1"},
        };
        if (QString failed = RunIpSteps(steps); !failed.isEmpty())
            return failed;
        QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
        if (!forwarding.open(QIODevice::WriteOnly) || forwarding.write("1") != 1)
            return QStringLiteral("cannot switch forwarding on");
        return QString();
    }

    // From the client namespace: `count` datagrams of `size` bytes to `target`, one every
    // intervalMs, the first to firstPort and each next one portStep further (with a step, each
    // a new flow).
    static void SendFromClient(const char* target, uint16_t firstPort, int portStep, int count,
                               int size, int intervalMs) {
        std::thread sender([=] {
            const int client =
                open(("/run/netns/" + ClientName().toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(client, 0);
            ASSERT_EQ(setns(client, CLONE_NEWNET), 0);
            close(client);
            const TDescriptor out(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{AF_INET, 0, {inet_addr(target)}, {}};
            const std::vector<char> payload(size_t(size), 'f');
            for (int i = 0; i < count; ++i) {
                address.sin_port = htons(uint16_t(firstPort + i * portStep));
                EXPECT_EQ(sendto(out.Get(), payload.data(), payload.size(), 0,
                                 reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                          size);
                std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            }
        });
        sender.join();
    }

    // Bytes the store holds for this test program.
    uint64_t OwnBytes() {
        TProcessTrackLock lock(fTrack);
        const TProcessItem* self = lock.Processes().Find(uint32_t(getpid()));
        uint64_t rx = 0;
        uint64_t tx = 0;
        if (self)
            self->GetTotals(rx, tx);
        return rx + tx;
    }

    // When the store last took the counters of this program's socket on that local port; 0
    // when it holds none.
    // The last update and the bytes of this process's connections on that local port; no
    // update (0) without one.
    std::pair<uint64_t, uint64_t> Entry(uint16_t localPort) {
        TProcessTrackLock lock(fTrack);
        std::pair<uint64_t, uint64_t> entry{0, 0};
        if (const TProcessItem* self = lock.Processes().Find(uint32_t(getpid())))
            for (const auto& [key, connection] : self->Connections)
                if (connection->Endpoints.LocalPort == localPort)
                    entry = {connection->LastTick,
                             entry.second + connection->TotalRx + connection->TotalTx};
        return entry;
    }

    static QString fSkip;
    TProcessTrack fTrack;
    TCustomRanges fRanges;
};

QString ForwardedFlow::fSkip;

TEST_F(ForwardedFlow, FlowsThatNoSocketTakesAskForNoSocketScan) {
    TPlatformProcessCollector collector(fTrack, fRanges, QStringLiteral("/proc"),
                                        VQ_CAPTURE_HELPER);
    std::atomic<int> scansAsked{0};
    collector.SetOnNewFlow([&scansAsked] { ++scansAsked; });
    const uint64_t framesBefore = collector.Frames();
    // 100 new flows a second, each a scan (at most every 20 ms) if it were looked for.
    SendFromClient(kServerAddress, 20000, 1, 150, 32, 10);
    QThread::msleep(300);
    EXPECT_GE(collector.Frames() - framesBefore, 150u) << "the forwarded frames were captured";
    EXPECT_EQ(scansAsked.load(), 0) << "flows between other hosts";
    SendFromClient(kRouterAddress, 20000, 1, 50, 32, 10);
    QThread::msleep(300);
    EXPECT_EQ(scansAsked.load(), 0) << "flows to closed ports of this machine";

    // A socket opened after the last scan: its owner is looked for at once, without a scan,
    // and its datagrams are its.
    const TDescriptor local(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address{AF_INET, htons(21000), {inet_addr(kRouterAddress)}, {}};
    ASSERT_EQ(bind(local.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    SendFromClient(kRouterAddress, 21000, 0, 3, 32, 10);
    QThread::msleep(300);
    collector.Collect();
    EXPECT_GT(OwnBytes(), 0u);
}

TEST_F(ForwardedFlow, MasqueradedFlowsAskForNoSocketScan) {
    const QString iptables =
        QStandardPaths::findExecutable(QStringLiteral("iptables"), {"/usr/sbin", "/sbin"});
    if (iptables.isEmpty())
        GTEST_SKIP() << "iptables is missing";
    if (QProcess::execute(
            iptables, {"-t", "nat", "-A", "POSTROUTING", "-o", "vq32c", "-j", "MASQUERADE"}) != 0)
        GTEST_SKIP() << "iptables cannot masquerade here";
    TPlatformProcessCollector collector(fTrack, fRanges, QStringLiteral("/proc"),
                                        VQ_CAPTURE_HELPER);
    std::atomic<int> scansAsked{0};
    collector.SetOnNewFlow([&scansAsked] { ++scansAsked; });
    // The server sees them come from this machine's 198.51.100.1.
    SendFromClient(kServerAddress, 20000, 1, 100, 32, 10);
    QThread::msleep(300);
    EXPECT_EQ(scansAsked.load(), 0);
}

TEST_F(ForwardedFlow, ForwardedDatagramsAreNotTheTrafficOfALocalProgram) {
    // A program here takes datagrams to port 7032 on every address.
    constexpr uint16_t kPort = 7032;
    const TDescriptor local(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any{AF_INET, htons(kPort), {INADDR_ANY}, {}};
    ASSERT_EQ(bind(local.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
    TPlatformProcessCollector collector(fTrack, fRanges, QStringLiteral("/proc"),
                                        VQ_CAPTURE_HELPER);
    collector.Collect();
    // The server's port 7032, through this machine.
    SendFromClient(kServerAddress, kPort, 0, 40, 1000, 1);
    QThread::msleep(300);
    collector.Collect();
    EXPECT_EQ(OwnBytes(), 0u);

    SendFromClient(kRouterAddress, kPort, 0, 1, 1000, 0);
    QThread::msleep(300);
    collector.Collect();
    EXPECT_GE(OwnBytes(), 1000u) << "the program's own datagram counts";
}

TEST_F(ForwardedFlow, LocalAddressesFollowTheInterfaces) {
    TLocalAddresses addresses;
    addresses.Update();
    EXPECT_TRUE(addresses.Contains(TestAddr(kRouterAddress)));
    EXPECT_TRUE(addresses.Contains(TestAddr("198.51.100.1")));
    EXPECT_FALSE(addresses.Contains(TestAddr(kServerAddress)));
    EXPECT_FALSE(addresses.Contains(TestAddr("2001:db8:32::1")));

    ASSERT_EQ(QProcess::execute(IpProgram(), {"addr", "add", "192.0.2.32/32", "dev", "vq32a"}), 0);
    ASSERT_EQ(QProcess::execute(IpProgram(),
                                {"addr", "add", "2001:db8:32::1/64", "dev", "vq32a", "nodad"}),
              0);
    addresses.Update();
    EXPECT_TRUE(addresses.Contains(TestAddr("192.0.2.32")));
    EXPECT_TRUE(addresses.Contains(TestAddr("2001:db8:32::1")));

    ASSERT_EQ(QProcess::execute(IpProgram(), {"addr", "del", "192.0.2.32/32", "dev", "vq32a"}), 0);
    addresses.Update();
    EXPECT_FALSE(addresses.Contains(TestAddr("192.0.2.32")));
    EXPECT_TRUE(addresses.Contains(TestAddr(kRouterAddress)));
}

TEST_F(ForwardedFlow, AQuietTableIsReadAgainOnlyWhenAnOwnerLetsGoOfASocket) {
    std::optional<TDescriptor> listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address{AF_INET, htons(21001), {inet_addr(kRouterAddress)}, {}};
    ASSERT_EQ(bind(listener->Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    ASSERT_EQ(listen(listener->Get(), 1), 0);
    constexpr uint64_t kRescanMs = 200;
    TPlatformProcessCollector collector(fTrack, fRanges, QStringLiteral("/proc"), VQ_CAPTURE_HELPER,
                                        kRescanMs);
    const auto listed = [&collector] {
        const std::vector<TNetStatItem>& items = collector.Table().Items();
        return std::any_of(items.begin(), items.end(),
                           [](const TNetStatItem& item) { return item.LocalPort == 21001; });
    };
    ASSERT_TRUE(listed());
    // Frames of the links (neighbour discovery) may still pass: a quiet span is waited for.
    bool quiet = false;
    for (int attempt = 0; attempt < 10 && !quiet; ++attempt) {
        const uint64_t dumps = SocketDumps().Count();
        const uint64_t frames = collector.Frames();
        for (int pass = 0; pass < 3; ++pass) {
            QThread::msleep(kRescanMs + 50);
            collector.Collect();
        }
        quiet = collector.Frames() == frames;
        if (quiet) {
            EXPECT_EQ(SocketDumps().Count(), dumps)
                << "no frame came and the owner holds its socket";
        }
    }
    if (!quiet)
        GTEST_SKIP() << "frames kept passing the test's interfaces";

    const uint64_t dumps = SocketDumps().Count();
    listener.reset();
    QThread::msleep(kRescanMs + 50);
    collector.Collect();
    EXPECT_EQ(SocketDumps().Count(), dumps + 1);
    EXPECT_FALSE(listed()) << "a closed socket is dropped without any frame";

    // Its entry leaves once its last counts had time to come. Bound to a public address its
    // traffic counts: its program has an entry for it, which it gave nothing.
    QThread::msleep(1000);
    for (int pass = 0; pass < 2; ++pass) {
        QThread::msleep(kRescanMs + 50);
        collector.Collect();
    }
    const auto [lastSeen, carried] = Entry(21001);
    EXPECT_NE(lastSeen, 0u) << "no entry for the listening socket";
    EXPECT_EQ(carried, 0u) << "a listening socket carries nothing";
    EXPECT_TRUE(collector.Quiet());
}

// Collects until a pass finds no frame came since the one before; false when frames kept
// passing the test's interfaces.
bool AwaitQuiet(TPlatformProcessCollector& collector) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint64_t frames = collector.Frames();
        collector.Collect();
        if (collector.Quiet() && collector.Frames() == frames)
            return true;
        QThread::msleep(100);
    }
    return false;
}

// A quiet capture is passed over until its periodic check of the sockets is due or a frame
// comes; the first datagram after the quiet stretch is counted at the next pass.
TEST_F(ForwardedFlow, AQuietCaptureWantsAPassForEachFrameAndEachCheck) {
    constexpr uint16_t kPort = 21002;
    const TDescriptor local(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address{AF_INET, htons(kPort), {inet_addr(kRouterAddress)}, {}};
    ASSERT_EQ(bind(local.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    constexpr uint64_t kRescanMs = 400;
    TPlatformProcessCollector collector(fTrack, fRanges, QStringLiteral("/proc"), VQ_CAPTURE_HELPER,
                                        kRescanMs);
    if (!AwaitQuiet(collector))
        GTEST_SKIP() << "frames kept passing the test's interfaces";
    QThread::msleep(kRescanMs + 50);
    EXPECT_FALSE(collector.Quiet()) << "the periodic check is due";
    if (!AwaitQuiet(collector))
        GTEST_SKIP() << "frames kept passing the test's interfaces";

    fRanges.Parse(QStringLiteral("10.32.0.0/16"), false);
    EXPECT_FALSE(collector.Quiet()) << "the custom ranges changed";
    fRanges.Parse(QString(), false);
    if (!AwaitQuiet(collector))
        GTEST_SKIP() << "frames kept passing the test's interfaces";

    const uint64_t frames = collector.Frames();
    SendFromClient(kRouterAddress, kPort, 0, 1, 1000, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return collector.Frames() != frames; }, 2000));
    EXPECT_FALSE(collector.Quiet()) << "a frame came";
    collector.Collect();
    EXPECT_GE(OwnBytes(), 1000u) << "the datagram after the quiet stretch";
}

} // namespace
