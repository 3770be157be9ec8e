// The heartbeat's schedule on a clock the test drives: the one-second grid across sleeps and
// wakes, the replay of the seconds slept, the minute's work, timed wakes and nested loops.
#include "GUI.Heartbeat.h"

#include "FakeCounterWatch.h"
#include "TestNames.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <vector>

namespace {

// What the heartbeat did, second by second.
struct TBeatRecord {
    // Each second ticked (true) or replayed (false), in the order they came.
    std::vector<std::pair<uint64_t, bool>> Seconds;
    // When each tick ran, and the spans it stood for.
    std::vector<uint64_t> TickMs;
    std::vector<THeartbeatSpan> Spans;
    // When the minute's work ran.
    std::vector<uint64_t> MinuteMs;
};

class Heartbeat : public ::testing::Test {
protected:
    Heartbeat() {
        THeartbeatWork work;
        work.Tick = [this](const THeartbeatSpan& span) {
            fRecord.Seconds.emplace_back(span.Last, true);
            fRecord.TickMs.push_back(fNowMs);
            fRecord.Spans.push_back(span);
            if (span.HoldsMinute())
                fRecord.MinuteMs.push_back(fNowMs);
            if (fDuringTick)
                fDuringTick();
        };
        work.Replay = [this](uint64_t second) {
            fRecord.Seconds.emplace_back(second, false);
        };
        work.MaySleep = [this] {
            return fStill;
        };
        work.MsToClockTurn = [this] {
            return fClockTurn;
        };
        work.NewCounterWatch = FakeCounterWatches(fWatch);
        work.NowMs = [this] {
            return fNowMs;
        };
        fHeartbeat = std::make_unique<THeartbeat>(std::move(work));
    }

    // Runs the timer each time the clock reaches it, until the clock shows `ms`.
    void RunUntil(uint64_t ms) {
        while (fHeartbeat->DueMs() && *fHeartbeat->DueMs() <= ms) {
            fNowMs = std::max(fNowMs, *fHeartbeat->DueMs());
            fHeartbeat->TimerExpired();
        }
        fNowMs = std::max(fNowMs, ms);
    }
    // A change seen by the watch at `ms`, delivered through the event loop.
    void WatchFiresAt(uint64_t ms) {
        RunUntil(ms);
        ASSERT_TRUE(fWatch.Fire);
        fWatch.Fire();
        QCoreApplication::processEvents();
    }
    uint64_t Grid(uint64_t second) const { return kStartMs + second * 1000; }

    // Each second from 1 to the last one came once, in order, replayed or ticked.
    void ExpectEverySecondOnce() const {
        for (size_t i = 0; i < fRecord.Seconds.size(); ++i)
            ASSERT_EQ(fRecord.Seconds[i].first, i + 1) << "at position " << i;
    }

    static constexpr uint64_t kStartMs = 5'000'123;
    uint64_t fNowMs = kStartMs;
    bool fStill = false;
    std::optional<int64_t> fClockTurn;
    std::function<void()> fDuringTick;
    TBeatRecord fRecord;
    TWatchRecord fWatch;
    std::unique_ptr<THeartbeat> fHeartbeat;
};

TEST_F(Heartbeat, TicksOnWholeSecondsFromItsStart) {
    fHeartbeat->Start();
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(1));
    RunUntil(Grid(5) + 400);
    EXPECT_EQ(fRecord.TickMs, (std::vector<uint64_t>{Grid(1), Grid(2), Grid(3), Grid(4), Grid(5)}));
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(6));
    fHeartbeat->Stop();
    EXPECT_FALSE(fHeartbeat->DueMs());
}

TEST_F(Heartbeat, SleepsAtTheSecondStillTickAndTheWakeKeepsTheGrid) {
    fHeartbeat->Start();
    RunUntil(Grid(3));
    fStill = true;
    RunUntil(Grid(4));
    EXPECT_EQ(fWatch.Alive, 1) << "the watch reads from this still second on";
    EXPECT_FALSE(fHeartbeat->Asleep());
    RunUntil(Grid(5));
    ASSERT_TRUE(fHeartbeat->Asleep());
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(60)) << "only the minute's work wakes it";

    fStill = false;
    WatchFiresAt(Grid(9) + 700);
    EXPECT_FALSE(fHeartbeat->Asleep());
    EXPECT_EQ(fWatch.Alive, 0);
    EXPECT_EQ(fRecord.TickMs.back(), Grid(9) + 700) << "the tick of the second begun";
    EXPECT_EQ(fRecord.Spans.back().First, 6u);
    EXPECT_EQ(fRecord.Spans.back().Last, 9u);
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(10)) << "the next tick on the whole second";
    ExpectEverySecondOnce();
    EXPECT_EQ(fRecord.Seconds[6], std::make_pair(uint64_t{7}, false));
}

