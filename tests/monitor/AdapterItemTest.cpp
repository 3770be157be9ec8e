#include "AdapterTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

struct DeltaCase {
    const char* name;
    uint32_t oldValue;
    uint32_t newValue;
    uint32_t delta;
};

class CounterDeltaTest : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(CounterDeltaTest, FollowsTheWrapRule) {
    EXPECT_EQ(CounterDelta(GetParam().oldValue, GetParam().newValue), GetParam().delta);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CounterDeltaTest,
    ::testing::Values(DeltaCase{"Rise", 1000, 1500, 500}, DeltaCase{"Equal", 77, 77, 0},
                      DeltaCase{"FullRange", 0, 0xFFFFFFFF, 0xFFFFFFFF},
                      DeltaCase{"WrapAcrossZero", 0xFFFFFF00, 0x00000100, 0x200},
                      DeltaCase{"WrapToZero", 0xFFFFFFFF, 0, 1},
                      DeltaCase{"OldNotAboveHalf", 0x7FFFFFFF, 0x10, 0},
                      DeltaCase{"NewNotBelowHalf", 0x90000000, 0x7FFFFFFF, 0},
                      DeltaCase{"InterfaceRecreated", 1000, 400, 0},
                      DeltaCase{"HighToSmallLooksLikeAWrap", 0xF0000000, 42, 0x1000002A},
                      DeltaCase{"ResetWithinLowerHalf", 0x70000000, 5, 0}),
    [](const auto& row) { return std::string(row.param.name); });

struct GuardCase {
    const char* name;
    bool hasPrevious;
    uint32_t lastBytes;
    uint32_t bytes;
    uint32_t lastPackets;
    uint32_t packets;
    TBetweenReadings between;
    uint32_t sample;
};

class GuardedDeltaTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardedDeltaTest, GuardsTheSample) {
    const auto& c = GetParam();
    EXPECT_EQ(
        GuardedDelta(c.hasPrevious, c.lastBytes, c.bytes, c.lastPackets, c.packets, c.between),
        c.sample);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuardedDeltaTest,
    ::testing::Values(
        GuardCase{"Counted", true, 1000, 6000, 10, 20, brNothing, 5000},
        GuardCase{"PacketsUnchanged", true, 1000, 6000, 10, 10, brNothing, 5000},
        GuardCase{"NoPreviousSample", false, 0, 6000, 0, 20, brNothing, 0},
        GuardCase{"NoPreviousSampleAfterARestart", false, 0, 6000, 0, 20, brRestart, 0},
        // A source that counts from 0 (the applications adapter): its first 0 is a reading.
        GuardCase{"ACounterThatStartedFromZero", true, 0, 6000, 0, 20, brNothing, 6000},
        GuardCase{"ALowerValueOnceIsANewBase", true, 1000, 0, 10, 20, brNothing, 0},
        GuardCase{"PacketsWentDown", true, 1000, 6000, 20, 10, brNothing, 0},
        GuardCase{"WrappedBytesCounted", true, 0xFFFFFF00, 0x100, 10, 11, brNothing, 0x200},
        // A restart takes the packet counter back too: what the counter holds is new.
        GuardCase{"DriverReloadFromHighCounters", true, 0xF0000000, 42, 5000, 3, brNothing, 42},
        GuardCase{"DriverReloadFromLowCounters", true, 0x12345678, 300, 5000, 3, brNothing, 300},
        // 30 s without an answer while 400 MB crossed the top of the counter.
        GuardCase{"WrapAcrossFailedPolls", true, 4'153'631'066u, 259'166'430u, 9'000'000, 9'300'000,
                  brFailedPolls, 400'502'660u},
        GuardCase{"FallAcrossFailedPollsIsARestart", true, 0x70000000, 50'055'720u, 9'000'000,
                  9'300'000, brFailedPolls, 50'055'720u},
        GuardCase{"RiseAcrossFailedPolls", true, 1000, 6000, 10, 20, brFailedPolls, 5000},
        GuardCase{"RestartSeenThatLooksLikeAWrap", true, 0xF0000000, 42, 10, 20, brRestart, 42},
        GuardCase{"RestartSeenWhileTheCounterRose", true, 1000, 6000, 10, 20, brRestart, 6000},
        // A source that cannot be read, or restarted to 0, with packet counters that stay 0.
        GuardCase{"ZeroAfterAnUpperHalfReading", true, 0x90000000, 0, 0, 0, brNothing, 0},
        GuardCase{"ZeroAfterTheTop", true, 0xFFFFFFFF, 0, 7, 7, brNothing, 0},
        GuardCase{"ZeroAcrossFailedPolls", true, 0x90000000, 0, 0, 0, brFailedPolls, 0},
        GuardCase{"ZeroAfterARestartSeen", true, 0x90000000, 0, 0, 0, brRestart, 0},
        GuardCase{"ZeroWithPacketsDown", true, 0x90000000, 0, 5000, 3, brNothing, 0},
        // After readings of 0, from the last reading that was not 0: a rise counts on from
        // it, a fall (wrap pattern or not) is a restart and counts from zero.
        GuardCase{"RiseAfterZeroReadings", true, 0x90001000, 0x90002000, 10, 12, brZeroReadings,
                  0x1000},
        GuardCase{"FallAfterZeroReadings", true, 0x70000000, 0x100, 10, 12, brZeroReadings, 0x100},
        GuardCase{"WrapPatternAfterZeroReadings", true, 0x90000000, 0x100, 0, 0, brZeroReadings,
                  0x100},
        GuardCase{"RiseWithPacketsDownAfterZeroReadings", true, 0x1000, 0x2000, 10, 3,
                  brZeroReadings, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AdapterItem, FirstSampleOnlyStoresTheCountersThenDeltasCount) {
    TAdapterItem item(akLocal, "eth0", "Ethernet (eth0)");
    item.UpdateCounters(1000, 2000, 10, 20);
    EXPECT_EQ(item.RecvHistory().Count(), 1);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u);
    EXPECT_EQ(item.SendHistory().GetItem(0), 0u);
    EXPECT_EQ(item.PendingIn() + item.PendingOut(), 0u);

    item.UpdateCounters(1500, 2300, 11, 21);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 500u);
    EXPECT_EQ(item.SendHistory().GetItem(0), 300u);
    EXPECT_EQ(item.PendingIn(), 500u);
    EXPECT_EQ(item.PendingOut(), 300u);
    EXPECT_EQ(item.SessionIn(), 500u);
    EXPECT_EQ(item.SessionOut(), 300u);
}

