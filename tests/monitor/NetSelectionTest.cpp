// Known networks against a real database file, the configuration checksum, and the
// configuration monitor's thread fed by scripted interfaces and neighbours.
#include "AdapterTestSupport.h"
#include "Core.DateTime.h"
#include "Core.NetSelection.h"

#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

// Fails the current test on a zero result, so a mistyped address text shows up where it is used.
THWAddr HW(const char* text) {
    const THWAddr address = StrToHWAddr(QString::fromLatin1(text));
    EXPECT_FALSE(IsZeroHWAddr(address)) << text;
    return address;
}

// Takes the address in host order and turns it into network order before wrapping it in a TIPAddr.
TIPAddr V4(uint32_t hostOrder) {
    return IPv4Addr(HostToNet32(hostOrder));
}

void SetToday(int year, int month, int day) {
    // Every later reading of the clock, by Touch and by the dates that are saved, gives noon of
    // that day until TearDown clears it.
    SetClockForTesting([=] { return QDateTime(QDate(year, month, day), QTime(12, 0)); });
}

class KnownNetworks : public ::testing::Test {
protected:
    void TearDown() override { SetClockForTesting(nullptr); }

    // Each row is joined as HWADDR|ENABLED|LAST_SEEN|NAME with a null name shown as <null>,
    // ordered by address so the expected lists are stable.
    QStringList GatewayRows() {
        return fDB.Rows(QStringLiteral("SELECT HWADDR, ENABLED, LAST_SEEN, IFNULL(NAME, '<null>') "
                                       "FROM GATEWAY ORDER BY HWADDR"),
                        4);
    }

    TTestDatabase fDB;
    // The dictionary works on the fixture's database, which is made afresh for each test.
    TNetSelectionDict fDict{&fDB.DB()};
};

TEST_F(KnownNetworks, StoresTheGatewayAsTwelveDigitsAndReadsItBack) {
    SetToday(2024, 3, 5);
    TNetSelectionItem& item = fDict.Add(HW("0A:1B:2C:3D:4E:5F"));
    item.Touch();
    item.Enabled = true;
    fDict.Add(HW("00:00:00:00:00:01")).Name = QStringLiteral("Büro");
    fDict.Save();

    // The address is written as twelve uppercase hex digits without separators; the item that was
    // never touched gets 1899-12-30, the date a zero LastSeen is written as, and its name Büro
    // comes back through UTF-8.
    EXPECT_EQ(GatewayRows(),
              QStringList({"000000000001|0|1899-12-30|Büro", "0A1B2C3D4E5F|1|2024-03-05|<null>"}));
    TNetSelectionDict loaded(&fDB.DB());
    loaded.Load();
    ASSERT_EQ(loaded.Count(), 2);
    // Loaded items are ordered by LastSeen, newest first, so the touched gateway leads.
    const TNetSelectionItem& first = **loaded.begin();
    EXPECT_TRUE(SameHWAddr(first.HWAddr, HW("0A1B2C3D4E5F"))) << "last seen first";
    EXPECT_TRUE(first.Enabled);
    EXPECT_EQ(first.LastSeen, EncodeDate(2024, 3, 5));
    EXPECT_TRUE(first.Name.isEmpty());
    EXPECT_EQ(loaded.Find(HW("000000000001"))->Name, QStringLiteral("Büro"));
}

TEST_F(KnownNetworks, LoadSkipsUnreadableRowsAndSaveKeepsThem) {
    // One row holds an address that cannot be parsed: Load skips it, yet Save leaves it in the
    // table, so saving writes only the items held rather than replacing the whole table.
    fDB.Exec(QStringLiteral("INSERT INTO GATEWAY VALUES ('not an address', 1, '2024-01-01', NULL),"
                            " ('AABBCCDDEEFF', 0, '2024-01-02', 'Home')"));
    fDict.Load();
    ASSERT_EQ(fDict.Count(), 1);
    EXPECT_EQ(fDict.Find(HW("AABBCCDDEEFF"))->Name, QStringLiteral("Home"));
    fDict.Save();
    EXPECT_EQ(GatewayRows().size(), 2);
}

