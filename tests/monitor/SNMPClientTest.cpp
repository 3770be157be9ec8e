/*
 * Tests the SNMP client against fake agents on loopback. The SNMPTableTest fixture points the
 * client's agent port at a FakeAgent whose replies come from a TableAgent. The TableAgent records
 * each request, so tests can check which PDU types, repetitions and names the client sent. The
 * first ReadCounters of a test walks the interface table and caches the found row in Settings;
 * later calls read that row directly. The agent port is one process-wide setting, so every test
 * that changes it sets it back to 161 when done.
 */
#include "Core.Monitoring.h"
#include "Core.SNMP.h"
#include "SnmpAgentSupport.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The client against a table agent on loopback.
class SNMPTableTest : public testing::Test {
protected:
    // The lambda reaches Table through this. Members are built in declaration order, so Table
    // exists before fAgent can answer, and fAgent is destroyed first.
    SNMPTableTest() : fAgent([this](const QByteArray& r) { return Table.Answer(r); }) {
        SetSNMPAgentPort(fAgent.Port());
        Settings.Target = QStringLiteral("127.0.0.1");
    }
    // Restores the standard SNMP port so later tests that never set it do not reach a stale fake
    // agent.
    ~SNMPTableTest() override { SetSNMPAgentPort(161); }

    // Settings is passed by reference, so the row cache, the repetition count and the uptime it
    // gathers carry over between calls in one test.
    bool ReadCounters(const QString& description) {
        return SNMPGetCounters(Settings, description, InOctets, OutOctets, InPackets, OutPackets);
    }
    // Gives the PDU type of every request in the order the agent received them, which shows
    // whether the client walked, bulked or did a single Get.
    std::vector<uint8_t> RequestTypes() const {
        std::vector<uint8_t> types;
        for (const auto& request : Table.Requests)
            types.push_back(request.Type);
        return types;
    }

    TableAgent Table;
    TCommInfo Settings;
    uint32_t InOctets = 0;
    uint32_t OutOctets = 0;
    uint32_t InPackets = 0;
    uint32_t OutPackets = 0;

private:
    // Declared after Table and the counters, so it is destroyed first and stops answering before
    // the table it reads goes away.
    FakeAgent fAgent;
};

TEST_F(SNMPTableTest, Version1FindsTheThirdRowWithThreeGetNextsThenReadsItWithOneGet) {
    Table.AddInterface(1, "lo", 1, 2, 3, 4, 5, 6);
    Table.AddInterface(2, "eth0", 10, 20, 30, 40, 50, 60);
    // Interface index 7 sits in the third row, so a version 1 walk needs one GetNext per row to
    // reach it.
    Table.AddInterface(7, "ppp0", 100, 200, 300, 400, 500, 600);
    ASSERT_TRUE(ReadCounters(QStringLiteral("ppp0")));
    EXPECT_EQ(RequestTypes(), std::vector<uint8_t>(3, ptGetNext));
    EXPECT_EQ(InOctets, 100u);
    EXPECT_EQ(OutOctets, 200u);
    // The packet totals sum column pairs: 300 + 400 = 700 in, 500 + 600 = 1100 out.
    EXPECT_EQ(InPackets, 700u);
    EXPECT_EQ(OutPackets, 1100u);
    EXPECT_TRUE(Settings.InstanceCached);
    // The cached names carry the interface index 7, not the row position 3.
    EXPECT_EQ(Settings.OutNUcastOID, QStringLiteral("1.3.6.1.2.1.2.2.1.18.7"));

    Table.Requests.clear();
    ASSERT_TRUE(ReadCounters(QStringLiteral("ppp0")));
    ASSERT_EQ(Table.Requests.size(), 1u);
    EXPECT_EQ(Table.Requests[0].Type, ptGet);
    // The single Get begins with the description column of the cached row.
    EXPECT_EQ(Table.Requests[0].Names[0], QStringLiteral("1.3.6.1.2.1.2.2.1.2.7"));
}

TEST_F(SNMPTableTest, Version2cReadsTheTableWithOneGetBulk) {
    Settings.Version = 2;
    for (int i = 1; i <= 5; ++i)
        Table.AddInterface(i, "if" + QByteArray::number(i), i, i, i, i, i, i);
    ASSERT_TRUE(ReadCounters(QStringLiteral("if5")));
    ASSERT_EQ(Table.Requests.size(), 1u);
    EXPECT_EQ(Table.Requests[0].Type, ptGetBulk);
    // 50 is the default repetition count that Initialize restores, and it covers all five rows in
    // one request.
    EXPECT_EQ(Table.Requests[0].MaxRepetitions, 50);
}

