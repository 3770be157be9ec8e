/*
 * Tests of TAdapterListEx, the registry that samples interface and device counters each tick and
 * writes what they carried to the database. The Registry fixture gives the list a FakeSnapshot it
 * owns while keeping a pointer to it, so a test edits the interfaces and link events the list
 * sees. It then calls Refresh for one tick, SaveUsage to move pending amounts into USAGE rows of
 * the clock's day and hour, or Load, Reset and Resume. Counter sources and the clock are fakes
 * installed per test, and the process-wide application store is cleared around each test that
 * fills it.
 */
#include "AdapterTestSupport.h"
#include "ApplicationsDeviceSupport.h"
#include "Core.ProcessTrack.h"

#include "Core.DateTime.h"
#include "OSUtil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

namespace {

// The parse result is not checked; Interface() gives this address as an interface's gateway, which
// first-start activation looks for.
TIPAddr Gateway() {
    TIPAddr address;
    StrToIPAddr(QStringLiteral("10.200.0.1"), address);
    return address;
}

class Registry : public ::testing::Test {
protected:
    // The snapshot's ownership moves into the list, so the raw pointer is taken first; it stays
    // valid only while fList lives. The clock is fixed, and every expected USAGE day, hour and
    // last-seen value below follows from it.
    Registry() {
        auto snapshot = std::make_unique<FakeSnapshot>();
        fSnapshot = snapshot.get();
        fList = std::make_unique<TAdapterListEx>(std::move(snapshot), &fDB.DB());
        InstallFakeCounterSources(fSources);
        SetClock(2026, 3, 5, 10, 0, 5);
    }
    ~Registry() override {
        // The list goes first, while the fake source factory and the clock it was built with are
        // still installed.
        fList.reset();
        SetCounterSourceFactory(nullptr);
        SetClockForTesting(nullptr);
    }

    // The lambda returns the same instant on every call, so time only moves when a test calls
    // SetClock again.
    static void SetClock(int year, int month, int day, int hour, int minute, int second) {
        const QDateTime at(QDate(year, month, day), QTime(hour, minute, second));
        SetClockForTesting([at] { return at; });
    }

    // Packet counters are the byte counters divided by 100, e.g. 1000 bytes give 10 packets, so
    // they rise and fall with the bytes. A gateway is added only when asked and none is there yet:
    // calling again never duplicates it, and calling with gateway false never removes one. Returns
    // the fake list's entry so a test can change its counters directly.
    TIfItem& Interface(const QString& name, uint64_t rx, uint64_t tx, bool gateway = true) {
        TIfItem& item = fSnapshot->List.Set(name, rx, tx, rx / 100, tx / 100);
        item.Description = "Ethernet (" + name + ")";
        if (gateway && item.Gateways.empty())
            item.Gateways.push_back(Gateway());
        return item;
    }

    // Each row comes back as name|day|hour|in|out, ordered by adapter, day and hour, the form the
    // expected lists compare with.
    QStringList Usage() {
        return fDB.Rows(QStringLiteral("SELECT A.NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT "
                                       "FROM USAGE U JOIN ADAPTER A ON A.ID = U.ADAPTER_ID "
                                       "ORDER BY A.ID, U.DAY, U.HOUR"),
                        5);
    }

    TTestDatabase fDB;
    FakeSourceLog fSources;
    // Non-owning; the list owns the snapshot.
    FakeSnapshot* fSnapshot;
    std::unique_ptr<TAdapterListEx> fList;
};

TEST_F(Registry, FirstStartActivatesOnlyInterfacesWithAGatewayAndStoresOnlyThem) {
    Interface("eth0", 1000, 1000, true);
    Interface("wlan0", 1000, 1000, false);
    // One tick adds both interfaces; only eth0 has a gateway, so only it becomes active.
    fList->Refresh();
    ASSERT_EQ(fList->Count(), 2);
    EXPECT_TRUE((*fList)[0].Active());
    EXPECT_EQ((*fList)[0].Description, "Ethernet (eth0)");
    EXPECT_FALSE((*fList)[1].Active());
    // Only the active adapter gets an ADAPTER row: kind 0, active 1, and the clock time as its
    // last-seen value.
    fList->SaveUsage();
    EXPECT_EQ(fDB.Rows("SELECT NAME, DESC, KIND, ACTIVE, LAST_SEEN FROM ADAPTER", 5),
              QStringList{"eth0|Ethernet (eth0)|0|1|2026-03-05 10:00:05"});
}

TEST_F(Registry, SumsTheHistoriesOfActiveAdaptersOnly) {
    Interface("eth0", 1000, 1000);
    Interface("eth1", 1000, 1000);
    Interface("dummy0", 1000, 1000, false);
    fList->Refresh();
    Interface("eth0", 1300, 1100);
    Interface("eth1", 1200, 1050);
    Interface("dummy0", 9000, 9000, false);
    fList->Refresh();
    // Active sums: received 300 + 200 = 500 and sent 100 + 50 = 150; dummy0's rise of 8000 is left
    // out because it is inactive. Two ticks pushed two samples, the first being 0.
    EXPECT_EQ(fList->RecvHistory.GetItem(0), 500u);
    EXPECT_EQ(fList->SendHistory.GetItem(0), 150u);
    EXPECT_EQ(fList->RecvHistory.Count(), 2);
    EXPECT_EQ(fList->CountActive(), 2);
    EXPECT_EQ(fList->GetSessionTotals().DataIn, 500);
    EXPECT_EQ(fList->GetPendingTotals().DataOut, 150);
}

TEST_F(Registry, AMissingActiveInterfaceSamplesZeroAndComesBackWithoutAJump) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    Interface("eth0", 5000, 5000);
    fList->Refresh();
    fSnapshot->List.Remove("eth0");
    // With the active interface gone, its tick still pushes a 0 sample, keeping its history in
    // step with the others.
    fList->Refresh();
    TAdapterItemEx& item = (*fList)[0];
    EXPECT_EQ(item.RecvHistory().Count(), 3);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u);
    EXPECT_EQ(fList->RecvHistory.GetItem(0), 0u) << "no phantom traffic in the sum";
    Interface("eth0", 300, 300); // re-created: counters start again
    fList->Refresh();
    // Its counter fell from 5000 to 300 without a new-link report, so the sample is 0 and the 4000
    // booked before stays the pending amount.
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u);
    EXPECT_EQ(item.PendingIn(), 4000u);
    EXPECT_EQ(fList->Count(), 1) << "the interface stays in the registry";
}