TEST_F(KnownNetworks, FailedLoadKeepsWhatWasKnown) {
    fDict.Add(HW("AABBCCDDEEFF"));
    fDB.Exec(QStringLiteral("DROP TABLE GATEWAY"));
    // A failed Load throws and keeps the items already held in memory; Save on the missing table
    // throws as well.
    EXPECT_THROW(fDict.Load(), ESQLiteException);
    EXPECT_EQ(fDict.Count(), 1);
    EXPECT_THROW(fDict.Save(), ESQLiteException);
}

TEST_F(KnownNetworks, NoGatewayMeansNotEnabled) {
    fDict.Add(HW("AABBCCDDEEFF")).Enabled = true;
    // An empty gateway list gives false even when an enabled network is known.
    EXPECT_FALSE(fDict.CheckGateways({}));
}

TEST_F(KnownNetworks, FirstMeetingAddsTheNetworkDisabledAndSavesIt) {
    SetToday(2024, 3, 5);
    // A gateway met for the first time is added disabled, touched with today's date and saved at
    // once; later checks keep the gate closed.
    EXPECT_FALSE(fDict.CheckGateways({HW("AABBCCDDEEFF")}));
    EXPECT_EQ(GatewayRows(), QStringList({"AABBCCDDEEFF|0|2024-03-05|<null>"}));
    EXPECT_FALSE(fDict.CheckGateways({HW("AABBCCDDEEFF")})) << "stays off until enabled";
}

TEST_F(KnownNetworks, AnEnabledNetworkAfterADisabledOneOpensTheGateAndTouchesBoth) {
    SetToday(2024, 3, 4);
    fDict.Add(HW("0000000000AA")).Touch();
    TNetSelectionItem& enabled = fDict.Add(HW("0000000000BB"));
    enabled.Touch();
    enabled.Enabled = true;
    fDict.Save();
    SetToday(2024, 3, 5);

    // Gateways are checked in order: the disabled first one is touched, the enabled second one
    // opens the gate, and both rows are saved with the new date.
    EXPECT_TRUE(fDict.CheckGateways({HW("0000000000AA"), HW("0000000000BB")}));
    EXPECT_EQ(GatewayRows(), QStringList({"0000000000AA|0|2024-03-05|<null>",
                                          "0000000000BB|1|2024-03-05|<null>"}));
}

TEST_F(KnownNetworks, EnabledNetworkAnswersAtOnceLeavingLaterGatewaysUnrecorded) {
    fDict.Add(HW("0000000000BB")).Enabled = true;
    // The check stops at the first enabled gateway, so the later one is never added.
    EXPECT_TRUE(fDict.CheckGateways({HW("0000000000BB"), HW("0000000000CC")}));
    EXPECT_EQ(fDict.Find(HW("0000000000CC")), nullptr);
}

TEST_F(KnownNetworks, ASeenGatewayIsSavedAtMostOncePerDay) {
    SetToday(2024, 3, 5);
    fDict.CheckGateways({HW("AABBCCDDEEFF")});
    // A row changed behind the dictionary's back shows whether it saved again.
    fDB.Exec(QStringLiteral("UPDATE GATEWAY SET NAME = 'marker'"));
    // Same day: nothing is saved, so the marker name survives.
    fDict.CheckGateways({HW("AABBCCDDEEFF")});
    EXPECT_EQ(GatewayRows(), QStringList({"AABBCCDDEEFF|0|2024-03-05|marker"}));
    SetToday(2024, 3, 6);
    // On a new day LastSeen changes, so the row is written again and the dictionary's null name
    // replaces the marker.
    fDict.CheckGateways({HW("AABBCCDDEEFF")});
    EXPECT_EQ(GatewayRows(), QStringList({"AABBCCDDEEFF|0|2024-03-06|<null>"}));
}

// --- checksum --------------------------------------------------------------------------------