TEST_F(SNMPTableTest, TheFirstOfTwoRowsWithTheSameDescriptionIsTaken) {
    Table.AddInterface(3, "wan", 30, 0, 0, 0, 0, 0);
    Table.AddInterface(4, "wan", 40, 0, 0, 0, 0, 0);
    // Rows are matched in walk order, so index 3 wins over index 4.
    ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
    EXPECT_EQ(InOctets, 30u);
}

TEST_F(SNMPTableTest, CountersUseTheWhole32BitsAndPacketSumsWrap) {
    // Worked case: 4294967295 + 2 wraps to 1 in, and 4294967290 + 10 wraps to 4 out.
    Table.AddInterface(1, "wan", 4294967295u, 7, 4294967295u, 2, 4294967290u, 10);
    ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
    EXPECT_EQ(InOctets, 4294967295u);
    EXPECT_EQ(InPackets, 1u);
    EXPECT_EQ(OutPackets, 4u);
}

TEST_F(SNMPTableTest, ADescriptionInAnotherLetterCaseIsNotFound) {
    Table.AddInterface(1, "eth0", 1, 1, 1, 1, 1, 1);
    // The match is case sensitive.
    EXPECT_FALSE(ReadCounters(QStringLiteral("ETH0")));
    EXPECT_FALSE(Settings.InstanceCached);
    // After a failed search the description name has no row index left.
    EXPECT_EQ(Settings.DescrOID, QStringLiteral("1.3.6.1.2.1.2.2.1.2"));
    EXPECT_EQ(Settings.LastError, QStringLiteral("No interface \"ETH0\""));
}

TEST_F(SNMPTableTest, ARenumberedRowDropsTheCacheAndTheNextCallWalksAgain) {
    Table.AddInterface(1, "wan", 1, 1, 1, 1, 1, 1);
    ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
    // Index 1 now describes "lan". The cached Get sees another description, fails once and drops
    // the cache, and the next call walks to index 9.
    Table.AddInterface(1, "lan", 1, 1, 1, 1, 1, 1);
    Table.AddInterface(9, "wan", 99, 1, 1, 1, 1, 1);
    EXPECT_FALSE(ReadCounters(QStringLiteral("wan")));
    EXPECT_FALSE(Settings.InstanceCached);
    ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
    EXPECT_EQ(InOctets, 99u);
}

// A version 1 agent answers the Get of a row that is gone with noSuchName.
TEST_F(SNMPTableTest, Version1NoSuchNameDropsTheCacheAndTheNextCallWalksAgain) {
    Table.AddInterface(1, "wan", 1, 1, 1, 1, 1, 1);
    ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
    Table.RemoveInterface(1);
    Table.AddInterface(9, "wan", 99, 1, 1, 1, 1, 1);
    EXPECT_FALSE(ReadCounters(QStringLiteral("wan")));
    EXPECT_FALSE(Settings.InstanceCached);
    ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
    EXPECT_EQ(InOctets, 99u);
}

