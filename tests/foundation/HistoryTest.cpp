/*
 * Tests the per-second speed history and the rate window. The history is a ring holding up to 3600
 * samples newest first: it is filled by Push or PushSpread, read by GetItem, Count, RecentAverage
 * and RecentMax, merged by Combine, and stamped with a generation. The window adds bytes to a
 * running second with Add, and Shift closes that second into at most 60 held slots. Averages
 * called without an argument read MeanSamples from the settings singleton.
 */
#include "Core.Common.h"
#include "Core.History.h"
#include "Core.Settings.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Pushes the values oldest first, so the last one becomes item 0.
TSpeedHistory HistoryOf(const std::vector<uint64_t>& oldestFirst) {
    TSpeedHistory history;
    for (uint64_t value : oldestFirst)
        history.Push(value);
    return history;
}

// A history of count pushes whose item i is base + i (so item 0 is base).
TSpeedHistory RampHistory(int count, uint64_t base) {
    TSpeedHistory history;
    for (int i = count - 1; i >= 0; --i)
        history.Push(base + i);
    return history;
}

TEST(SpeedHistory, NewAndClearedHistoriesAreEmpty) {
    TSpeedHistory history;
    EXPECT_EQ(history.Count(), 0);
    EXPECT_EQ(history.Pushes(), 0u);
    EXPECT_EQ(history.RecentAverage(5), 0u);
    EXPECT_EQ(history.RecentMax(5), 0u);

    // After 4000 pushes fill and wrap the ring, Clear must zero the count, the push total and the
    // slots. The slots are checked at every 599th index (0, 599, … 3594).
    history = RampHistory(4000, 1);
    history.Clear();
    EXPECT_EQ(history.Count(), 0);
    EXPECT_EQ(history.Pushes(), 0u);
    EXPECT_EQ(history.RecentMax(5), 0u);
    for (uint32_t i = 0; i < TSpeedHistory::kCapacity; i += 599)
        EXPECT_EQ(history.GetItem(i), 0u) << i;
}

// A window case: the samples pushed oldest first, the window size, and the expected truncated mean
// and maximum over that many newest samples.
struct WindowCase {
    std::vector<uint64_t> oldestFirst;
    int32_t meanSamples;
    uint64_t average;
    uint64_t max;
};

class SpeedHistoryWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(SpeedHistoryWindow, AveragesAndMaximaUseTheNewestSamples) {
    const WindowCase& c = GetParam();
    TSpeedHistory history = HistoryOf(c.oldestFirst);
    EXPECT_EQ(history.RecentAverage(c.meanSamples), c.average);
    EXPECT_EQ(history.RecentMax(c.meanSamples), c.max);
}

// {4, 7} over a window of 5 gives (4 + 7) / 2 = 5. {100, 1..5} over 5 gives mean 3 and max 5, with
// 100 left out. A window of 0 or below uses the newest sample alone, and two halves of UINT64_MAX
// average without overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeedHistoryWindow,
    testing::Values(WindowCase{{4, 7}, 5, 5, 7},               // fewer samples than the window
                    WindowCase{{2, 1}, 5, 1, 2},               // means truncate
                    WindowCase{{100, 1, 2, 3, 4, 5}, 5, 3, 5}, // older samples stay out
                    WindowCase{{9, 3, 1}, 0, 1, 1},            // no window: newest alone
                    WindowCase{{9, 3, 1}, -4, 1, 1}, WindowCase{{9, 3, 1}, 1, 1, 1},
                    WindowCase{{9, 3, 1}, 2, 2, 3},
                    WindowCase{
                        {UINT64_MAX / 2, UINT64_MAX / 2}, 2, UINT64_MAX / 2, UINT64_MAX / 2}),
    NamedBy([](const WindowCase& c) {
        return std::to_string(c.oldestFirst.size()) + "_samples_mean_of_" +
               std::to_string(c.meanSamples);
    })); // large rates neither overflow nor go signed