TIfItem& HomeInterface(FakeIfList& list) {
    // Counters are zero; the one address, its 24-bit mask and one gateway are all that the
    // checksum reads here.
    TIfItem& item = list.Set(QStringLiteral("eth0"), 0, 0, 0, 0);
    item.IPv4Addrs = {HostToNet32(0xC0A8010A)};
    item.IPv4Masks = {HostToNet32(0xFFFFFF00)};
    item.Gateways = {V4(0xC0A80101)};
    return item;
}

// Serves only as one more address that changes the checksum and the monitor's state.
const TIn6_addr kDocumentationV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(NetConfigHash, IsTheZlibChecksumOfAddressesMasksAndGatewaysInOrder) {
    FakeIfList list;
    // An empty list gives 0; each address, mask and gateway then enters the checksum in that
    // order, and appending the IPv6 address moves it to a new value.
    EXPECT_EQ(NetConfigHash(list), 0u) << "no addresses";
    TIfItem& item = HomeInterface(list);
    EXPECT_EQ(NetConfigHash(list), 0x85a0a0c1u);
    item.IPv6Addrs.push_back(kDocumentationV6);
    EXPECT_EQ(NetConfigHash(list), 0x2f08da78u);
}

TEST(NetConfigHash, CountersDoNotChangeIt) {
    FakeIfList list;
    HomeInterface(list);
    const uint32_t before = NetConfigHash(list);
    // Setting eth0 again keeps the addresses set above, as the unchanged checksum shows, so only
    // the counters differ.
    list.Set(QStringLiteral("eth0"), 100, 200, 3, 4);
    EXPECT_EQ(NetConfigHash(list), before);
}

// --- monitor ---------------------------------------------------------------------------------

// What the monitor's thread sees: interfaces and neighbours that the test changes.
class ScriptedNetwork {
public:
    // Plain data for one interface; NewIfList copies it into a fresh FakeIfList item on every
    // pass.
    struct TInterface {
        std::vector<uint32_t> IPv4Addrs, IPv4Masks;
        std::vector<TIn6_addr> IPv6Addrs;
        TIPAddrList Gateways;
    };

    // Both callbacks run on the monitor's thread and take fLock, so Change and SetNeighbour on the
    // test thread never race with a pass; PeriodMs 5 keeps passes quick for the waits below.
    TNetConfigMonitorOptions Options() {
        TNetConfigMonitorOptions options;
        options.PeriodMs = 5;
        options.NewIfList = [this] {
            const std::lock_guard lock(fLock);
            // Counted before the failure check, so failing passes count too, which the
            // failing-pass test needs for its WaitPasses.
            ++fPasses;
            if (fFail)
                throw EVelquarError(QStringLiteral("interfaces unreadable"));
            auto list = std::make_unique<FakeIfList>();
            for (const auto& [name, interface] : fInterfaces) {
                TIfItem& item = list->Set(name, 0, 0, 0, 0);
                item.IPv4Addrs = interface.IPv4Addrs;
                item.IPv4Masks = interface.IPv4Masks;
                item.IPv6Addrs = interface.IPv6Addrs;
                item.Gateways = interface.Gateways;
            }
            return std::unique_ptr<TIfList>(std::move(list));
        };
        // Neighbours are keyed by the IPv4 member only; an unknown address returns false and
        // leaves that gateway unresolved for the pass.
        options.ResolveHWAddr = [this](const TIPAddr& address, uint32_t, THWAddr& hwAddress) {
            const std::lock_guard lock(fLock);
            const auto found = fNeighbours.find(address.V4);
            if (found == fNeighbours.end())
                return false;
            hwAddress = found->second;
            return true;
        };
        return options;
    }

