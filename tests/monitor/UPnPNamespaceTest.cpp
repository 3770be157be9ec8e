// Discovery and counters against miniupnpd acting as the internet gateway of a network the
// test makes: this test process moves into a network namespace of its own, linked by one veth
// pair (the LAN, 10.217.0.0/24) to the gateway's namespace, and by another (the gateway's
// WAN interface, 192.0.2.0/24) on which the test makes traffic for the gateway to count.

#include "AdapterTestSupport.h"
#include "Core.Monitoring.h"
#include "Core.UPnP.h"
#include "Polling.h"
#include "PrivateNetwork.h"
#include "TestNamespaces.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kGatewayName = QStringLiteral("Velquar Test Gateway");
const QString kWanUdn = QStringLiteral("uuid:3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c");

// Sends that many datagrams of that size from the WAN side to the gateway's WAN address.
void SendToGatewayWan(int count, int size) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.2", &target.sin_addr);
    const QByteArray chunk(size, 'x');
    for (int i = 0; i < count; ++i)
        sendto(fd, chunk.constData(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target);
    close(fd);
}

// Bytes this namespace's end of the gateway's WAN link sent: what the gateway received.
uint64_t SentToGatewayWan() {
    QFile file(QStringLiteral("/proc/self/net/dev"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.trimmed().startsWith("vqwan0:"))
            return line.mid(line.indexOf(':') + 1).simplified().split(' ').value(8).toULongLong();
    return 0;
}

class MiniupnpdGateway : public testing::Test {
protected:
    void SetUp() override {
        fDaemon = QStandardPaths::findExecutable(QStringLiteral("miniupnpd"),
                                                 {"/usr/sbin", "/sbin", "/usr/bin"});
        if (fDaemon.isEmpty())
            GTEST_SKIP() << "miniupnpd (Debian package miniupnpd) is missing";
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        const QString ip = IpProgram();
        if (ip.isEmpty())
            GTEST_SKIP() << "the ip program (iproute2) is missing";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "unshare(CLONE_NEWNET) failed";
        fNamespace = TestNamespaceName(QStringLiteral("vqupnp"));
        const QList<QStringList> steps = {
            {"link", "set", "lo", "up"},
            {"netns", "add", fNamespace},
            {"link", "add", "vqlan0", "type", "veth", "peer", "name", "vqlan1", "netns",
             fNamespace},
            {"link", "add", "vqwan0", "type", "veth", "peer", "name", "vqwan1", "netns",
             fNamespace},
            {"addr", "add", "10.217.0.1/24", "dev", "vqlan0"},
            {"addr", "add", "192.0.2.1/24", "dev", "vqwan0"},
            {"link", "set", "vqlan0", "up"},
            {"link", "set", "vqwan0", "up"},
            {"-n", fNamespace, "addr", "add", "10.217.0.2/24", "dev", "vqlan1"},
            {"-n", fNamespace, "addr", "add", "192.0.2.2/24", "dev", "vqwan1"},
            {"-n", fNamespace, "link", "set", "lo", "up"},
            {"-n", fNamespace, "link", "set", "vqlan1", "up"},
            {"-n", fNamespace, "link", "set", "vqwan1", "up"},
            // Large datagrams whole: gigabytes cross in seconds.
            {"link", "set", "vqwan0", "mtu", "65535"},
            {"-n", fNamespace, "link", "set", "vqwan1", "mtu", "65535"},
        };
        for (const QStringList& step : steps)
            ASSERT_EQ(QProcess::execute(ip, step), 0) << step.join(' ').toStdString();
        StartDaemon(ip);
    }

    void TearDown() override {
        SetCounterSourceFactory(nullptr);
        FreeUPnPDiscovery();
        SetUPnPEndpoints({});
        if (fProcess.state() != QProcess::NotRunning) {
            fProcess.terminate();
            if (!fProcess.waitForFinished(5000))
                fProcess.kill();
            fProcess.waitForFinished(5000);
        }
        if (!fNamespace.isEmpty())
            QProcess::execute(IpProgram(), {"netns", "delete", fNamespace});
    }

    void StartDaemon(const QString& ip) {
        const QString config = fDir.filePath(QStringLiteral("miniupnpd.conf"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("ext_ifname=vqwan1\nlistening_ip=vqlan1\nhttp_port=5000\nenable_natpmp=no\n"
                   "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                   "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                   "friendly_name=" +
                   kGatewayName.toUtf8() +
                   "\nallow 1024-65535 10.217.0.0/24 1024-65535\n"
                   "deny 0-65535 0.0.0.0/0 0-65535\n");
        file.close();
        fProcess.setProcessChannelMode(QProcess::MergedChannels);
        fProcess.start(ip, {"netns", "exec", fNamespace, fDaemon, "-d", "-f", config, "-P",
                            fDir.filePath(QStringLiteral("miniupnpd.pid"))});
        ASSERT_TRUE(fProcess.waitForStarted(5000));
        // It answers once its HTTP server listens.
        QByteArray output;
        for (int i = 0;
             i < 50 && !output.contains("HTTP listening") && fProcess.state() == QProcess::Running;
             ++i) {
            fProcess.waitForReadyRead(100);
            output += fProcess.readAll();
        }
        if (!output.contains("HTTP listening"))
            GTEST_SKIP() << "miniupnpd did not start: " << output.toStdString();
    }

    static TUPnPEndpoints QuickTicks() {
        TUPnPEndpoints endpoints;
        endpoints.TickMs = 100;
        return endpoints;
    }

    QString fDaemon;
    QString fNamespace;
    QTemporaryDir fDir;
    QProcess fProcess;
};

// The search goes out from this machine's addresses to the SSDP multicast group, as it does
// for users; the gateway's WAN counter service is found and answers its counters.
TEST_F(MiniupnpdGateway, DiscoversTheGatewayAndReadsItsCounters) {
    TUPnPDiscovery discovery(QuickTicks());
    discovery.start();
    TUPnPServiceItem item;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(discovery.Services);
        for (const auto& [usn, list] : discovery.Services.Lists)
            if (list->Items.contains(kWanUdn))
                item = list->Items[kWanUdn];
        return !item.ControlURL.isEmpty();
    }));
    EXPECT_EQ(item.FriendlyName, kGatewayName);
    EXPECT_EQ(item.ServiceId, QStringLiteral("urn:upnp-org:serviceId:WANCommonIFC1"));
    EXPECT_EQ(item.ControlURL, QStringLiteral("http://10.217.0.2:5000/ctl/CmnIfCfg"));

    const uint32_t before = UPnPGetTotalBytesReceived(item);
    const uint32_t packetsBefore = UPnPGetTotalPacketsReceived(item);
    SendToGatewayWan(20, 1000);
    EXPECT_TRUE(WaitFor([&] { return UPnPGetTotalBytesReceived(item) - before >= 20000; }));
    EXPECT_GE(UPnPGetTotalPacketsReceived(item) - packetsBefore, 20u);
    UPnPGetTotalBytesSent(item);
    UPnPGetTotalPacketsSent(item);
}

