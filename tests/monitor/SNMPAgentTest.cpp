#include "AdapterTestSupport.h"
#include "Core.Monitoring.h"
#include "Core.SNMP.h"
#include "Polling.h"
#include "PrivateNetwork.h"
#include "SharedSecretStore.h"
#include "SnmpAgentSupport.h"
#include "TestDatagrams.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>

namespace {

struct TCredentials {
    const char* Label;
    int Version;
    const char* User;
    uint8_t AuthPriv;
    uint8_t AuthType;
    uint8_t PrivType;
};

void PrintTo(const TCredentials& credentials, std::ostream* os) {
    *os << credentials.Label;
}

TCommInfo SettingsFor(const TCredentials& credentials) {
    TCommInfo settings;
    settings.Target = QStringLiteral("127.0.0.1");
    settings.Version = credentials.Version;
    settings.Community = QLatin1String(SnmpdProcess::kCommunity);
    settings.Username = QLatin1String(credentials.User);
    settings.AuthPriv = credentials.AuthPriv;
    settings.AuthType = credentials.AuthType;
    settings.PrivType = credentials.PrivType;
    settings.AuthPass = QLatin1String(SnmpdProcess::kAuthPass);
    settings.PrivPass = QLatin1String(SnmpdProcess::kPrivPass);
    return settings;
}

QString IfIndexOf(const QString& name) {
    QFile file(QStringLiteral("/sys/class/net/%1/ifindex").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll().trimmed());
}

// One agent for the tests of a suite, stopped while the application object still lives.
template <class TParam> class WithSnmpd : public testing::TestWithParam<TParam> {
protected:
    static void SetUpTestSuite() { fAgent = std::make_unique<SnmpdProcess>(); }
    static void TearDownTestSuite() { fAgent.reset(); }

    void SetUp() override {
        if (!fAgent->Failure.isEmpty())
            GTEST_SKIP() << fAgent->Failure.toStdString();
        SetSNMPAgentPort(fAgent->Port);
    }

private:
    static inline std::unique_ptr<SnmpdProcess> fAgent;
};

using SNMPAgentTest = WithSnmpd<TCredentials>;

TEST_P(SNMPAgentTest, ReadsInterfacesCountersAndTheSystemGroup) {
    TCommInfo settings = SettingsFor(GetParam());
    QStringList interfaces;
    ASSERT_TRUE(SNMPGetInterfaces(settings, interfaces)) << settings.LastError.toStdString();
    ASSERT_TRUE(interfaces.contains(QStringLiteral("lo")));

    // Every interface that is up is found in its own row.
    for (const QString& name : interfaces) {
        uint32_t inOctets = 0, outOctets = 0, inPackets = 0, outPackets = 0;
        TCommInfo fresh = SettingsFor(GetParam());
        ASSERT_TRUE(SNMPGetCounters(fresh, name, inOctets, outOctets, inPackets, outPackets))
            << name.toStdString() << ": " << fresh.LastError.toStdString();
        EXPECT_TRUE(fresh.InstanceCached);
        if (!IfIndexOf(name).isEmpty()) {
            EXPECT_EQ(fresh.DescrOID, QStringLiteral("1.3.6.1.2.1.2.2.1.2.") + IfIndexOf(name));
        }
    }

    uint32_t inOctets = 0, outOctets = 0, inPackets = 0, outPackets = 0;
    ASSERT_TRUE(SNMPGetCounters(settings, QStringLiteral("lo"), inOctets, outOctets, inPackets,
                                outPackets));
    EXPECT_GT(inOctets, 0u);
    // The cached row is read again with one Get.
    uint32_t laterIn = 0;
    ASSERT_TRUE(
        SNMPGetCounters(settings, QStringLiteral("lo"), laterIn, outOctets, inPackets, outPackets));
    EXPECT_GE(laterIn, inOctets);

    QStringList values;
    ASSERT_TRUE(SNMPGetSystemInfo(settings, values)) << settings.LastError.toStdString();
    ASSERT_EQ(values.size(), 4);
    EXPECT_EQ(values[0], QLatin1String(SnmpdProcess::kSysName));
    EXPECT_EQ(values[2], QLatin1String(SnmpdProcess::kSysContact));
    EXPECT_EQ(values[3], QLatin1String(SnmpdProcess::kSysLocation));
}

INSTANTIATE_TEST_SUITE_P(Versions, SNMPAgentTest,
                         testing::Values(TCredentials{"v1", 1, "", 0, 0, 0},
                                         TCredentials{"v2c", 2, "", 0, 0, 0},
                                         TCredentials{"v3_noAuthNoPriv", 3, "vqnone", 0, 0, 0},
                                         TCredentials{"v3_MD5", 3, "vqmd5", 1, 0, 0},
                                         TCredentials{"v3_SHA_AES", 3, "vqaes", 2, 1, 2},
                                         TCredentials{"v3_SHA_DES", 3, "vqdes", 2, 1, 0},
                                         TCredentials{"v3_SHA_AES256", 3, "vqaes256", 2, 1, 4}),
                         [](const testing::TestParamInfo<TCredentials>& param) {
                             return param.param.Label;
                         });

class SNMPRouterTest : public SNMPAgentTest {};

// Wrong settings fail with a reason that never repeats a secret.
TEST_F(SNMPRouterTest, WrongCredentialsFailWithAReasonWithoutSecrets) {
    const struct {
        TCredentials Credentials;
        const char* Community;
        const char* AuthPass;
        const char* PrivPass;
        const char* Reason;
    } cases[] = {
        {{"", 2, "", 0, 0, 0}, "wrong-community", "", "", "No reply"},
        {{"", 3, "vqunknown", 1, 1, 0}, "", "secret-auth-1", "", "Unknown user name"},
        {{"", 3, "vqaes", 2, 1, 2},
         "",
         "secret-auth-2",
         "secret-priv-2",
         "Wrong authentication password"},
        {{"", 3, "vqaes", 2, 0, 2},
         "",
         SnmpdProcess::kAuthPass,
         "secret-priv-3",
         "Wrong authentication password"},
        {{"", 3, "vqaes", 2, 1, 2}, "", SnmpdProcess::kAuthPass, "secret-priv-4", ""},
        {{"", 3, "vqmd5", 2, 0, 2}, "", SnmpdProcess::kAuthPass, "secret-priv-5", "security level"},
    };
    for (const auto& c : cases) {
        TCommInfo settings = SettingsFor(c.Credentials);
        settings.Community = QLatin1String(c.Community);
        settings.AuthPass = QLatin1String(c.AuthPass);
        settings.PrivPass = QLatin1String(c.PrivPass);
        QStringList values;
        EXPECT_FALSE(SNMPGetSystemInfo(settings, values)) << c.Reason;
        EXPECT_TRUE(values.isEmpty());
        EXPECT_TRUE(settings.LastError.contains(QLatin1String(c.Reason)))
            << settings.LastError.toStdString();
        for (const char* secret : {c.Community, c.AuthPass, c.PrivPass})
            if (*secret) {
                EXPECT_FALSE(settings.LastError.contains(QLatin1String(secret)));
            }
    }
}

// The 64-bit counters of the extended interface table read through the same client.
TEST_F(SNMPRouterTest, ReadsTheExtendedTablesCounter64) {
    const QString index = IfIndexOf(QStringLiteral("lo"));
    if (index.isEmpty())
        GTEST_SKIP() << "no ifindex for lo";
    TCommInfo settings = SettingsFor({"", 2, "", 0, 0, 0});
    const auto sender = SNMPCreateSender(settings);
    sender->Query.AddBinding(QStringLiteral("1.3.6.1.2.1.31.1.1.1.6.") + index);
    ASSERT_TRUE(sender->SendRequest()) << sender->LastError.toStdString();
    ASSERT_EQ(sender->Reply.Bindings.size(), 1u);
    EXPECT_EQ(sender->Reply.Bindings[0].ValueType, btCounter64);
    EXPECT_GT(sender->Reply.Bindings[0].Value.toULongLong(), 0u);
}

const QString kV3Config = QStringLiteral(
    "{\"wanifname\":\"lo\",\"target\":\"127.0.0.1\",\"version\":3,\"username\":\"vqaes\","
    "\"authpass\":\"vq-auth-pass\",\"privpass\":\"vq-priv-pass\",\"authpriv\":2,"
    "\"authtype\":1,\"privtype\":2}");

// A router adapter's poll thread against the agent; a store that refuses the passwords
// leaves them in the configuration.
TEST_F(SNMPRouterTest, ADevicePollsTheRouterOnceASecond) {
    const QString config = kV3Config;
    auto store = std::make_shared<SharedSecretStore>();
    store->SetAvailable(false);
    TSNMPDevice device(store);
    device.SetConfig(config);
    device.Start();
    for (int i = 0; i < 50 && device.BytesIn() == 0; ++i)
        QThread::msleep(100);
    EXPECT_GT(device.BytesIn(), 0u);
    EXPECT_GT(device.PacketsOut(), 0u);
    EXPECT_FALSE(device.Error());
    EXPECT_EQ(device.GetConfig(), config);
    EXPECT_EQ(device.ToString(), QStringLiteral("127.0.0.1 lo"));

    // Another interface name: the poll fails with the reason, the packet counters stay.
    device.SetConfig(QString(config).replace(QStringLiteral("\"lo\""), QStringLiteral("\"x9\"")));
    const uint32_t before = device.PacketsIn();
    for (int i = 0; i < 50 && device.LastError().isEmpty(); ++i)
        QThread::msleep(100);
    EXPECT_EQ(device.LastError(), QStringLiteral("No interface \"x9\""));
    EXPECT_GE(device.PacketsIn(), before);
    EXPECT_TRUE(device.Error());
}

// An active router adapter with its row, reading the agent's loopback interface through the
// poll thread the program installs.
struct TLoopbackRouter {
    TLoopbackRouter() {
        SetCounterSourceFactory(NewRemoteDevice);
        Db.InsertAdapter(kName, akSNMP, QStringLiteral("router"));
        Item.SetActive(true);
    }
    ~TLoopbackRouter() {
        Item.SetActive(false);
        SetCounterSourceFactory(nullptr);
    }