    void Change(const std::function<void(std::map<QString, TInterface>&)>& change) {
        const std::lock_guard lock(fLock);
        // Runs under the lock, so a pass sees either the whole old map or the whole new one.
        change(fInterfaces);
    }
    void SetNeighbour(const TIPAddr& address, const THWAddr& hwAddress) {
        const std::lock_guard lock(fLock);
        fNeighbours[address.V4] = hwAddress;
    }
    void SetFailing(bool fail) {
        const std::lock_guard lock(fLock);
        fFail = fail;
    }
    int Passes() {
        const std::lock_guard lock(fLock);
        return fPasses;
    }
    // Lets the monitor make that many more passes.
    void WaitPasses(int count) {
        // Counted from now, so passes already made do not count.
        const int target = Passes() + count;
        EXPECT_TRUE(QTest::qWaitFor([&] { return Passes() >= target; }, 10000));
    }

private:
    std::mutex fLock;
    std::map<QString, TInterface> fInterfaces;
    std::map<uint32_t, THWAddr> fNeighbours;
    bool fFail = false;
    int fPasses = 0;
};

class ConfigMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        fNetwork.Change([](auto& interfaces) {
            // Every test starts with eth0 holding one address, mask and gateway, and that gateway
            // already resolves to a known hardware address.
            interfaces[QStringLiteral("eth0")] = {
                {HostToNet32(0xC0A8010A)}, {HostToNet32(0xFFFFFF00)}, {}, {V4(0xC0A80101)}};
        });
        fNetwork.SetNeighbour(V4(0xC0A80101), HW("0A1B2C3D4E5F"));
    }

    // A process-wide monitor a test made follows fNetwork: it goes first.
    void TearDown() override { FreeNetSelection(); }

    void Start() {
        fMonitor = std::make_unique<TNetConfigMonitor>(fNetwork.Options());
        // Set before start so a change found by the first pass is not missed; the calls reach this
        // thread only while it processes events, which the waits below do.
        fMonitor->OnChange = [this] {
            ++fChanges;
        };
        fMonitor->start();
    }

    bool WaitForChanges(int count) {
        // qWaitFor processes events while it polls, which delivers the monitor's queued OnChange
        // calls.
        return QTest::qWaitFor([&] { return fChanges >= count; }, 10000);
    }

    // Passes made and delivered: no change is pending.
    void Settle() {
        // After three more passes any change has been found and queued, and processEvents delivers
        // it, so fChanges is final.
        fNetwork.WaitPasses(3);
        QCoreApplication::processEvents();
    }

    ScriptedNetwork fNetwork;
    std::unique_ptr<TNetConfigMonitor> fMonitor;
    int fChanges = 0;
};

TEST_F(ConfigMonitor, FirstPassFindsTheGatewayOnceAndIdenticalPassesCallNothing) {
    Start();
    ASSERT_TRUE(WaitForChanges(1));
    ASSERT_EQ(fMonitor->GetGateways().size(), 1u);
    EXPECT_TRUE(SameHWAddr(fMonitor->GetGateways()[0], HW("0A1B2C3D4E5F")));
    // The same checksum as in the NetConfigHash test, since the interface data are identical.
    EXPECT_EQ(fMonitor->LastHash(), 0x85a0a0c1u);
    Settle();
    // Later passes find the same checksum and gateways and report nothing.
    EXPECT_EQ(fChanges, 1);
}

TEST_F(ConfigMonitor, AnAddedIPv6AddressCallsOnChangeOnce) {
    Start();
    ASSERT_TRUE(WaitForChanges(1));
    fNetwork.Change([](auto& interfaces) {
        interfaces[QStringLiteral("eth0")].IPv6Addrs.push_back(kDocumentationV6);
    });
    ASSERT_TRUE(WaitForChanges(2));
    EXPECT_EQ(fMonitor->LastHash(), 0x2f08da78u);
    Settle();
    EXPECT_EQ(fChanges, 2);
}

TEST_F(ConfigMonitor, MachineWithoutAddressesReportsNothing) {
    // With no interfaces there are no addresses and no gateways, and no OnChange call follows.
    fNetwork.Change([](auto& interfaces) { interfaces.clear(); });
    Start();
    Settle();
    EXPECT_EQ(fChanges, 0);
    EXPECT_TRUE(fMonitor->GetGateways().empty());
}