// Two readings of a machine interface's 64-bit counters (bytes, packets) of one direction.
struct InterfaceCase {
    const char* name;
    uint64_t oldBytes, oldPackets;
    // The interface was made anew between the readings, and its source knows.
    bool newLink;
    uint64_t bytes, packets;
    uint64_t booked;
};

class InterfaceSampleTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceSampleTest, BooksWhatTheInterfaceCarried) {
    const auto& c = GetParam();
    TAdapterItem item(akLocal, "veth0", "");
    item.UpdateInterfaceCounters(c.oldBytes, 0, c.oldPackets, 0);
    if (c.newLink)
        item.CountFrom();
    item.UpdateInterfaceCounters(c.bytes, 0, c.packets, 0);
    EXPECT_EQ(item.PendingIn(), c.booked);
    EXPECT_EQ(item.SessionIn(), c.booked);
    EXPECT_EQ(item.RecvHistory().GetItem(0), c.booked);
    // The second reading is the base of the next sample.
    item.UpdateInterfaceCounters(c.bytes + 700, 0, c.packets + 1, 0);
    EXPECT_EQ(item.PendingIn(), c.booked + 700);
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceSampleTest,
    ::testing::Values(
        InterfaceCase{"Rise", 1000, 10, false, 6000, 20, 5000},
        // A stalled program: 5 GB and 9 GB between two readings.
        InterfaceCase{"FiveGigabytesInOneSample", 3 * kGiB, 100, false, 3 * kGiB + 5'000'000'000,
                      4'000'000, 5'000'000'000},
        InterfaceCase{"NineGigabytesAcrossTheLow32BitsWrap", 0xFFFF0000, 100, false,
                      0xFFFF0000 + 9'000'000'000, 7'000'000, 9'000'000'000},
        // Deleted and made again under its name and index within one sample, its old
        // counter above 2^31 in large packets, more small ones since: a reset, never a wrap.
        InterfaceCase{"MadeAgainFromAboveHalfTheRange", 0x90000000, 40'000, false, 5'000'000,
                      50'000, 0},
        InterfaceCase{"MadeAgainAndItsSourceKnows", 0x90000000, 40'000, true, 5'000'000, 50'000,
                      5'000'000},
        InterfaceCase{"ResetPastThe32BitRange", 6 * kGiB, 9'000'000, false, 2 * kGiB, 20, 0},
        InterfaceCase{"BytesRoseWhilePacketsFell", 1000, 500, false, 9000, 3, 0},
        InterfaceCase{"NewLinkWhoseFirstReadingWasZero", 0, 0, false, 52'000'000, 36'000,
                      52'000'000}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AdapterItem, AnInterfaceSeenFirstTakesItsFirstReadingAsTheBase) {
    TAdapterItem item(akLocal, "eth0", "");
    item.UpdateInterfaceCounters(5 * kGiB, 7 * kGiB, 900, 800);
    EXPECT_EQ(item.PendingIn() + item.PendingOut(), 0u);
    EXPECT_EQ(item.RecvHistory().Count(), 1);
}

TEST(AdapterItem, ANewLinkCountsFromZeroUnlessTheItemWasJustReset) {
    TAdapterItem made(akLocal, "usb0", "");
    made.CountFrom();
    made.UpdateInterfaceCounters(30'902'800, 5'151'826, 21'000, 3'000);
    EXPECT_EQ(made.PendingIn(), 30'902'800u);
    EXPECT_EQ(made.PendingOut(), 5'151'826u);

    // Suspended: the first sample after the reset is 0, even for a link made meanwhile.
    made.Reset();
    made.CountFrom();
    made.UpdateInterfaceCounters(40'000'000, 6'000'000, 25'000, 3'500);
    EXPECT_EQ(made.PendingIn() + made.PendingOut(), 0u);
    made.CountFrom();
    made.UpdateInterfaceCounters(40'001'000, 6'000'000, 25'001, 3'500);
    EXPECT_EQ(made.PendingIn(), 40'001'000u) << "a reset holds for one sample only";
}

TEST(AdapterItem, EachDirectionIsGuardedOnItsOwn) {
    TAdapterItem item(akLocal, "eth0", "");
    item.UpdateCounters(1000, 1000, 10, 10);
    // Received bytes rose while the received packet counter went down: only that side is 0.
    item.UpdateCounters(6000, 1700, 5, 12);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u);
    EXPECT_EQ(item.SendHistory().GetItem(0), 700u);
    EXPECT_EQ(item.PendingIn(), 0u);
    // The new counters are the base of the next delta.
    item.UpdateCounters(6100, 1800, 6, 13);
    EXPECT_EQ(item.PendingIn(), 100u);
}

TEST(AdapterItem, ResetClearsTotalsBaseAndHistories) {
    TAdapterItem item(akLocal, "eth0", "");
    item.UpdateCounters(1000, 1000, 1, 1);
    item.UpdateCounters(2000, 3000, 2, 2);
    item.Reset();
    EXPECT_EQ(item.PendingIn() + item.PendingOut() + item.SessionIn() + item.SessionOut(), 0u);
    EXPECT_EQ(item.RecvHistory().Count(), 0);
    item.UpdateCounters(9000, 9000, 3, 3);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u) << "the first sample after a reset is 0";
}

TEST(AdapterItem, ClearPendingKeepsTheSessionTotals) {
    TAdapterItem item(akLocal, "eth0", "");
    item.UpdateCounters(1000, 1000, 1, 1);
    item.UpdateCounters(1400, 1100, 2, 2);
    item.ClearPending();
    EXPECT_EQ(item.PendingIn(), 0u);
    EXPECT_EQ(item.SessionIn(), 400u);
    item.SetPending(7, 8);
    EXPECT_EQ(item.PendingOut(), 8u);
}

TEST(AdapterItem, DisplayNameIsTheDescriptionExceptForApplications) {
    TAdapterItem local(akLocal, "eth0", "Ethernet (eth0)");
    TAdapterItem apps(akApplications, ApplicationsAdapterName, "stored text");
    EXPECT_EQ(local.GetDisplayName(), "Ethernet (eth0)");
    EXPECT_EQ(apps.GetDisplayName(), Language().Translate("Applications"));
}

TEST(AdapterKind, OnlyStoredNumbersOfKindsAreRead) {
    EXPECT_EQ(AdapterKindFromNumber(3), akApplications);
    EXPECT_FALSE(AdapterKindFromNumber(4).has_value());
    EXPECT_FALSE(AdapterKindFromNumber(-1).has_value());
}

class DeviceAdapter : public ::testing::Test {
protected:
    DeviceAdapter() { InstallFakeCounterSources(fSources); }
    ~DeviceAdapter() override { SetCounterSourceFactory(nullptr); }