    static inline const QString kName = QStringLiteral(
        R"({"wanifname":"lo","target":"127.0.0.1","version":2,"community":"vq-community"})");
    TTestDatabase Db;
    TAdapterItem Item{akSNMP, kName, QStringLiteral("router")};
};
// SNMPv3 passwords move from the configuration into the secret store, and the configuration
// names them from then on. A router whose passwords the store cannot give shows why, and is
// read as soon as the store answers.
TEST_F(SNMPRouterTest, TheV3PasswordsLiveInTheSecretStore) {
    auto store = std::make_shared<SharedSecretStore>();
    QString moved;
    {
        TSNMPDevice device(store);
        device.SetConfig(kV3Config);
        device.Start();
        ASSERT_TRUE(WaitFor([&] { return device.GetConfig() != kV3Config; }));
        EXPECT_TRUE(WaitFor([&] { return device.BytesIn() > 0; }));
        moved = device.GetConfig();
    }
    EXPECT_FALSE(moved.contains(QLatin1String(SnmpdProcess::kAuthPass)));
    EXPECT_FALSE(moved.contains(QLatin1String(SnmpdProcess::kPrivPass)));
    TSNMPConfig stored;
    ASSERT_TRUE(stored.LoadFromJSON(moved));
    ASSERT_TRUE(stored.TakePasswordsSecret(store->Read(stored.SecretKey).value_or(QString())));
    EXPECT_EQ(stored.CommInfo.AuthPass, QLatin1String(SnmpdProcess::kAuthPass));
    EXPECT_EQ(stored.CommInfo.PrivPass, QLatin1String(SnmpdProcess::kPrivPass));

    store->SetAvailable(false);
    TSNMPDevice device(store);
    device.SetConfig(moved);
    device.Start();
    ASSERT_TRUE(WaitFor([&] { return device.Error(); }));
    EXPECT_TRUE(device.LastError().contains(QLatin1String("secret store")))
        << device.LastError().toStdString();
    EXPECT_EQ(device.BytesIn(), 0u);
    store->SetAvailable(true);
    EXPECT_TRUE(WaitFor([&] { return device.BytesIn() > 0 && !device.Error(); }));
    EXPECT_EQ(device.GetConfig(), moved);
}

// A router adapter of the registry with the poll thread the program installs.
TEST_F(SNMPRouterTest, ARouterAdapterCountsTheRoutersTraffic) {
    TLoopbackRouter router;
    TAdapterItem& item = router.Item;
    ASSERT_NE(item.Device(), nullptr);
    // The agent refreshes its interface counters every few seconds.
    for (int i = 0; i < 15 && item.PendingIn() == 0; ++i) {
        QThread::msleep(1000);
        item.PollDevice(router.Db.DB());
    }
    EXPECT_GT(item.PendingIn(), 0u);
    EXPECT_FALSE(item.HasDeviceError());
    EXPECT_EQ(item.Name(), TLoopbackRouter::kName);
    EXPECT_EQ(router.Db.AdapterNames(), QStringList{TLoopbackRouter::kName});
}

struct RouterFault {
    const char* Name;
    const char* Config;
};

void PrintTo(const RouterFault& fault, std::ostream* os) {
    *os << fault.Name;
}

class SNMPRouterFault : public WithSnmpd<RouterFault> {
protected:
    void TearDown() override { SetCounterSourceFactory(nullptr); }
};

// A router adapter whose router cannot be read shows the device error, its details name the
// router alone, and its ADAPTER row keeps its configuration (target and credentials) as it
// stood.
TEST_P(SNMPRouterFault, SetsTheDeviceErrorAndKeepsTheStoredConfiguration) {
    SetCounterSourceFactory(NewRemoteDevice);
    const QString name = QLatin1String(GetParam().Config);
    TTestDatabase db;
    db.InsertAdapter(name, akSNMP, QStringLiteral("router"));
    TAdapterItemEx item(akSNMP, name, QStringLiteral("router"));
    item.SetActive(true);
    for (int i = 0; i < 100 && !item.HasDeviceError(); ++i)
        QThread::msleep(50);
    EXPECT_TRUE(item.HasDeviceError());
    item.PollDevice(db.DB());
    EXPECT_EQ(item.Name(), name);
    EXPECT_EQ(db.AdapterNames(), QStringList{name});
    QString details;
    ASSERT_TRUE(item.GetDetails(details));
    EXPECT_FALSE(details.contains(u'\n')) << "the router alone: " << details.toStdString();
    const QString reason = item.Device()->LastError();
    EXPECT_FALSE(reason.isEmpty());
    for (const char* secret : {"vq-community", "wrong-community"})
        for (const QString& text : {details, reason})
            EXPECT_FALSE(text.contains(QLatin1String(secret))) << text.toStdString();
    item.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(
    SNMP, SNMPRouterFault,
    testing::Values(
        RouterFault{
            "UnreadableConfiguration",
            R"({"wanifname":"lo","target":"127.0.0.1","version":2,"community":"vq-community")"},
        RouterFault{
            "WrongCommunityIsNotAnswered",
            R"({"wanifname":"lo","target":"127.0.0.1","version":2,"community":"wrong-community"})"},
        RouterFault{
            "NoAgentAtTheAddress",
            R"({"wanifname":"lo","target":"127.17.0.9","version":2,"community":"vq-community"})"},
        RouterFault{
            "NameDoesNotResolve",
            R"({"wanifname":"lo","target":"no-such-router.invalid","version":1,"community":"vq-community"})"},
        RouterFault{
            "NoSuchInterface",
            R"({"wanifname":"x9","target":"127.0.0.1","version":2,"community":"vq-community"})"}),
    [](const auto& test) { return std::string(test.param.Name); });

// Bytes received by an interface of this network namespace (sysfs shows the namespace it was
// mounted in, /proc/self/net the thread's own).
uint64_t Received(const QByteArray& interface) {
    QFile file(QStringLiteral("/proc/self/net/dev"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.trimmed().startsWith(interface + ':'))
            return line.mid(line.indexOf(':') + 1).simplified().split(' ').value(0).toULongLong();
    return 0;
}

uint64_t LoopbackReceived() {
    return Received("lo");
}

// Samples the adapter every half second for that long; whether it showed the device error.
bool SampleFor(TAdapterItem& item, TSQLiteDBEx& db, int ms,
               const std::function<bool()>& done = nullptr) {
    bool failed = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && !(done && done())) {
        QThread::msleep(500);
        item.PollDevice(db);
        failed = failed || item.HasDeviceError();
    }
    return failed;
}

// Brings the loopback's received byte counter to about `remaining` below the next multiple
// of 2^32, in datagrams of 60,000 bytes.
void BringLoopbackBelowAWrap(uint64_t remaining) {
    constexpr uint64_t kDatagram = 60'000;
    for (;;) {
        const uint64_t low = LoopbackReceived() & 0xFFFFFFFFu;
        const uint64_t left = 0x100000000u - low;
        if (left <= remaining + 2 * kDatagram)
            return;
        SendDatagrams("127.0.0.1", int((left - remaining) / (2 * kDatagram)) + 1, int(kDatagram));
    }
}

// A real agent that stops answering (paused) for a few seconds while traffic flows, its
// interface's 32-bit counters in the upper half: the adapter books what the interface
// carried, never a wrap over the polls that failed, and across the top of the counter when
// it wrapped meanwhile.
TEST(SNMPRouterOutage, WhatTheInterfaceCarriedWhileTheAgentWasSilentIsCounted) {
    if (const QString failure = EnterPrivateNetwork(); !failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    const struct {
        const char* Label;
        // How far below the next multiple of 2^32 the counter starts.
        uint64_t BelowWrap;
        int DatagramsBefore;
        int DatagramsDuring;
        bool Wraps;
    } cases[] = {
        // The namespace's own loopback counts from 0: about 2.3 GB take it above 2^31.
        {"StopsAnswering", 0x100000000u - 2'300'000'000u, 200, 200, false},
        {"WrapsMeanwhile", 150'000'000, 0, 7000, true},
    };
    for (const auto& c : cases) {
        BringLoopbackBelowAWrap(c.BelowWrap);
        SnmpdProcess agent;
        if (!agent.Failure.isEmpty())
            GTEST_SKIP() << agent.Failure.toStdString();
        TLoopbackRouter router;
        TAdapterItem& item = router.Item;
        TSQLiteDBEx& db = router.Db.DB();
        const uint32_t reached = uint32_t(0x100000000u - c.BelowWrap - 100'000'000u);
        SampleFor(item, db, 8000, [&] { return item.Device()->BytesIn() > reached; });
        ASSERT_GT(item.Device()->BytesIn(), reached) << item.Device()->LastError().toStdString();
        item.PollDevice(db);
        const uint64_t start = LoopbackReceived();

        SendDatagrams("127.0.0.1", c.DatagramsBefore, 50'000);
        ASSERT_EQ(kill(pid_t(agent.ProcessId()), SIGSTOP), 0);
        SendDatagrams("127.0.0.1", c.DatagramsDuring, 60'000);
        const bool failed = SampleFor(item, db, 4000);
        kill(pid_t(agent.ProcessId()), SIGCONT);
        EXPECT_TRUE(failed) << c.Label << ": the adapter never saw the agent silent";
        EXPECT_EQ((LoopbackReceived() & 0xFFFFFFFFu) < (start & 0xFFFFFFFFu), c.Wraps) << c.Label;

        // The agent refreshes its counters every few seconds.
        const auto carried = [&] {
            return LoopbackReceived() - start;
        };
        SampleFor(item, db, 15'000, [&] { return item.PendingIn() * 100 >= carried() * 99; });
        std::printf("%s: carried %llu bytes, booked %llu\n", c.Label, (unsigned long long)carried(),
                    (unsigned long long)item.PendingIn());
        EXPECT_NEAR(double(item.PendingIn()), double(carried()), carried() / 100.0) << c.Label;
        EXPECT_NEAR(double(item.PendingOut()), double(carried()), carried() / 100.0) << c.Label;
    }
}

// The router's WAN interface: one end of a veth pair whose peer takes what is sent to
// 10.202.0.2 and drops it. Made anew with the same indexes, as a restarted router makes its
// interfaces, its counters start from 0. Without IPv6, nothing else crosses it.
QString MakeWanLink() {
    // No IPv6 on the new links: their neighbour discovery would add to the counters.
    QFile ipv6(QStringLiteral("/proc/sys/net/ipv6/conf/default/disable_ipv6"));
    if (ipv6.open(QIODevice::WriteOnly))
        ipv6.write("1");
    return RunIpSteps({
        {"link", "add", "vqwan0", "index", "4200", "mtu", "65535", "type", "veth", "peer", "name",
         "vqwan1", "index", "4201", "address", "02:00:00:00:42:01", "mtu", "65535"},
        {"addr", "add", "10.202.0.1/24", "dev", "vqwan0"},
        {"link", "set", "vqwan0", "up"},
        {"link", "set", "vqwan1", "up"},
        {"neigh", "add", "10.202.0.2", "lladdr", "02:00:00:00:42:01", "dev", "vqwan0", "nud",
         "permanent"},
    });
}

// A router that restarts while it does not answer: its agent starts anew (its uptime from 0)
// with its WAN counters from 0. What the counter holds at the first good poll is traffic of
// the restarted router and is counted, whether it lies below the old value or above it.
// A router whose WAN interface alone restarts answers 0 for some polls, then counts up from
// 0 below its old value: counted from zero too.
TEST(SNMPRouterRestart, ARestartedCounterCountsFromZero) {
    if (const QString failure = EnterPrivateNetwork(); !failure.isEmpty())
        GTEST_SKIP() << failure.toStdString();
    const struct {
        const char* Label;
        int DatagramsBefore;
        int DatagramsAfter;
        bool AgentRestarts;
    } cases[] = {{"BelowTheOldValue", 1700, 850, true},
                 {"AboveTheOldValue", 340, 850, true},
                 {"AnswersZeroThenCountsUp", 1700, 850, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(MakeWanLink(), QString());
        auto agent = std::make_unique<SnmpdProcess>();
        if (!agent->Failure.isEmpty())
            GTEST_SKIP() << agent->Failure.toStdString();
        SetCounterSourceFactory(NewRemoteDevice);
        const QString name = QStringLiteral(
            R"({"wanifname":"vqwan1","target":"127.0.0.1","version":2,"community":"vq-community"})");
        TTestDatabase database;
        database.InsertAdapter(name, akSNMP, QStringLiteral("router"));
        TAdapterItem item(akSNMP, name, QStringLiteral("router"));
        item.SetActive(true);
        TSQLiteDBEx& db = database.DB();
        SampleFor(item, db, 5000, [&] { return item.Device()->Reading().HasReading; });
        SendDatagrams("10.202.0.2", c.DatagramsBefore, 60'000);
        SampleFor(item, db, 15'000, [&] { return item.PendingIn() >= Received("vqwan1"); });
        const uint64_t before = Received("vqwan1");
        ASSERT_NEAR(double(item.PendingIn()), double(before), 1000) << c.Label;

        // Some seconds of uptime, then the restart.
        QThread::msleep(3000);
        if (c.AgentRestarts)
            agent.reset();
        ASSERT_EQ(RunIpSteps({{"link", "del", "vqwan0"}}), QString());
        ASSERT_EQ(MakeWanLink(), QString());
        if (!c.AgentRestarts) {
            int zeros = 0;
            SampleFor(item, db, 30'000, [&] {
                const TCounterReading reading = item.Device()->Reading();
                zeros += reading.HasReading && reading.BytesIn == 0 ? 1 : 0;
                return zeros >= 18;
            });
            ASSERT_GE(zeros, 18) << "the agent did not answer 0 for nine polls";
        }
        // Taken before the traffic: an agent that kept answering books it as it comes.
        const uint64_t booked = item.PendingIn();
        SendDatagrams("10.202.0.2", c.DatagramsAfter, 60'000);
        SampleFor(item, db, 2000);
        if (c.AgentRestarts)
            agent = std::make_unique<SnmpdProcess>();
        ASSERT_EQ(agent->Failure, QString());
        SampleFor(item, db, 15'000,
                  [&] { return item.PendingIn() >= booked + Received("vqwan1"); });
        const uint64_t after = Received("vqwan1");
        std::printf("%s: carried %llu bytes after the restart, booked %llu\n", c.Label,
                    (unsigned long long)after, (unsigned long long)(item.PendingIn() - booked));
        EXPECT_NEAR(double(item.PendingIn() - booked), double(after), 1000) << c.Label;
        item.SetActive(false);
        SetCounterSourceFactory(nullptr);
        agent.reset();
        ASSERT_EQ(RunIpSteps({{"link", "del", "vqwan0"}}), QString());
    }
}

} // namespace