TEST_F(ConfigMonitor, UnresolvedGatewayIsAskedAgainUntilTheNeighbourTableKnowsIt) {
    fNetwork.Change([](auto& interfaces) {
        // The wlan0 gateway has no neighbour entry yet, so the first change lists only the gateway
        // of eth0.
        interfaces[QStringLiteral("wlan0")] = {
            {HostToNet32(0x0A000005)}, {HostToNet32(0xFF000000)}, {}, {V4(0x0A000001)}};
    });
    Start();
    ASSERT_TRUE(WaitForChanges(1));
    Settle();
    ASSERT_EQ(fMonitor->GetGateways().size(), 1u) << "only the resolved gateway of eth0";

    // Once the neighbour is known, a later pass resolves it and reports a second change; gateways
    // keep interface order, eth0 before wlan0, as the map sorts them.
    fNetwork.SetNeighbour(V4(0x0A000001), HW("0000000000CC"));
    ASSERT_TRUE(WaitForChanges(2));
    const THWAddrList gateways = fMonitor->GetGateways();
    ASSERT_EQ(gateways.size(), 2u);
    EXPECT_TRUE(SameHWAddr(gateways[0], HW("0A1B2C3D4E5F")));
    EXPECT_TRUE(SameHWAddr(gateways[1], HW("0000000000CC")));
    Settle();
    EXPECT_EQ(fChanges, 2);
}

TEST_F(ConfigMonitor, AFailingPassIsRepeatedAndTheThreadGoesOn) {
    // NewIfList throws on every pass; the thread must survive three of them and report the network
    // once reads work again.
    fNetwork.SetFailing(true);
    Start();
    fNetwork.WaitPasses(3);
    EXPECT_TRUE(fMonitor->isRunning());
    fNetwork.SetFailing(false);
    EXPECT_TRUE(WaitForChanges(1));
}

TEST_F(ConfigMonitor, ChangesNeverWaitForTheUserInterfaceThread) {
    Start();
    // The test's thread runs no event loop here: the monitor must go on making passes.
    for (int change = 0; change < 5; ++change) {
        fNetwork.Change([change](auto& interfaces) {
            // Shifting the mask by change gives a new checksum from the second loop on; the first
            // loop keeps SetUp's mask.
            interfaces[QStringLiteral("eth0")].IPv4Masks = {HostToNet32(0xFFFFFF00u << change)};
        });
        // Two more passes show the monitor kept working while its OnChange calls stayed queued for
        // this thread.
        const int target = fNetwork.Passes() + 2;
        for (int i = 0; i < 1000 && fNetwork.Passes() < target; ++i)
            QThread::msleep(2);
        ASSERT_GE(fNetwork.Passes(), target) << "the monitor thread is blocked";
    }
    // Freeing it with calls still queued neither waits nor runs them.
    fMonitor.reset();
    // The monitor was destroyed before its queued calls were delivered, so processEvents runs none
    // of them and fChanges stays 0.
    QCoreApplication::processEvents();
    EXPECT_EQ(fChanges, 0);
}

TEST_F(ConfigMonitor, TheProcessWideMonitorFeedsTheKnownNetworksGate) {
    QTemporaryDir folder;
    // The process-wide database lives in a temporary folder and is freed at the end, after the
    // selection that uses it.
    TVelquarDB::SetInstanceForTesting(std::make_unique<TVelquarDB>(folder.path()));
    SetNetConfigMonitorForTesting(std::make_unique<TNetConfigMonitor>(fNetwork.Options()));
    // Waits until the monitor's first pass has resolved the home gateway; the known-networks gate
    // then meets it for the first time.
    EXPECT_TRUE(QTest::qWaitFor([] { return !NetConfigMonitor().GetGateways().empty(); }, 10000));
    EXPECT_FALSE(NetSelection().IsCurrentEnabled()) << "first met: disabled";
    // Enabling the item found in the dictionary opens the gate without waiting for another pass.
    NetSelection().Find(HW("0A1B2C3D4E5F"))->Enabled = true;
    EXPECT_TRUE(NetSelection().IsCurrentEnabled());
    FreeNetSelection();
    TVelquarDB::FreeInstance();
}

} // namespace