    FakeSourceLog fSources;
};

TEST_F(DeviceAdapter, ActivationStartsAConfiguredSourceAndDeactivationFreesIt) {
    TAdapterItem item(akSNMP, R"({"target":"r1"})", "router");
    item.SetActive(true);
    ASSERT_NE(item.Device(), nullptr);
    EXPECT_EQ(fSources.Live(), 1);
    EXPECT_EQ(item.Device()->GetConfig(), R"({"target":"r1"})");
    EXPECT_TRUE(fSources.Last()->Started);
    item.SetActive(true);
    EXPECT_EQ(fSources.Created(), 1) << "activating an active item changes nothing";
    item.SetActive(false);
    EXPECT_EQ(item.Device(), nullptr);
    EXPECT_EQ(fSources.Live(), 0);
}

TEST_F(DeviceAdapter, AThreadThatCannotBeMadeLeavesTheItemInactive) {
    SetCounterSourceFactory([](TAdapterKind) -> std::unique_ptr<TCounterSource> {
        throw EVelquarError(QStringLiteral("no threads left"));
    });
    TAdapterItem item(akSNMP, "{}", "router");
    EXPECT_THROW(item.SetActive(true), EVelquarError);
    EXPECT_FALSE(item.Active());
}

TEST_F(DeviceAdapter, MachineInterfacesNeverGetASource) {
    TAdapterItem item(akLocal, "eth0", "");
    item.SetActive(true);
    EXPECT_EQ(item.Device(), nullptr);
    EXPECT_FALSE(item.HasDeviceError());
}

TEST_F(DeviceAdapter, ReactivatedSourceStartsFromZeroSoTheFirstSampleIsZero) {
    TTestDatabase db;
    TAdapterItem item(akUPnP, "{}", "gateway");
    item.SetActive(true);
    fSources.Last()->SetCounters(5000, 5000, 5, 5);
    item.PollDevice(db.DB());
    fSources.Last()->SetCounters(6000, 6000, 6, 6);
    item.PollDevice(db.DB());
    EXPECT_EQ(item.PendingIn(), 1000u);
    item.SetActive(false);
    item.SetActive(true);
    item.PollDevice(db.DB());
    fSources.Last()->SetCounters(300, 300, 1, 1);
    item.PollDevice(db.DB());
    EXPECT_EQ(item.PendingIn(), 1000u);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u);
}