// A wake that comes before a whole second passed since the last tick has nothing to tick;
// ticking goes on at the next whole second.
TEST_F(Heartbeat, AWakeWithinTheSecondOfTheLastTickTicksNothing) {
    fStill = true;
    fHeartbeat->Start();
    RunUntil(Grid(2));
    ASSERT_TRUE(fHeartbeat->Asleep());
    const size_t ticks = fRecord.TickMs.size();
    fNowMs = Grid(2) + 950;
    fHeartbeat->WakeUp();
    EXPECT_FALSE(fHeartbeat->Asleep());
    EXPECT_EQ(fRecord.TickMs.size(), ticks);
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(3));
}

// An address change every 2 to 3 seconds (a VPN or DHCP client) wakes it between seconds for
// five minutes: each second comes once and in order, and the minute's work a minute apart.
TEST_F(Heartbeat, WakesBetweenSecondsKeepTheMinutesWorkAMinuteApart) {
    fStill = true;
    fHeartbeat->Start();
    const std::vector<uint64_t> gapsMs = {2'300, 2'870, 2'010, 2'590, 2'999, 2'450, 2'120};
    uint64_t at = Grid(1);
    for (size_t i = 0; at < Grid(300); ++i) {
        at += gapsMs[i % gapsMs.size()];
        ASSERT_NO_FATAL_FAILURE(WatchFiresAt(at));
    }
    RunUntil(Grid(301));
    ExpectEverySecondOnce();
    ASSERT_EQ(fRecord.MinuteMs.size(), 5u);
    for (size_t i = 0; i < fRecord.MinuteMs.size(); ++i) {
        EXPECT_GE(fRecord.MinuteMs[i], Grid(60 * (i + 1)));
        EXPECT_LT(fRecord.MinuteMs[i], Grid(60 * (i + 1)) + 1000);
    }
    // Every tick ran within the second it ticked.
    for (size_t i = 0; i < fRecord.TickMs.size(); ++i) {
        EXPECT_GE(fRecord.TickMs[i], Grid(fRecord.Spans[i].Last));
        EXPECT_LT(fRecord.TickMs[i], Grid(fRecord.Spans[i].Last + 1));
    }
}

TEST_F(Heartbeat, TheMinutesWakeTicksItsSecondAndSleepsAgainWithTheSameWatch) {
    fStill = true;
    fHeartbeat->Start();
    RunUntil(Grid(2));
    ASSERT_TRUE(fHeartbeat->Asleep());
    RunUntil(Grid(60));
    EXPECT_EQ(fRecord.TickMs.back(), Grid(60));
    EXPECT_TRUE(fRecord.Spans.back().HoldsMinute());
    EXPECT_TRUE(fHeartbeat->Asleep()) << "nothing moved: asleep again at once";
    EXPECT_EQ(fWatch.Made, 1);
    EXPECT_EQ(fWatch.Alive, 1);
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(120));
    ExpectEverySecondOnce();

    fStill = false;
    RunUntil(Grid(120));
    EXPECT_FALSE(fHeartbeat->Asleep()) << "what the tick found keeps it awake";
    EXPECT_EQ(fWatch.Alive, 0);
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(121));
}

TEST_F(Heartbeat, TheClockTurnOfWhatIsShownWakesItWithTheNewSecond) {
    fStill = true;
    fClockTurn = 12'345;
    fHeartbeat->Start();
    RunUntil(Grid(2));
    ASSERT_TRUE(fHeartbeat->Asleep());
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(2) + 12'345 + 5);
    fClockTurn = 60'000;
    RunUntil(Grid(14) + 500);
    EXPECT_EQ(fRecord.TickMs.back(), Grid(14) + 350) << "the tick runs as the labels turn";
    EXPECT_TRUE(fHeartbeat->Asleep());
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(60));
    ExpectEverySecondOnce();
}