// The Get of the cached row brings the agent's uptime along with the counters. An agent
// without one (a version 1 agent refuses the whole Get, later versions answer an exception
// value) is read without it, and is not asked again.
TEST_F(SNMPTableTest, TheGetOfTheCachedRowReadsTheAgentsUptime) {
    Table.AddInterface(3, "wan", 700, 1, 1, 1, 1, 1);
    for (const int version : {1, 2}) {
        // Each version starts from fresh settings, so its first read is a walk.
        Settings = TCommInfo();
        Settings.Target = QStringLiteral("127.0.0.1");
        Settings.Version = version;
        // 4,000,000,000 is above 2^31, so it checks that the full unsigned 32-bit range comes
        // through.
        Table.SetUptime(4'000'000'000u);
        ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
        EXPECT_FALSE(Settings.Uptime) << "a walk reads no uptime";
        Table.Requests.clear();
        ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
        EXPECT_EQ(Settings.Uptime, 4'000'000'000u) << version;
        ASSERT_EQ(Table.Requests.size(), 1u);
        // The uptime name is appended last to the Get of the cached row.
        EXPECT_EQ(Table.Requests[0].Names.back(), QStringLiteral("1.3.6.1.2.1.1.3.0"));

        // From here the agent has no uptime to give.
        Table.SetUptime(std::nullopt);
        InOctets = 0;
        ASSERT_TRUE(ReadCounters(QStringLiteral("wan"))) << Settings.LastError.toStdString();
        EXPECT_EQ(InOctets, 700u);
        EXPECT_FALSE(Settings.Uptime);
        EXPECT_TRUE(Settings.InstanceCached);
        Table.Requests.clear();
        ASSERT_TRUE(ReadCounters(QStringLiteral("wan")));
        ASSERT_EQ(Table.Requests.size(), 1u);
        // Seven names and no uptime: once the uptime is missing, it is not requested again.
        EXPECT_EQ(Table.Requests[0].Names.size(), 7u) << version;
    }
}

struct TUptimeCase {
    const char* Label;
    uint32_t LastUptime;
    uint32_t Uptime;
    int64_t ElapsedMs;
    bool Restarted;
};

TEST(SNMPClientTest, AnAgentRestartedWhenItsUptimeSaysSo) {
    // In SNMP TimeTicks, hundredths of a second. "StartedAfterTheFirstReading" goes from 10 s to
    // 60 s over 120 s of elapsed time. "WrappedAfter497Days" moves 512 ticks across 2^32 and still
    // counts as running on.
    const TUptimeCase cases[] = {
        {"RanOn", 100'000, 100'100, 1000, false},
        {"PausedForHalfAMinute", 100'000, 103'000, 30'000, false},
        {"ItsClockThreeSecondsBehind", 100'000, 102'700, 30'000, false},
        {"JustStarted", 50, 150, 1000, false},
        {"WentBack", 100'000, 200, 3000, true},
        {"StartedAfterTheFirstReading", 1000, 6000, 120'000, true},
        {"WrappedAfter497Days", 0xFFFFFF00u, 0x100, 3000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SNMPAgentRestarted(c.LastUptime, c.Uptime, c.ElapsedMs), c.Restarted) << c.Label;
}

TEST_F(SNMPTableTest, GetBulkBacksOffByTenDownToGetNext) {
    Settings.Version = 2;
    Table.AddInterface(1, "wan", 1, 1, 1, 1, 1, 1);
    // GetBulk and GetNext both fail, so every step of the back-off is refused.
    Table.BulkErrorStatus = esTooBig;
    Table.NextErrorStatus = esTooBig;
    EXPECT_FALSE(ReadCounters(QStringLiteral("wan")));
    std::vector<int32_t> repetitions;
    for (const auto& request : Table.Requests)
        repetitions.push_back(request.MaxRepetitions);
    // Each refusal lowers the repetitions by ten; reaching 0 means switching to GetNext.
    EXPECT_EQ(repetitions, (std::vector<int32_t>{50, 40, 30, 20, 10, 0}));
    EXPECT_EQ(RequestTypes().back(), ptGetNext);
    // The count left in Settings stays at 0, so later calls skip GetBulk.
    EXPECT_EQ(Settings.MaxRepetitions, 0);

    // Later calls start with GetNext, which now succeeds.
    Table.Requests.clear();
    Table.NextErrorStatus = 0;
    EXPECT_TRUE(ReadCounters(QStringLiteral("wan")));
    EXPECT_EQ(Table.Requests.front().Type, ptGetNext);
    EXPECT_TRUE(Settings.LastError.isEmpty());
}

TEST_F(SNMPTableTest, Version1IsNeverSentAGetBulk) {
    Table.AddInterface(1, "wan", 1, 1, 1, 1, 1, 1);
    Table.NextErrorStatus = esGenErr;
    // A failed version 1 walk stops after one request, with no GetBulk fallback.
    EXPECT_FALSE(ReadCounters(QStringLiteral("wan")));
    EXPECT_EQ(RequestTypes(), std::vector<uint8_t>{ptGetNext});
}

TEST_F(SNMPTableTest, InterfacesListsTheRowsThatAreUp) {
    Table.AddInterface(1, "lo", 0, 0, 0, 0, 0, 0);
    // The extra argument 2 gives eth0 the status that keeps it out of the list, both in the
    // version 1 walk and in the version 2 bulk read.
    Table.AddInterface(2, "eth0", 0, 0, 0, 0, 0, 0, 2);
    Table.AddInterface(3, "wlan0", 0, 0, 0, 0, 0, 0);
    for (int version : {1, 2}) {
        Settings.Version = version;
        QStringList list;
        EXPECT_TRUE(SNMPGetInterfaces(Settings, list));
        EXPECT_EQ(list, (QStringList{QStringLiteral("lo"), QStringLiteral("wlan0")}));
    }
}

TEST(SNMPClientTest, ValidationFollowsTheVersionAndSecurityLevel) {
    const struct {
        int Version;
        const char* Community;
        const char* User;
        uint8_t AuthPriv;
        const char* AuthPass;
        const char* PrivPass;
        bool Valid;
    } cases[] = {
        {1, "public", "", 0, "", "", true}, {2, "", "", 0, "", "", false},
        {3, "", "", 0, "", "", false},      {3, "", "u", 0, "", "", true},
        {3, "", "u", 1, "", "", false},     {3, "", "u", 1, "a", "", true},
        {3, "", "u", 2, "a", "", false},    {3, "", "u", 2, "a", "p", true},
        {3, "", "u", 3, "a", "p", false},   {4, "public", "u", 0, "", "", false},
    };
    for (const auto& c : cases) {
        TCommInfo settings;
        settings.Version = c.Version;
        settings.Community = QLatin1String(c.Community);
        settings.Username = QLatin1String(c.User);
        settings.AuthPriv = c.AuthPriv;
        settings.AuthPass = QLatin1String(c.AuthPass);
        settings.PrivPass = QLatin1String(c.PrivPass);
        EXPECT_EQ(SNMPValidate(settings), c.Valid) << c.Version << ' ' << int(c.AuthPriv);
    }
}

TEST(SNMPClientTest, InitializeRestoresTheDefaults) {
    TCommInfo settings;
    settings.Target = QStringLiteral("router");
    settings.MaxRepetitions = 0;
    settings.Version = 3;
    settings.Community.clear();
    settings.Initialize();
    EXPECT_EQ(settings.MaxRepetitions, 50);
    EXPECT_EQ(settings.Version, 1);
    EXPECT_EQ(settings.Community, QStringLiteral("public"));
    // Initialize clears the target as well as restoring the protocol defaults.
    EXPECT_TRUE(settings.Target.isEmpty());
}

// Replies from an agent that sends garbage: the call fails with a reason, nothing crashes.
TEST(SNMPClientTest, MalformedRepliesFailWithAReason) {
    const char* replies[] = {
        "",
        "30",
        "3003020100",
        "30820000",
        "30ff",
        "3080020100",
        "300b0201000406707562",
        "3016020100040670756268a2090201000201000201003000",
        "301a02010004067075626c6963a20d02040000000102010002010030ff",
    };
    // A fresh agent serves each fixed reply. Whatever the bytes are, the call must fail and leave
    // a reason.
    for (const char* hex : replies) {
        FakeAgent agent([hex](const QByteArray&) { return QByteArray::fromHex(hex); });
        SetSNMPAgentPort(agent.Port());
        TCommInfo settings;
        settings.Target = QStringLiteral("127.0.0.1");
        QStringList values;
        EXPECT_FALSE(SNMPGetSystemInfo(settings, values)) << hex;
        EXPECT_FALSE(settings.LastError.isEmpty()) << hex;
    }
    SetSNMPAgentPort(161);
}

// An agent that answers every GetNext with the names it was asked for would be walked for
// ever.
TEST(SNMPClientTest, AWalkThatDoesNotAdvanceEnds) {
    FakeAgent agent([](const QByteArray& request) {
        TCommunityMessage message = DecodeCommunityMessage(request);
        message.Pdu.Type = ptResponse;
        for (TSNMPBinding& binding : message.Pdu.Bindings) {
            // Keeps the first ten dot-separated parts and appends ".1". A column name of ten parts
            // therefore advances once, but on the next request the same ".1" name comes back
            // unchanged.
            binding.Name = binding.Name.section(u'.', 0, 9) + QStringLiteral(".1");
            binding.ValueType = btInteger;
            binding.Value = "1";
        }
        return std::optional(EncodeCommunityMessage(message));
    });
    SetSNMPAgentPort(agent.Port());
    TCommInfo settings;
    settings.Target = QStringLiteral("127.0.0.1");
    QStringList list;
    // The first reply advances; the second repeats the names.
    EXPECT_FALSE(SNMPGetInterfaces(settings, list));
    SetSNMPAgentPort(161);
}

TEST(SNMPClientTest, NoAgentFailsAfterTheTimeOut) {
    // No agent listens on this port, so only the client's time-out ends the call, and it must do
    // so within 1.5 s.
    SetSNMPAgentPort(FreeLoopbackPort());
    TCommInfo settings;
    settings.Target = QStringLiteral("127.0.0.1");
    QStringList values;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SNMPGetSystemInfo(settings, values));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(settings.LastError.isEmpty());
    SetSNMPAgentPort(161);
}

} // namespace

namespace {

// A poll thread waiting for a router that never answers stops without waiting out the
// time-outs.
TEST(SNMPClientTest, StoppingADeviceEndsItsWaitForTheRouter) {
    // Atomic because the test loop reads the count while the agent's handler increments it.
    std::atomic<int> requests{0};
    FakeAgent agent([&requests](const QByteArray&) {
        ++requests;
        // An empty optional sends no reply, so the device waits out its time-out.
        return std::optional<QByteArray>();
    });
    SetSNMPAgentPort(agent.Port());
    QElapsedTimer clock;
    {
        TSNMPDevice device;
        device.SetConfig(QStringLiteral(R"({"wanifname":"wan","target":"127.0.0.1","version":3,)"
                                        R"("username":"u","authpriv":0})"));
        device.Start();
        // Waits until the poll thread has sent a request and is blocked waiting for the reply.
        while (requests == 0)
            QThread::msleep(5);
        // Timing starts just before the device's destructor runs at the closing brace, so the 100
        // ms bound measures only how long stopping the device takes.
        clock.start();
    }
    EXPECT_LT(clock.elapsed(), 100);
    SetSNMPAgentPort(161);
}

} // namespace