// A router's counters in the upper half of 32 bits, with polls that failed in between: the
// failures book nothing (never a wrap to 0); the next reading counts on from the last one,
// across the top of the counter when it wrapped meanwhile, and from zero when the router
// restarted (its packet counter went back too, or it told so).
TEST_F(DeviceAdapter, AFailedRouterPollIsNoReading) {
    struct TStep {
        // Failed polls the source reports; a step with a reading has it, else none.
        uint32_t Failures = 0;
        std::optional<uint32_t> Bytes;
        uint32_t Packets = 0;
        uint32_t Restarts = 0;
    };
    const struct {
        const char* Label;
        std::vector<TStep> Steps;
        uint64_t Booked;
    } cases[] = {
        {"AnswersAgain",
         {{0, 0x90000000u, 1}, {0, 0x90000100u, 2}, {1, {}, 2}, {1, 0x90000200u, 3}},
         0x200},
        {"WrappedMeanwhile",
         {{0, 0x90000000u, 1}, {0, 0xFFFFFF00u, 2}, {1, {}, 2}, {1, 0x300u, 3}},
         0x6FFFFF00u + 0x400},
        {"RestartedMeanwhile",
         {{0, 0x90000000u, 100},
          {0, 0x90000100u, 101},
          {1, {}, 101},
          {1, 0x300u, 3},
          {1, 0x400u, 4}},
         0x100 + 0x400},
        {"RestartTold",
         {{0, 0x90000000u, 100}, {0, 0x90000100u, 101}, {1, {}, 101}, {1, 0xF0000000u, 150, 1}},
         0x100 + 0xF0000000u},
        // The failures fell between two samples: the source's count tells of them.
        {"FailuresUnseenBetweenSamples",
         {{0, 0x70000000u, 100}, {0, 0x70000100u, 101}, {3, 0x400u, 102}},
         0x100 + 0x400},
        {"FailsFromTheStart", {{1, {}, 0}, {1, 0x90000000u, 1}, {1, 0x90000100u, 2}}, 0x100},
        // A gateway whose packet counters stay 0 restarts and answers 0: no wrap is booked.
        {"AnswersZeroAfterARestart", {{0, 0x90000000u, 0}, {0, 0u, 0}, {0, 0x100u, 0}}, 0x100},
        // A 0 is no base: the reading after it counts from the last one that was not 0.
        {"AnswersZeroOnceThenItsOldCounter",
         {{0, 0x90000000u, 0}, {0, 0x90001000u, 0}, {0, 0u, 0}, {0, 0x90002000u, 0}},
         0x2000},
        {"AnswersZeroForNinePollsAfterARestartThenCountsUp",
         {{0, 0x90000000u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0u, 0},
          {0, 0x100u, 0},
          {0, 0x700u, 0}},
         0x700},
        {"AnswersZeroAcrossFailedPollsThenItsOldCounter",
         {{0, 0x90000000u, 1}, {1, {}, 1}, {1, 0u, 0}, {1, 0x90000500u, 2}},
         0x500},
        {"WrapsAfterAZero",
         {{0, 0xFFFFFF00u, 5}, {0, 0u, 0}, {0, 0xFFFFFFF0u, 6}, {0, 0x100u, 7}},
         0xF0 + 0x110},
        // The restart told with the 0 makes it a reading: what follows counts from it.
        {"RestartToldWithAZero",
         {{0, 0x90000000u, 100}, {0, 0u, 0, 1}, {0, 0x90000100u, 5, 1}},
         0x90000100u},
    };
    TTestDatabase db;
    for (const auto& c : cases) {
        TAdapterItem item(akSNMP, "{}", "router");
        item.SetActive(true);
        FakeCounterSource& source = *fSources.Last();
        for (const TStep& step : c.Steps) {
            // A failed poll once left counters of 0 behind; whatever they hold, they say nothing.
            const uint32_t bytes = step.Bytes.value_or(0);
            source.SetCounters(bytes, bytes, step.Packets, step.Packets);
            source.Readable = step.Bytes.has_value();
            source.Failures = step.Failures;
            source.Restarts = step.Restarts;
            item.PollDevice(db.DB());
            if (!step.Bytes) {
                EXPECT_EQ(item.RecvHistory().GetItem(0), 0u) << c.Label;
            }
        }
        EXPECT_EQ(item.PendingIn(), c.Booked) << c.Label;
        EXPECT_EQ(item.PendingOut(), c.Booked) << c.Label;
        EXPECT_EQ(item.SessionIn(), c.Booked) << c.Label;
    }
}