// A tick held back (a busy machine, a blocked event loop) stands for every second since the
// last one: the minute's work is not skipped, and the grid stays.
TEST_F(Heartbeat, ALateTickStandsForEverySecondSinceTheLast) {
    fHeartbeat->Start();
    RunUntil(Grid(1));
    fNowMs = Grid(90) + 600;
    fHeartbeat->TimerExpired();
    ASSERT_EQ(fRecord.Spans.size(), 2u);
    EXPECT_EQ(fRecord.Spans[1].First, 2u);
    EXPECT_EQ(fRecord.Spans[1].Last, 90u);
    EXPECT_EQ(fRecord.MinuteMs, std::vector<uint64_t>{Grid(90) + 600});
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(91));
    ExpectEverySecondOnce();
}

TEST_F(Heartbeat, ReplaysNoMoreThanTheHistoriesHold) {
    fHeartbeat->Start();
    fNowMs = Grid(5000);
    fHeartbeat->TimerExpired();
    EXPECT_EQ(fRecord.Seconds.size(), 3601u);
    EXPECT_EQ(fRecord.Seconds.front().first, 1400u);
    EXPECT_EQ(fRecord.Spans.back().First, 1u) << "the tick stands for them all";
    EXPECT_EQ(fHeartbeat->Second(), 5000u);
}

// A box opened inside a tick runs its own event loop: the timer that runs out there starts no
// tick; the tick that opened it arms the timer when it ends, and the next one catches up.
TEST_F(Heartbeat, NoTickRunsInsideAnother) {
    fHeartbeat->Start();
    fDuringTick = [this] {
        fDuringTick = nullptr;
        fNowMs += 4'200;
        fHeartbeat->TimerExpired();
    };
    RunUntil(Grid(1));
    EXPECT_EQ(fRecord.TickMs.size(), 1u);
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(2));
    RunUntil(Grid(5) + 300);
    EXPECT_EQ(fRecord.Spans.back().First, 2u);
    EXPECT_EQ(fRecord.Spans.back().Last, 5u);
    EXPECT_EQ(fHeartbeat->DueMs(), Grid(6));
}

TEST_F(Heartbeat, StoppingDropsTheWatchAndEveryTimer) {
    fStill = true;
    fHeartbeat->Start();
    RunUntil(Grid(2));
    ASSERT_TRUE(fHeartbeat->Asleep());
    fHeartbeat->Stop();
    EXPECT_FALSE(fHeartbeat->Asleep());
    EXPECT_EQ(fWatch.Alive, 0);
    EXPECT_FALSE(fHeartbeat->DueMs());
}

struct TSpanCase {
    const char* Name;
    THeartbeatSpan Span;
    uint64_t Period;
    uint64_t Phase;
    bool Holds;
};

class HeartbeatSpan : public ::testing::TestWithParam<TSpanCase> {};

TEST_P(HeartbeatSpan, HoldsASecondOfThePeriodsPhase) {
    EXPECT_EQ(GetParam().Span.Holds(GetParam().Period, GetParam().Phase), GetParam().Holds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatSpan,
    ::testing::Values(TSpanCase{"OneSecondOnTheMinute", {60, 60}, 60, 0, true},
                      TSpanCase{"OneSecondBeforeIt", {59, 59}, 60, 0, false},
                      TSpanCase{"SpanAcrossTheMinute", {55, 61}, 60, 0, true},
                      TSpanCase{"SpanBeforeTheMinute", {2, 59}, 60, 0, false},
                      TSpanCase{"FirstSecondOfASchedule", {1, 1}, 3600, 1, true},
                      TSpanCase{"SpanReachingTheNextTest", {3000, 3601}, 3600, 1, true},
                      TSpanCase{"SpanShortOfIt", {3000, 3600}, 3600, 1, false},
                      TSpanCase{"PhaseAboveTheLastSecond", {1, 3}, 60, 59, false},
                      TSpanCase{"EverySecond", {7, 7}, 1, 0, true}),
    ParamName());

} // namespace