TEST(SpeedHistory, AveragesWithoutAWindowReadMeanSamplesFromTheSettings) {
    TSpeedHistory history = HistoryOf({100, 9, 3, 1});
    // The window gets the same four amounts, each closed by a Shift, so its held seconds match the
    // history's newest-first samples.
    TRateWindow window;
    for (uint64_t bytes : {100, 9, 3, 1}) {
        window.Add(bytes);
        window.Shift();
    }
    const std::tuple<uint32_t, uint64_t, uint64_t> table[] = {
        {2, 2, 3}, {3, 4, 9}, {0, 1, 1}, {0x80000000u, 1, 1}}; // read as a signed number
    for (auto [meanSamples, average, max] : table) {
        TSettings::Instance().Modify(
            [&](TSettingsValues& v) { v.Hidden.MeanSamples = meanSamples; });
        EXPECT_EQ(history.RecentAverage(), average) << meanSamples;
        EXPECT_EQ(history.RecentMax(), max) << meanSamples;
        EXPECT_EQ(window.RecentAverage(), average) << meanSamples;
    }
}

// Pushing 3601 values caps Count at 3600 while Pushes keeps counting, so the first value drops out
// and item 3599 holds 2.
TEST(SpeedHistory, PushScrollsAFullHistoryAndKeepsCountingPushes) {
    TSpeedHistory history;
    for (uint64_t value = 1; value <= 3601; ++value)
        history.Push(value);
    EXPECT_EQ(history.Count(), 3600);
    EXPECT_EQ(history.Pushes(), 3601u);
    EXPECT_EQ(history.GetItem(0), 3601u);
    EXPECT_EQ(history.GetItem(3599), 2u);

    for (int i = 0; i < 10'000; ++i)
        history.Push(7);
    EXPECT_EQ(history.Count(), 3600);
    EXPECT_EQ(history.Pushes(), 13'601u);
}

// A spread case: its name, the bytes of one tick, the seconds the tick covered, and the samples
// expected.
struct TSpreadCase {
    const char* Name;
    uint64_t Total;
    uint64_t Seconds;
    // The samples pushed, oldest first.
    std::vector<uint64_t> Samples;
};

class SpeedHistorySpread : public ::testing::TestWithParam<TSpreadCase> {};

// The bytes of a tick that stood for several seconds are the rate of each of them, never one
// second's rate; the samples add up to the bytes.
TEST_P(SpeedHistorySpread, PushesEachSecondsShare) {
    // PushSpread pushes one share per second, and the leftover goes to the newest seconds. For
    // example, 7 over 3 seconds gives floor 2 each, with the remaining 1 added last: {2, 2, 3}.
    // Zero seconds counts as one. UINT64_MAX over 2 splits into 2^63 - 1 and 2^63 without
    // overflow.
    TSpeedHistory history;
    history.PushSpread(GetParam().Total, GetParam().Seconds);
    std::vector<uint64_t> samples;
    // Reading from index Count - 1 down to 0 lists the samples oldest first, matching the table.
    for (int i = history.Count() - 1; i >= 0; --i)
        samples.push_back(history.GetItem(uint32_t(i)));
    EXPECT_EQ(samples, GetParam().Samples);
    EXPECT_EQ(history.Pushes(), uint32_t(GetParam().Samples.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeedHistorySpread,
    ::testing::Values(
        TSpreadCase{"OneSecond", 12'000'000, 1, {12'000'000}},
        TSpreadCase{"FiveSecondsOfFiveTimesX", 5 * 7'000, 5, {7'000, 7'000, 7'000, 7'000, 7'000}},
        TSpreadCase{"AShareLeftOverGoesToLaterSeconds", 7, 3, {2, 2, 3}},
        TSpreadCase{"NoSecondsIsOne", 9, 0, {9}},
        TSpreadCase{"AboveTwoToTheSixtyThree",
                    0xFFFF'FFFF'FFFF'FFFFu,
                    2,
                    {0x7FFF'FFFF'FFFF'FFFFu, 0x8000'0000'0000'0000u}}),
    ParamName());

// Two hours of bytes fill the hour the history holds with the rate of those two hours.
TEST(SpeedHistory, ASpreadLongerThanTheHistoryKeepsTheNewestHour) {
    TSpeedHistory history;
    // A spread of 7200 seconds at 50 per second pushes only the 3600 samples that fit, so Pushes
    // is 3600, not 7200.
    history.PushSpread(7'200 * 50, 7'200);
    EXPECT_EQ(history.Count(), 3600);
    EXPECT_EQ(history.Pushes(), 3600u);
    EXPECT_EQ(history.RecentMax(3600), 50u);
    EXPECT_EQ(history.GetItem(3599), 50u);
}

TEST(SpeedHistory, ItemsAreNewestFirstAfterTheRingWraps) {
    // 4834 pushes of 4833 down to 0 wrap the ring past its start, and item i must still equal i.
    TSpeedHistory history = RampHistory(3600 + 1234, 0);
    for (uint32_t i = 0; i < TSpeedHistory::kCapacity; ++i)
        ASSERT_EQ(history.GetItem(i), i);

    // The value set at the oldest slot is the one the next Push drops, so item 3599 becomes the
    // old item 3598.
    history.SetItem(3599, 42);
    history.Push(5);
    EXPECT_EQ(history.GetItem(0), 5u);
    EXPECT_EQ(history.GetItem(1), 0u);
    EXPECT_EQ(history.GetItem(3599), 3598u); // the item set at the end was dropped
}

// Pushes keep the generation; every other change, a copy and a new history take a new one.
TEST(SpeedHistory, OnlyPushesKeepTheGeneration) {
    // The generation is non-zero and survives Push. A copy, an assignment, a fresh history,
    // SetItem and Clear each yield a value distinct from every other one collected; unique
    // confirms all six differ.
    TSpeedHistory history = RampHistory(5, 1);
    const uint64_t generation = history.Generation();
    EXPECT_NE(generation, 0u);
    history.Push(9);
    EXPECT_EQ(history.Generation(), generation);
    TSpeedHistory copy = history;
    TSpeedHistory assigned;
    const uint64_t fresh = assigned.Generation();
    assigned = history;
    std::vector<uint64_t> seen = {generation, copy.Generation(), fresh, assigned.Generation()};
    history.SetItem(2, 4);
    seen.push_back(history.Generation());
    history.Clear();
    seen.push_back(history.Generation());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// Indexes from 3600 up throw whatever Count is. An index within capacity but beyond Count reads 0,
// as the Combine tests show.
TEST(SpeedHistory, ItemAccessOutsideTheHourThrows) {
    TSpeedHistory history = RampHistory(3, 1);
    EXPECT_THROW(history.GetItem(3600), EVelquarError);
    EXPECT_THROW(history.GetItem(UINT32_MAX), EVelquarError);
    EXPECT_THROW(history.SetItem(3600, 1), EVelquarError);
    EXPECT_EQ(history.GetItem(0), 1u);
}

// Combine sums item by item, and only over each side's Count. The short side holds 1000 to 1009
// and the full side holds i, so the first ten items are 1000 + 2i and the rest come from the full
// side alone. Count and Pushes take the larger side's values.
TEST(SpeedHistory, CombineOfUnequalCountsSumsOnlyValidSamples) {
    TSpeedHistory shortOne = RampHistory(10, 1000);
    shortOne.SetItem(50, 999'999); // beyond its Count: not read
    TSpeedHistory full = RampHistory(3600 + 17, 0);

    // Both argument orders must give the same sum.
    for (auto [a, b] : {std::pair{shortOne, full}, std::pair{full, shortOne}}) {
        TSpeedHistory sum = TSpeedHistory::Combine(a, b);
        EXPECT_EQ(sum.Count(), 3600);
        EXPECT_EQ(sum.Pushes(), 3617u);
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(sum.GetItem(i), 1000 + 2 * i) << i;
        for (uint32_t i = 10; i < TSpeedHistory::kCapacity; ++i)
            ASSERT_EQ(sum.GetItem(i), i) << i;
    }
}

// Combine with an empty side copies the other side. Slots past Count read 0.
TEST(SpeedHistory, CombineOfEmptyHistoriesIsEmpty) {
    TSpeedHistory empty;
    TSpeedHistory sum = TSpeedHistory::Combine(empty, HistoryOf({}));
    EXPECT_EQ(sum.Count(), 0);
    EXPECT_EQ(sum.Pushes(), 0u);
    EXPECT_EQ(sum.GetItem(0), 0u);

    sum = TSpeedHistory::Combine(empty, HistoryOf({3, 4}));
    EXPECT_EQ(sum.Count(), 2);
    EXPECT_EQ(sum.GetItem(0), 4u);
    EXPECT_EQ(sum.GetItem(1), 3u);
    EXPECT_EQ(sum.GetItem(2), 0u);
}

// Add accumulates into slot 0, the running second. Shift returns that total and moves it to slot
// 1, and averages read only closed seconds.
TEST(RateWindow, ShiftClosesTheRunningSecond) {
    TRateWindow window;
    window.Add(100);
    window.Add(50);
    EXPECT_EQ(window.RecentAverage(5), 0u); // the running second does not count
    EXPECT_EQ(window.Shift(), 150u);
    EXPECT_EQ(window.Count(), 1);
    EXPECT_EQ(window.RecentAverage(5), 150u);
    EXPECT_EQ(window.Slot(0), 0u);
    EXPECT_EQ(window.Slot(1), 150u);
}

// Shifting an untouched window still holds one closed second of zero bytes.
TEST(RateWindow, ShiftOfANewWindowCountsAnEmptySecond) {
    TRateWindow window;
    EXPECT_EQ(window.Shift(), 0u);
    EXPECT_EQ(window.Count(), 1);
    EXPECT_EQ(window.RecentAverage(5), 0u);
}

// After 100 closed seconds only 41..100 remain, with Slot(1) the newest. Their sum is 4230, and
// 4230 / 60 = 70. A window of 3 averages 98, 99 and 100 to 99, and the 1,000,000 in the running
// second is ignored.
TEST(RateWindow, AFullWindowScrollsAndAveragesAtMostSixtySeconds) {
    TRateWindow window;
    for (uint64_t second = 1; second <= 100; ++second) {
        window.Add(second);
        window.Shift();
    }
    window.Add(1'000'000);
    EXPECT_EQ(window.Count(), 60);
    EXPECT_EQ(window.Slot(1), 100u);
    EXPECT_EQ(window.Slot(60), 41u);
    EXPECT_EQ(window.RecentAverage(1000), (41u + 100u) / 2); // mean of 41..100, truncated
    EXPECT_EQ(window.RecentAverage(3), 99u);
    EXPECT_EQ(window.RecentAverage(0), 100u);
    EXPECT_EQ(window.RecentAverage(-1), 100u);
    EXPECT_THROW(window.Slot(61), std::out_of_range);
}

// Settled only once a Shift changes nothing: every closed second held, all of them empty,
// and no bytes in the running one. A young window still counts its seconds; the oldest bytes
// of a full one still scroll.
TEST(RateWindow, SettlesWhenAShiftChangesNothing) {
    TRateWindow window;
    // One shift short of kClosedSeconds leaves the window still filling, so it is not settled.
    for (int second = 0; second < TRateWindow::kClosedSeconds - 1; ++second)
        window.Shift();
    EXPECT_FALSE(window.Settled()) << "59 seconds held";
    window.Shift();
    EXPECT_TRUE(window.Settled());
    window.Add(1);
    EXPECT_FALSE(window.Settled()) << "bytes in the running second";
    // The byte moves from slot 1 to slot 60 across these shifts. Only the next Shift drops it and
    // leaves the window settled.
    for (int second = 0; second < TRateWindow::kClosedSeconds; ++second) {
        window.Shift();
        EXPECT_FALSE(window.Settled()) << "the byte is still held after " << second + 1 << " s";
    }
    window.Shift();
    EXPECT_TRUE(window.Settled());
}

} // namespace