// A reset empties the adapter's amounts and graphs and restarts the collector's totals;
// the restart is no wrap, and what follows is counted to the byte.
TEST_F(DeviceAdapter, AResetStartsAfreshAndInventsNothing) {
    TTestDatabase db;
    TAdapterItem item(akApplications, ApplicationsAdapterName, "Applications");
    item.SetActive(true);
    FakeCounterSource& source = *fSources.Last();
    source.SetCounters(5000, 500, 5, 5);
    item.PollDevice(db.DB());
    source.SetCounters(6000, 700, 6, 6);
    item.PollDevice(db.DB());
    ASSERT_EQ(item.PendingIn(), 1000u);

    item.Reset();
    EXPECT_EQ(source.Resets, 1);
    EXPECT_EQ(item.PendingIn(), 0u);
    EXPECT_EQ(item.PendingOut(), 0u);
    EXPECT_EQ(item.RecvHistory().Count(), 0);
    item.PollDevice(db.DB());
    source.SetCounters(300, 30, 1, 1);
    item.PollDevice(db.DB());
    EXPECT_EQ(item.PendingIn(), 300u);
    EXPECT_EQ(item.PendingOut(), 30u);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 300u);
}

// A router that stops answering shows the device error and books nothing meanwhile; once it
// answers again the error goes and its traffic since the last answer is counted.
TEST_F(DeviceAdapter, AFailingRouterShowsTheErrorAndLosesNothing) {
    TTestDatabase db;
    TAdapterItem item(akSNMP, "{}", "router");
    item.SetActive(true);
    FakeCounterSource& source = *fSources.Last();
    source.SetCounters(0x90000000u, 0x90000000u, 1, 1);
    item.PollDevice(db.DB());
    EXPECT_FALSE(item.HasDeviceError());

    source.Failed = true;
    source.Readable = false;
    item.PollDevice(db.DB());
    EXPECT_TRUE(item.HasDeviceError());
    EXPECT_EQ(item.PendingIn(), 0u);
    EXPECT_EQ(item.RecvHistory().GetItem(0), 0u);

    source.Failed = false;
    source.SetCounters(0x90000200u, 0x90000100u, 2, 2);
    item.PollDevice(db.DB());
    EXPECT_FALSE(item.HasDeviceError());
    EXPECT_EQ(item.PendingIn(), 0x200u);
    EXPECT_EQ(item.PendingOut(), 0x100u);
}