// A UPnP router adapter, as the router dialog stores it, counts the gateway's WAN traffic.
TEST_F(MiniupnpdGateway, AUPnPRouterAdapterCountsTheGatewaysTraffic) {
    SetUPnPEndpoints(QuickTicks());
    SetCounterSourceFactory(NewRemoteDevice);
    const QString name = QStringLiteral(R"({"udn":"%1","name":"%2"})").arg(kWanUdn, kGatewayName);
    TTestDatabase db;
    db.InsertAdapter(name, akUPnP, kGatewayName + QStringLiteral(" WANCommonIFC1"));
    TAdapterItem adapter(akUPnP, name, kGatewayName + QStringLiteral(" WANCommonIFC1"));
    adapter.SetActive(true);
    // A first reading above 0, from which the adapter counts.
    SendToGatewayWan(1, 1000);
    ASSERT_TRUE(WaitFor([&] { return adapter.Device()->BytesIn() != 0; }));
    adapter.PollDevice(db.DB());
    SendToGatewayWan(30, 1000);
    EXPECT_TRUE(WaitFor([&] {
        adapter.PollDevice(db.DB());
        return adapter.PendingIn() >= 30000;
    }));
    EXPECT_FALSE(adapter.HasDeviceError());
    EXPECT_EQ(adapter.Device()->ToString(), kGatewayName);
    adapter.SetActive(false);
}

// The gateway's 32-bit counter wraps while it does not answer (paused): the adapter counts
// across the top of the counter what the gateway received meanwhile.
TEST_F(MiniupnpdGateway, ACounterThatWrapsWhileTheGatewayIsSilentIsCounted) {
    SetUPnPEndpoints(QuickTicks());
    SetCounterSourceFactory(NewRemoteDevice);
    // Up to about 150 MB below 2^32.
    SendToGatewayWan(int((0x100000000u - 150'000'000u) / 60'030), 60'000);
    const QString name = QStringLiteral(R"({"udn":"%1","name":"%2"})").arg(kWanUdn, kGatewayName);
    TTestDatabase db;
    db.InsertAdapter(name, akUPnP, kGatewayName);
    TAdapterItem adapter(akUPnP, name, kGatewayName);
    adapter.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return adapter.Device()->BytesIn() > 0xF0000000u; }, 20000))
        << adapter.Device()->BytesIn();
    adapter.PollDevice(db.DB());
    const uint64_t start = SentToGatewayWan();

    ASSERT_EQ(kill(pid_t(fProcess.processId()), SIGSTOP), 0);
    SendToGatewayWan(7000, 60'000);
    bool failed = false;
    for (int i = 0; i < 8; ++i) {
        QThread::msleep(500);
        adapter.PollDevice(db.DB());
        failed = failed || adapter.HasDeviceError();
    }
    kill(pid_t(fProcess.processId()), SIGCONT);
    EXPECT_TRUE(failed) << "the adapter never saw the gateway silent";
    const uint64_t carried = SentToGatewayWan() - start;
    EXPECT_TRUE(WaitFor([&] {
        adapter.PollDevice(db.DB());
        return adapter.PendingIn() >= carried;
    }));
    std::printf("carried %llu bytes, booked %llu\n", (unsigned long long)carried,
                (unsigned long long)adapter.PendingIn());
    EXPECT_NEAR(double(adapter.PendingIn()), double(carried), carried / 100.0);
    adapter.SetActive(false);
}

} // namespace