// How an interface comes back under the same name.
struct ReturnCase {
    const char* name;
    bool goneForATick;
    // The source reports the new link.
    bool reported;
    // Expected pending amounts after the return tick and one more tick that adds 4000 sent bytes.
    uint64_t bookedIn;
    uint64_t bookedOut;
};

// Combines the Registry fixture with a ReturnCase parameter.
class RegistryReturn : public Registry, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(RegistryReturn, AnInterfaceMadeAgainBooksNoPhantomWrap) {
    // Sent bytes start above 2^31 with 0x90000000 / 100 packets, so the return below has a lower
    // byte counter but a higher packet counter, the pattern a wrap would show.
    Interface("tun0", 1000, 0x90000000);
    fList->Refresh();
    if (GetParam().goneForATick) {
        fSnapshot->List.Remove("tun0");
        fList->Refresh();
    }
    // More small packets on the new interface than the old one had large ones.
    TIfItem& made = fSnapshot->List.Set("tun0", 900, 300'000, 20, 0x90000000 / 100 + 3000);
    // Reported as a new link, tun0's whole counters are booked: 900 received and 300,000 sent,
    // plus the next tick's 4000 gives 304,000. Unreported, the fall is a reset: 0 is booked and
    // only the next tick's 4000 counts.
    if (GetParam().reported)
        fSnapshot->NewLinks = {"tun0"};
    fList->Refresh();
    // The report holds for one tick; the next tick must see tun0 as an ordinary interface.
    fSnapshot->NewLinks.clear();
    made.TxBytes += 4000;
    made.TxPackets += 10;
    fList->Refresh();
    EXPECT_EQ((*fList)[0].PendingOut(), GetParam().bookedOut);
    EXPECT_EQ((*fList)[0].PendingIn(), GetParam().bookedIn);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistryReturn,
    ::testing::Values(ReturnCase{"Reported", false, true, 900, 304'000},
                      ReturnCase{"GoneForATickAndReported", true, true, 900, 304'000},
                      ReturnCase{"UnreportedIsAReset", false, false, 0, 4000},
                      ReturnCase{"GoneForATickUnreportedIsAReset", true, false, 0, 4000}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Registry, AnInterfaceMadeWhileRunningBooksItsWholeCounter) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    // A burst on the new interface before its first sample.
    Interface("usb0", 36'054'626, 1'200'000);
    fSnapshot->NewLinks = {"usb0"};
    // usb0 appears with a new-link report, so its whole counters are traffic; eth0 was there at
    // the list's first tick and its first reading stayed the base, hence 0.
    fList->Refresh();
    fSnapshot->NewLinks.clear();
    ASSERT_EQ(fList->Count(), 2);
    EXPECT_EQ((*fList)[1].PendingIn(), 36'054'626u);
    EXPECT_EQ((*fList)[1].PendingOut(), 1'200'000u);
    EXPECT_EQ((*fList)[0].PendingIn(), 0u) << "present at start: its first reading is the base";
}

// A link lent to another network namespace comes back with its counters: 10 MB counted
// before it left, 0.5 MB more before it left, 5 MB carried elsewhere, 0.3 MB after its return
// before the next sample, then 1 MB. The source may report the departure (with the counters
// the link left with) a tick before the return, in the tick of the return, or not at all.
class RegistryLend : public Registry, public ::testing::WithParamInterface<int> {};

TEST_P(RegistryLend, ALinkBackFromAnotherNamespaceCountsOnlyWhatItCarriedHere) {
    // 0: departure never reported; 1: reported a tick before the return; 2: reported in the
    // return's tick.
    const int departureReported = GetParam();
    Interface("eth1", 1'000'000, 1'000);
    fList->Refresh();
    Interface("eth1", 11'000'000, 1'000);
    fList->Refresh();
    fSnapshot->List.Remove("eth1");
    // The counters eth1 left with: 11.5 MB received, 0.5 MB after its last sample.
    const std::vector<TLinkDeparture> left = {{"eth1", {}, {11'500'000, 1'000, 115'000, 10}}};
    if (departureReported == 1)
        fSnapshot->Departed = left;
    // eth1 is absent this tick.
    fList->Refresh();
    fSnapshot->Departed.clear();
    Interface("eth1", 16'800'000, 1'000);
    if (departureReported == 2)
        fSnapshot->Departed = left;
    // What eth1 carried elsewhere, taken out of its rise. Without a departure report the result is
    // the same: 16.8 − 11 − 5 = 0.8 MB, the 0.5 MB before leaving plus the 0.3 MB after returning.
    fSnapshot->ReturnedLinks = {{"eth1", {5'000'000, 0, 50'000, 0}}};
    fList->Refresh();
    fSnapshot->ReturnedLinks.clear();
    fSnapshot->Departed.clear();
    Interface("eth1", 17'800'000, 1'000);
    fList->Refresh();
    // 10 MB, 0.5 MB, 0.3 MB and 1 MB; the 5 MB carried elsewhere is never booked.
    EXPECT_EQ((*fList)[0].PendingIn(), 10'000'000u + 500'000u + 300'000u + 1'000'000u);
}

INSTANTIATE_TEST_SUITE_P(DepartureReported, RegistryLend, ::testing::Values(0, 1, 2));

// The link is deleted with 3 MB more than its last sample and made anew under its name
// before the next sample, with 0.5 MB on it by then.
TEST_F(Registry, ALinkDeletedBetweenTwoSamplesBooksWhatItCarriedUntilItWent) {
    Interface("eth1", 1'000'000, 2'000);
    fList->Refresh();
    // The old link's last counters, 4 MB, show 3 MB since the 1 MB sample; the new-link report
    // then lets the new link's 0.5 MB count in full. Sent stays 0: the link left with the 2000 it
    // had and the new one sent nothing.
    fSnapshot->Departed = {{"eth1", {}, {4'000'000, 2'000, 40'000, 20}}};
    Interface("eth1", 500'000, 0);
    fSnapshot->NewLinks = {"eth1"};
    fList->Refresh();
    EXPECT_EQ((*fList)[0].PendingIn(), 3'000'000u + 500'000u);
    EXPECT_EQ((*fList)[0].PendingOut(), 0u);
}

// Within one sample the link is deleted 0.2 MB after its last sample, made anew, carries
// 0.4 MB, is lent and carries 5 MB elsewhere, and comes back to carry 0.2 MB more.
TEST_F(Registry, ALinkMadeAndLentBetweenTwoSamplesCountsWhatItCarriedHere) {
    Interface("eth1", 1'000'000, 0);
    fList->Refresh();
    // Two departures in one tick: the old link with 1.2 MB, 0.2 MB since its last sample, then the
    // link made anew, marked TLinkOrigin::Made, with 0.4 MB when lent.
    fSnapshot->Departed = {{"eth1", {}, {1'200'000, 0, 12'000, 0}},
                           {"eth1", {TLinkOrigin::Made, {}}, {400'000, 0, 4'000, 0}}};
    fSnapshot->ReturnedLinks = {{"eth1", {5'000'000, 0, 50'000, 0}}};
    Interface("eth1", 5'600'000, 0);
    fList->Refresh();
    // The 5.6 MB now, less the 0.4 MB the made link was lent with and the 5 MB carried elsewhere,
    // leaves 0.2 MB after the return.
    EXPECT_EQ((*fList)[0].PendingIn(), 200'000u + 400'000u + 200'000u);
}

// Monitoring resumes after a pause: links that came meanwhile, and whatever every adapter
// carried meanwhile, are not booked.
TEST_F(Registry, ResumingBooksNothingCarriedWhileSuspended) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    Interface("eth0", 5000, 1000);
    Interface("usb0", 1'084'426, 0);
    fSnapshot->NewLinks = {"usb0"};
    // Resume before the tick: eth0's rise of 4000 and usb0's new-link counters both become bases,
    // and the snapshot is asked once to start afresh.
    fList->Resume();
    fList->Refresh();
    fSnapshot->NewLinks.clear();
    EXPECT_EQ(fSnapshot->FreshStarts, 1);
    ASSERT_EQ(fList->Count(), 2);
    EXPECT_EQ(fList->GetPendingTotals().Total(), 0);
    // After that tick usb0 counts normally: 1000 more received.
    Interface("usb0", 1'085'426, 0);
    fList->Refresh();
    EXPECT_EQ((*fList)[1].PendingIn(), 1000u);
}

TEST_F(Registry, AnInterfaceThatGetsItsGatewayLaterIsMonitoredUnlessSwitchedOff) {
    // Stored inactive before Load, so eth9 stays off even once it gets a gateway.
    fDB.InsertAdapter("eth9", akLocal, "Ethernet (eth9)", false);
    fList->Load();
    Interface("wlan0", 1000, 1000, false);
    Interface("wlan1", 1000, 1000, false);
    Interface("eth9", 1000, 1000, false);
    // All three appear without a gateway and stay inactive.
    fList->Refresh();
    TAdapterItemEx& switchedOff = *fList->Find(akLocal, "wlan1");
    switchedOff.SetActive(false); // the adapters dialog's OK with the box left clear
    for (const char* name : {"wlan0", "wlan1", "eth9"})
        Interface(name, 1000, 1000);
    fList->Refresh();
    // wlan0 rises by 4000 received and 2000 sent, which the only USAGE row holds.
    Interface("wlan0", 5000, 3000);
    fList->Refresh();
    const TAdapterItemEx& connected = *fList->Find(akLocal, "wlan0");
    EXPECT_TRUE(connected.Active());
    EXPECT_EQ(connected.PendingIn(), 4000u);
    EXPECT_FALSE(switchedOff.Active());
    EXPECT_FALSE(fList->Find(akLocal, "eth9")->Active()) << "stored as switched off";
    fList->SaveUsage();
    EXPECT_EQ(Usage(), QStringList{"wlan0|2026-03-05|10|4000|2000"});
}

TEST_F(Registry, SaveBooksTrafficToTheDayAndHourOfTheSaveAndTwoSavesAddUp) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    Interface("eth0", 2000, 4000);
    fList->Refresh();
    // A save moves the pending 1000 into USAGE and clears pending; the session total keeps it.
    fList->SaveUsage();
    EXPECT_EQ((*fList)[0].PendingIn(), 0u);
    EXPECT_EQ((*fList)[0].SessionIn(), 1000u);
    Interface("eth0", 2500, 4100);
    fList->Refresh();
    fList->SaveUsage();
    // Both saves fell in the same hour, so their amounts add into one row: 1000 + 500 received,
    // 3000 + 100 sent.
    EXPECT_EQ(Usage(), QStringList{"eth0|2026-03-05|10|1500|3100"});

    SetClock(2026, 3, 5, 23, 59, 59);
    Interface("eth0", 2600, 4200);
    fList->Refresh();
    fList->SaveUsage();
    // A save in the next day's first hour with nothing pending writes no USAGE row but still
    // updates the adapter's last-seen time.
    SetClock(2026, 3, 6, 0, 0, 1);
    fList->SaveUsage(); // nothing pending: no row
    EXPECT_EQ(Usage(), (QStringList{"eth0|2026-03-05|10|1500|3100", "eth0|2026-03-05|23|100|100"}));
    EXPECT_EQ(fDB.Rows("SELECT LAST_SEEN FROM ADAPTER", 1), QStringList{"2026-03-06 00:00:01"});
    // The save also records the operating system user's name in USER.
    EXPECT_EQ(fDB.Rows("SELECT NAME FROM USER", 1), QStringList{TOSUtil::Instance().UserName()});
}

TEST_F(Registry, AFailedSaveRollsBackAndTheNextSaveWritesEverything) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    fList->SaveUsage();
    Interface("eth0", 1700, 1300);
    fList->Refresh();
    (*fList)[0].Description = "renamed";
    // The trigger makes every USAGE insert fail, so the save's transaction must also roll back the
    // description change written in it.
    fDB.Exec("CREATE TRIGGER NO_USAGE BEFORE INSERT ON USAGE "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(fList->SaveUsage(), ESQLiteException);
    // Pending is kept when the save throws.
    EXPECT_EQ((*fList)[0].PendingIn(), 700u);
    EXPECT_EQ(fDB.Rows("SELECT DESC FROM ADAPTER", 1), QStringList{"Ethernet (eth0)"})
        << "the adapter update was rolled back";

    fDB.Exec("DROP TRIGGER NO_USAGE");
    Interface("eth0", 1800, 1400);
    fList->Refresh();
    fList->SaveUsage();
    // The next save writes the 700 and 300 kept plus this tick's 100 and 100 in one row, along
    // with the new description.
    EXPECT_EQ(Usage(), QStringList{"eth0|2026-03-05|10|800|400"});
    EXPECT_EQ(fDB.Rows("SELECT DESC FROM ADAPTER", 1), QStringList{"renamed"});
}

TEST_F(Registry, AFailedCommitLosesNoTraffic) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    fList->SaveUsage();
    Interface("eth0", 1500, 1500);
    fList->Refresh();
    // A row that breaks a deferred foreign key makes the COMMIT itself fail.
    fDB.Exec("CREATE TRIGGER BAD_REFERENCE AFTER INSERT ON USAGE BEGIN "
             "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) "
             "VALUES (NEW.ID, 999, 0, 0); END");
    // With deferred foreign keys the dangling PROCESS_ID 999 is only checked at COMMIT, so the
    // error comes after every insert succeeded.
    fDB.Exec("PRAGMA defer_foreign_keys = ON");
    EXPECT_THROW(fList->SaveUsage(), ESQLiteException);
    // The 500 stays pending even though the inserts ran.
    EXPECT_EQ((*fList)[0].PendingIn(), 500u);
    fDB.Exec("DROP TRIGGER BAD_REFERENCE");
    fList->SaveUsage();
    EXPECT_EQ(Usage(), QStringList{"eth0|2026-03-05|10|500|500"});
}

TEST_F(Registry, AnEmptyDescriptionIsStoredAsTheKeySoSavingGoesOn) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    (*fList)[0].Description.clear();
    // The empty description is written as the adapter's name, eth0, and the save goes through.
    fList->SaveUsage();
    EXPECT_EQ(fDB.Rows("SELECT DESC FROM ADAPTER", 1), QStringList{"eth0"});
}

TEST_F(Registry, LoadKeepsTableOrderStartsActiveDevicesAndAddsTheApplicationsAdapter) {
    fDB.InsertAdapter("eth0", akLocal, "Ethernet (eth0)");
    fDB.InsertAdapter(R"({"target":"r1"})", akSNMP, "r1 wan", true);
    fDB.InsertAdapter("future", static_cast<TAdapterKind>(9), "from a newer version");
    fDB.InsertAdapter("eth1", akLocal, "Ethernet (eth1)", false);
    // Items follow table order; the active SNMP row gets a started source, and an inactive
    // applications adapter is appended.
    fList->Load();
    // Four stored rows plus the applications adapter give only four items, so one stored row gets
    // no item.
    ASSERT_EQ(fList->Count(), 4);
    EXPECT_EQ((*fList)[0].Name(), "eth0");
    EXPECT_EQ(fList->Find(akSNMP, R"({"target":"r1"})"), &(*fList)[1]);
    // Find matches the kind as well as the name.
    EXPECT_EQ(fList->Find(akLocal, R"({"target":"r1"})"), nullptr);
    EXPECT_EQ(fSources.Live(), 1);
    EXPECT_EQ(fSources.Last()->Config, R"({"target":"r1"})");
    EXPECT_FALSE((*fList)[2].Active());
    EXPECT_EQ((*fList)[3].Kind(), akApplications);
    EXPECT_FALSE((*fList)[3].Active());
    EXPECT_EQ((*fList)[3].Name(), ApplicationsAdapterName);

    fList->SaveUsage();
    // Every stored row is kept, including the one without an item, and the inactive applications
    // adapter adds none.
    EXPECT_EQ(fDB.AdapterNames().size(), 4) << "the inactive applications adapter gets no row";
    fList->Load();
    // Load replaces the items: the old SNMP source is freed and a new one started, so one stays
    // live.
    EXPECT_EQ(fSources.Live(), 1) << "reloading freed the old items and their threads";
}

TEST_F(Registry, DevicesArePolledAndTheirErrorsFlagged) {
    // An item added directly, outside Load, is polled by Refresh too.
    auto& router = fList->Add(std::make_unique<TAdapterItemEx>(akSNMP, "{}", "router"));
    router.SetActive(true);
    FakeCounterSource& source = *fSources.Last();
    source.SetCounters(100, 100, 1, 1);
    fList->Refresh();
    source.SetCounters(400, 250, 2, 2);
    // A failing source still returns counters this tick: the list raises DeviceError yet books the
    // 300 received.
    source.Failed = true;
    fList->Refresh();
    EXPECT_TRUE(fList->DeviceError);
    EXPECT_EQ(fList->RecvHistory.GetItem(0), 300u);
    source.Failed = false;
    fList->Refresh();
    // The flag clears on the first tick without a failure.
    EXPECT_FALSE(fList->DeviceError);
}

TEST_F(Registry, ARefusedRenameDoesNotStopTheTick) {
    fDB.InsertAdapter("taken", akUPnP, "other", false);
    auto& first = fList->Add(std::make_unique<TAdapterItemEx>(akUPnP, "a", "first"));
    first.SetActive(true);
    FakeCounterSource& firstSource = *fSources.Last();
    auto& second = fList->Add(std::make_unique<TAdapterItemEx>(akUPnP, "b", "second"));
    second.SetActive(true);
    FakeCounterSource& secondSource = *fSources.Last();
    firstSource.SetCounters(10, 10, 1, 1);
    secondSource.SetCounters(10, 10, 1, 1);
    fList->Refresh();
    // first's source now names a taken adapter, so its rename is refused and Refresh throws;
    // second is polled in the same tick and its 60 still reaches its history and the sum.
    firstSource.Config = "taken";
    secondSource.SetCounters(70, 10, 2, 1);
    EXPECT_THROW(fList->Refresh(), EVelquarError);
    EXPECT_EQ(second.RecvHistory().GetItem(0), 60u);
    EXPECT_EQ(fList->RecvHistory.GetItem(0), 60u);
    // The refusal is reported once; the next tick goes through.
    EXPECT_NO_THROW(fList->Refresh());
}

TEST_F(Registry, TheApplicationsRowIsTheSumOfItsNonExcludedApplications) {
    auto& apps =
        fList->Add(std::make_unique<TAdapterItemEx>(akApplications, ApplicationsAdapterName, "x"));
    apps.SetActive(true);
    apps.SetPending(5000, 5000); // its own totals are never written
    fList->SaveUsage();
    // With no PROCESS_USAGE rows the applications row is written as 0 and 0.
    EXPECT_EQ(Usage(), QStringList{ApplicationsAdapterName + "|2026-03-05|10|0|0"});

    // Process a gets ID 1 and is counted; b, with ID 2, is excluded.
    fDB.Exec("INSERT INTO PROCESS (FILE_NAME, FILE_DESC, EXCLUDED) VALUES "
             "('/usr/bin/a', 'a', 0), ('/usr/bin/b', 'b', 1)");
    // Each process gets 100 and 10 times its ID on every USAGE row; only a's 100 and 10 make the
    // applications row, which the next save rewrites.
    fDB.Exec("INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) "
             "SELECT U.ID, P.ID, 100 * P.ID, 10 * P.ID FROM USAGE U, PROCESS P");
    fList->SaveUsage();
    EXPECT_EQ(Usage(), QStringList{ApplicationsAdapterName + "|2026-03-05|10|100|10"});
}

// Puts one program with one connection carrying the amounts into the process-wide store.
void AddApplication(uint32_t pid, const QString& path, uint64_t rx, uint64_t tx) {
    // Builds and adds the program under the store's lock; its one connection, under key 1, carries
    // both amounts, and its name is the path's last section.
    TProcessTrackLock lock;
    auto process = std::make_unique<TProcessItem>();
    process->Pid = pid;
    process->Path = path;
    process->Name = path.section(u'/', -1);
    auto connection = std::make_unique<TConnectionItem>(TConnectionTuple());
    connection->AddTraffic(rx, tx);
    process->Connections[1] = std::move(connection);
    lock.Processes().Add(std::move(process));
}

uint64_t StoredApplicationTotal() {
    // Sums received and sent over every program in the store, under its lock.
    TProcessTrackLock lock;
    uint64_t total = 0;
    for (const auto& [id, process] : lock.Processes()) {
        uint64_t rx = 0;
        uint64_t tx = 0;
        process->GetTotals(rx, tx);
        total += rx + tx;
    }
    return total;
}

TEST_F(Registry, ApplicationTrafficIsWrittenPerProgramAndPurgedOnlyAfterTheCommit) {
    fList->Add(std::make_unique<TAdapterItemEx>(akApplications, ApplicationsAdapterName, "x"))
        .SetActive(true);
    // The store is process-wide, so it is emptied before and after this test.
    ProcessTrack().Clear();
    AddApplication(10, "/usr/bin/fetch", 3000, 300);
    AddApplication(11, "/usr/bin/fetch", 1000, 100); // a second instance of one program
    AddApplication(12, "/opt/other", 50, 5);
    fDB.Exec("CREATE TRIGGER NO_PROCESS_USAGE BEFORE INSERT ON PROCESS_USAGE "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The failing PROCESS_USAGE insert aborts the save, and every program keeps its totals: 3300 +
    // 1100 + 55 = 4455.
    EXPECT_THROW(fList->SaveUsage(), ESQLiteException);
    EXPECT_EQ(StoredApplicationTotal(), 4455u) << "a failed save keeps the totals";

    fDB.Exec("DROP TRIGGER NO_PROCESS_USAGE");
    fList->SaveUsage();
    // The two fetch instances share a path and are written as one row: 3000 + 1000 received and
    // 300 + 100 sent.
    EXPECT_EQ(fDB.Rows("SELECT P.FILE_NAME, P.FILE_DESC, PU.DATA_IN, PU.DATA_OUT FROM "
                       "PROCESS_USAGE PU JOIN PROCESS P ON P.ID = PU.PROCESS_ID "
                       "ORDER BY P.FILE_NAME",
                       4),
              (QStringList{"/opt/other|other|50|5", "/usr/bin/fetch|fetch|4000|400"}));
    // The applications row sums the programs: 4000 + 50 received, 400 + 5 sent.
    EXPECT_EQ(Usage(), QStringList{ApplicationsAdapterName + "|2026-03-05|10|4050|405"});
    // Only after the commit are the written totals taken out of the store.
    EXPECT_EQ(StoredApplicationTotal(), 0u);
    ProcessTrack().Clear();
}

// Applications mode while every save fails for that many minutes (the disk is full), then a
// suspension, as the main window makes it: its save fails too and the active adapters start
// afresh. The capture goes on while suspended, at the resume the disk has room again. What
// the programs carried before the suspension waits for the next save that works; what they
// carried while suspended is not counted.
class RegistrySuspension : public Registry, public ::testing::WithParamInterface<int> {};

TEST_P(RegistrySuspension, ApplicationTotalsOfFailedSavesOutlastIt) {
    // Minutes of failed saves: 1 or 60.
    const int minutes = GetParam();
    TCaptureScript script;
    // Every source the list makes is a SteppedProcessDevice reading the shared script, so pass()
    // sets the script's amounts and then steps the device.
    SetCounterSourceFactory([&](TAdapterKind) {
        return std::make_unique<SteppedProcessDevice>(
            ScriptedDeviceOptions(ProcessTrack(), script, fDB.DB()));
    });
    ProcessTrack().Clear();
    auto& apps =
        fList->Add(std::make_unique<TAdapterItemEx>(akApplications, ApplicationsAdapterName, "x"));
    apps.SetActive(true);
    // The cast holds because the factory above makes only SteppedProcessDevice.
    auto& device = static_cast<SteppedProcessDevice&>(*apps.Device());
    const auto pass = [&](uint64_t received, uint64_t sent) {
        script.Received = received;
        script.Sent = sent;
        device.Pass();
    };
    fDB.Exec("CREATE TRIGGER DISK_FULL BEFORE INSERT ON PROCESS_USAGE "
             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    // Each minute is 60 ticks of 18,000 received and 333 sent, then a save that the trigger makes
    // fail.
    for (int minute = 0; minute < minutes; ++minute) {
        for (int second = 0; second < 60; ++second) {
            pass(18'000, 333);
            fList->Refresh();
        }
        EXPECT_THROW(fList->SaveUsage(), ESQLiteException);
    }
    // Restarting each active item stands for the suspension: its adapters start afresh.
    for (const auto& item : *fList)
        if (item->Active())
            item->Restart();
    // Traffic while suspended, passed without any Refresh; none of it may appear in the stored
    // sums.
    for (int second = 0; second < 30; ++second)
        pass(7'000, 70);
    fDB.Exec("DROP TRIGGER DISK_FULL");
    // The disk has room again when monitoring resumes.
    fList->Resume();
    // The first tick after the resume carries nothing; the next carries 5000 and 50.
    pass(0, 0);
    fList->Refresh();
    pass(5'000, 50);
    fList->Refresh();
    fList->SaveUsage();

    const uint64_t before = uint64_t(minutes) * 60;
    const QString stored =
        fDB.Rows("SELECT SUM(DATA_IN), SUM(DATA_OUT) FROM PROCESS_USAGE", 2).value(0);
    std::printf("%d minutes of failed saves: %llu bytes carried before the suspension, "
                "stored after it %s\n",
                minutes, (unsigned long long)(before * 18'333), qPrintable(stored));
    // With 1 minute: 60 × 18,000 + 5000 = 1,085,000 received and 60 × 333 + 50 = 20,030 sent; the
    // 7000 and 70 of each suspended pass are absent.
    EXPECT_EQ(stored, QStringLiteral("%1|%2").arg(before * 18'000 + 5'000).arg(before * 333 + 50));
    ProcessTrack().Clear();
}

INSTANTIATE_TEST_SUITE_P(FailedMinutes, RegistrySuspension, ::testing::Values(1, 60));

// Runs the statement on a connection of its own to the registry's database.
void ExecElsewhere(TVelquarDB& db, const char* sql) {
    // A second connection, so the changes reach the database from outside the registry's own
    // connection.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.FileName().toUtf8().constData(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
}

TEST_F(Registry, ASaveWithoutApplicationTrafficRewritesTheApplicationsRowOnlyAfterAChange) {
    fList->Add(std::make_unique<TAdapterItemEx>(akApplications, ApplicationsAdapterName, "x"))
        .SetActive(true);
    ProcessTrack().Clear();
    // A first save writes the applications row for this hour.
    fList->SaveUsage();
    // TEMP objects exist only on this connection; the trigger counts the updates of USAGE made
    // through it.
    fDB.Exec("CREATE TEMP TABLE WRITES (N)");
    fDB.Exec("CREATE TEMP TRIGGER COUNT_WRITES AFTER UPDATE ON main.USAGE "
             "BEGIN INSERT INTO WRITES VALUES (1); END");
    const auto writes = [&] {
        return fDB.Rows("SELECT COUNT(*) FROM WRITES", 1).join("");
    };
    // The USAGE rows without the leading adapter name.
    const auto row = [&] {
        return Usage().join(" ").section(u'|', 1);
    };
    fList->SaveUsage();
    EXPECT_EQ(writes(), "0") << "nothing to add and nothing changed";
    EXPECT_EQ(row(), "2026-03-05|10|0|0");

    // Deleting the row on the registry's own connection must make the next save write it again.
    fDB.Exec("DELETE FROM USAGE");
    fList->SaveUsage();
    EXPECT_EQ(row(), "2026-03-05|10|0|0") << "a change of this connection";

    // Another connection adds 70 and 7 for an application; the next save must take that into the
    // row.
    ExecElsewhere(fDB.DB(), "INSERT INTO PROCESS (FILE_NAME, FILE_DESC) VALUES ('/bin/a', 'a');"
                            "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) "
                            "SELECT U.ID, P.ID, 70, 7 FROM USAGE U, PROCESS P");
    fList->SaveUsage();
    EXPECT_EQ(row(), "2026-03-05|10|70|7") << "a change of another connection";

    // An hour later a save adds a second row.
    SetClock(2026, 3, 5, 11, 0, 5);
    fList->SaveUsage();
    EXPECT_EQ(Usage().size(), 2) << "a new hour";

    fDB.Exec("DELETE FROM WRITES");
    // A program with no bytes still counts as something to write, giving one update.
    AddApplication(10, "/bin/a", 0, 0);
    fList->SaveUsage();
    EXPECT_EQ(writes(), "1") << "an application to write, even without bytes";
    ProcessTrack().Clear();
}

TEST_F(Registry, TheApplicationsDescriptionFollowsTheLanguageOfEachSave) {
    fList->Add(std::make_unique<TAdapterItemEx>(akApplications, ApplicationsAdapterName, "x"))
        .SetActive(true);
    // Each save writes the applications description in the language current at that save.
    fList->SaveUsage();
    EXPECT_EQ(fDB.Rows("SELECT DESC FROM ADAPTER", 1), QStringList{"Applications"});
    Language().SetLanguage("German");
    fList->SaveUsage();
    // The language goes back to English before the check, so later tests see it unchanged; the
    // stored row still holds the German text.
    Language().SetLanguage("English");
    EXPECT_EQ(fDB.Rows("SELECT DESC FROM ADAPTER", 1), QStringList{"Anwendungen"});
}

// After a reset the first sample is 0: the interface's whole counter (3 GB carried before
// the program started) is a base, not traffic.
TEST_F(Registry, TheFirstSampleAfterAResetIsZero) {
    // Above 2^31 but within 32 bits.
    constexpr uint64_t kCarried = 3'004'480'766;
    Interface("eth0", kCarried, kCarried / 2);
    fList->Refresh();
    // Two ticks give a first reading as base and one sample.
    fList->Refresh();
    fList->Reset();
    // Reset between ticks: the next reading, 10 bytes higher, only becomes the base.
    Interface("eth0", kCarried + 10, kCarried / 2);
    fList->Refresh();
    EXPECT_EQ(fList->GetSessionTotals().Total(), 0) << "the first sample after the reset";
    EXPECT_EQ((*fList)[0].RecvHistory().Count(), 1);
    Interface("eth0", kCarried + 25, kCarried / 2 + 7);
    fList->Refresh();
    // Counted from that base: 25 − 10 = 15 received and 7 sent.
    EXPECT_EQ(fList->GetSessionTotals().DataIn, 15);
    EXPECT_EQ(fList->GetPendingTotals().DataOut, 7);
}

TEST_F(Registry, ResetClearsEveryAdapterAndRestartsTheSession) {
    Interface("eth0", 1000, 1000);
    fList->Refresh();
    Interface("eth0", 2000, 2000);
    fList->Refresh();
    SetClock(2026, 3, 5, 12, 0, 0);
    fList->Reset();
    EXPECT_EQ(fList->GetSessionTotals().Total(), 0);
    // Reset restarts the session at the clock's current time.
    EXPECT_EQ(fList->SessionStart, Now());
    EXPECT_EQ((*fList)[0].RecvHistory().Count(), 0);
}

class FakeGraph : public TGraphWindow {
public:
    // Counts live windows through the fixture's counter: plus one when made, minus one when
    // destroyed.
    explicit FakeGraph(int& live) : fLive(live) { ++fLive; }
    ~FakeGraph() override { --fLive; }
    // Counts raises, so a test can tell a second ShowGraph from a new window.
    void BringToFront() override { ++Raised; }
    int Raised = 0;

private:
    int& fLive;
};

class GraphWindows : public Registry {
protected:
    GraphWindows() {
        // Keeps the last request, with its Closed callback and history pointers, and a pointer to
        // the window the list will own.
        SetGraphWindowFactory([this](TGraphWindowRequest request) {
            fRequest = std::move(request);
            auto graph = std::make_unique<FakeGraph>(fLive);
            fLast = graph.get();
            return graph;
        });
        // Counts every call of OnGraphChange.
        fList->OnGraphChange = [this] {
            ++fChanges;
        };
        // One tick so item 0 exists, with eth0's base reading.
        Interface("eth0", 1000, 1000);
        fList->Refresh();
    }
    ~GraphWindows() override { SetGraphWindowFactory(nullptr); }

    TAdapterItemEx& Item() { return (*fList)[0]; }

    TGraphWindowRequest fRequest;
    FakeGraph* fLast = nullptr;
    int fLive = 0;
    int fChanges = 0;
};

TEST_F(GraphWindows, ShowOpensOneWindowWithTheAdaptersDataAndThenRaisesIt) {
    Item().ShowGraph();
    // A second ShowGraph raises the open window instead of making another, and does not call
    // OnGraphChange again.
    Item().ShowGraph();
    EXPECT_EQ(fLive, 1);
    EXPECT_EQ(fLast->Raised, 1);
    EXPECT_EQ(fChanges, 1);
    EXPECT_TRUE(fList->AnyGraphShown());
    EXPECT_EQ(fRequest.AdapterName, "eth0");
    EXPECT_EQ(fRequest.Caption, "Ethernet (eth0)");
    Interface("eth0", 1400, 1000);
    fList->Refresh();
    // The request points at the item's own history, so the window sees new samples: 1400 − 1000 =
    // 400.
    EXPECT_EQ(fRequest.RecvHistory->GetItem(0), 400u);
    EXPECT_EQ(fRequest.RecvHistory, &Item().RecvHistory());
}

TEST_F(GraphWindows, ClosingByTheUserOrByDeactivationReleasesTheWindow) {
    Item().ShowGraph();
    // Closing by the user goes through the request's callback and destroys the window; opening and
    // closing make two changes.
    fRequest.Closed();
    EXPECT_FALSE(Item().HasGraph());
    EXPECT_EQ(fLive, 0);
    EXPECT_EQ(fChanges, 2);
    Item().ShowGraph();
    // Deactivation closes the window too; the changes reach 4.
    Item().SetActive(false);
    EXPECT_EQ(fLive, 0);
    EXPECT_FALSE(fList->AnyGraphShown());
    EXPECT_EQ(fChanges, 4);
}

TEST_F(GraphWindows, RemovingAnAdapterClosesItsWindowAndStopsItsThread) {
    auto& router = fList->Add(std::make_unique<TAdapterItemEx>(akSNMP, "{}", "router"));
    router.SetActive(true);
    router.ShowGraph();
    // Removing the router destroys its window and its counter source; the eth0 item remains.
    fList->Remove(router);
    EXPECT_EQ(fLive, 0);
    EXPECT_EQ(fSources.Live(), 0);
    EXPECT_EQ(fList->Count(), 1);
}

// The sums are advanced by each tick's new samples; whatever happens between ticks, they must
// equal the sums rebuilt from every active adapter's whole hour.
TEST_F(Registry, SummedHistoriesEqualTheSumsOfTheActiveAdaptersAfterEveryTick) {
    // Rebuilds the sums from scratch by combining every active item's histories, then compares
    // count, pushes and every slot.
    auto expectRebuilt = [&](int tick) {
        TSpeedHistory recv, send;
        for (const auto& item : *fList)
            if (item->Active()) {
                recv = TSpeedHistory::Combine(recv, item->RecvHistory());
                send = TSpeedHistory::Combine(send, item->SendHistory());
            }
        ASSERT_EQ(fList->RecvHistory.Count(), recv.Count()) << "tick " << tick;
        ASSERT_EQ(fList->RecvHistory.Pushes(), recv.Pushes()) << "tick " << tick;
        ASSERT_EQ(fList->SendHistory.Pushes(), send.Pushes()) << "tick " << tick;
        for (uint32_t i = 0; i < TSpeedHistory::kCapacity; ++i) {
            ASSERT_EQ(fList->RecvHistory.GetItem(i), recv.GetItem(i)) << "tick " << tick;
            ASSERT_EQ(fList->SendHistory.GetItem(i), send.GetItem(i)) << "tick " << tick;
        }
    };
    uint32_t counter = 1000;
    for (int tick = 0; tick < 3700; ++tick) {
        // Adds (7 × tick) % 1000, e.g. tick 3 adds 21 and tick 200 adds 400, so counters rise by
        // varying amounts.
        counter += 7 * tick % 1000;
        Interface("eth0", counter, counter / 2);
        // eth1 is missing for tick 50 only.
        if (tick != 50)
            Interface("eth1", counter * 2, counter / 3);
        else
            fSnapshot->List.Remove("eth1");
        // eth2 appears at tick 20 without a new-link report.
        if (tick == 20)
            Interface("eth2", counter, counter);
        // The second item is switched off and on twice, once early and once near the end, and item
        // 0 is reset at tick 60.
        if (tick == 30 || tick == 3650)
            (*fList)[1].SetActive(false);
        if (tick == 40 || tick == 3660)
            (*fList)[1].SetActive(true);
        if (tick == 60)
            (*fList)[0].Reset();
        fList->Refresh();
        // Checked around the early events and the late ones; the ticks between only advance the
        // histories.
        if (tick < 70 || tick > 3590)
            expectRebuilt(tick);
    }
}

TEST(AdapterDetails, ListAddressesOtherThanTheUnspecifiedOnes) {
    FakeIfList list;
    TIfItem& item = list.Set("eth0", 0, 0, 0, 0);
    // Addresses are given in host order and converted to network order; the 0 IPv4 entry and the
    // all-zero IPv6 entry are left out of the text.
    item.IPv4Addrs = {HostToNet32(0x0A000002), 0, HostToNet32(0xC0A80001)};
    TIn6_addr v6{};
    v6[0] = 0xFE;
    v6[1] = 0x80;
    v6[15] = 1;
    item.IPv6Addrs = {TIn6_addr{}, v6};
    EXPECT_EQ(InterfaceAddressText(item), "10.0.0.2, 192.168.0.1, fe80::1");
}

TEST(AdapterDetails, RoutersShowTheirSourceWhileActive) {
    FakeSourceLog sources;
    InstallFakeCounterSources(sources);
    TAdapterItemEx router(akSNMP, "cfg", "router");
    TAdapterItemEx apps(akApplications, ApplicationsAdapterName, "");
    QString text;
    // An inactive router has no details.
    EXPECT_FALSE(router.GetDetails(text));
    router.SetActive(true);
    apps.SetActive(true);
    EXPECT_TRUE(router.GetDetails(text));
    EXPECT_EQ(text, "source of cfg");
    // Only the router's source gives details; the applications adapter has none even when active.
    EXPECT_FALSE(apps.GetDetails(text));
    // Clears the factory by hand, since no fixture does it here.
    SetCounterSourceFactory(nullptr);
}

} // namespace