// Nothing is recorded silently: an active UPnP or applications adapter that has no working
// poll thread shows the device error.
TEST_F(DeviceAdapter, AnActiveDeviceAdapterWithoutAPollThreadShowsAnError) {
    SetCounterSourceFactory([](TAdapterKind) { return std::unique_ptr<TCounterSource>(); });
    for (TAdapterKind kind : {akUPnP, akApplications}) {
        TAdapterItem item(kind, "{}", "device");
        EXPECT_FALSE(item.HasDeviceError());
        item.SetActive(true);
        EXPECT_TRUE(item.HasDeviceError()) << int(kind);
    }
}

TEST_F(DeviceAdapter, RenameFollowsTheSourceConfiguration) {
    TTestDatabase db;
    db.InsertAdapter("old", akUPnP, "gateway");
    TAdapterItem item(akUPnP, "old", "gateway");
    item.SetActive(true);
    fSources.Last()->Config = "new";
    item.PollDevice(db.DB());
    EXPECT_EQ(item.Name(), "new");
    EXPECT_EQ(db.AdapterNames(), QStringList{"new"});
}

TEST_F(DeviceAdapter, RenameOntoAnExistingNameIsRefusedOnceAndTheNameKept) {
    TTestDatabase db;
    db.InsertAdapter("old", akUPnP, "gateway");
    db.InsertAdapter("taken", akUPnP, "other");
    TAdapterItem item(akUPnP, "old", "gateway");
    item.SetActive(true);
    fSources.Last()->Config = "taken";
    try {
        item.PollDevice(db.DB());
        ADD_FAILURE() << "the rename was not refused";
    } catch (const EVelquarError& e) {
        // A router's configuration text holds its credentials: never in a message.
        EXPECT_FALSE(e.Message().contains("taken")) << e.Message().toStdString();
    }
    EXPECT_EQ(item.Name(), "old");
    EXPECT_NO_THROW(item.PollDevice(db.DB())) << "reported once, not every second";
    EXPECT_EQ(item.RecvHistory().Count(), 2) << "sampling went on";
    fSources.Last()->Config = "free";
    item.PollDevice(db.DB());
    EXPECT_EQ(item.Name(), "free");
    EXPECT_EQ(db.AdapterNames(), (QStringList{"free", "taken"}));
}

TEST_F(DeviceAdapter, ADatabaseErrorDuringRenameKeepsTheOldNameAndRetries) {
    TTestDatabase db;
    db.InsertAdapter("old", akUPnP, "gateway");
    TAdapterItem item(akUPnP, "old", "gateway");
    item.SetActive(true);
    fSources.Last()->Config = "new";
    db.Exec("CREATE TRIGGER NO_RENAME BEFORE UPDATE ON ADAPTER "
            "BEGIN SELECT RAISE(ABORT, 'renames refused'); END");
    EXPECT_THROW(item.PollDevice(db.DB()), ESQLiteException);
    EXPECT_EQ(item.Name(), "old");
    db.Exec("DROP TRIGGER NO_RENAME");
    item.PollDevice(db.DB());
    EXPECT_EQ(item.Name(), "new");
}

} // namespace
