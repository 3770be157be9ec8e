// The heartbeat's schedule on a clock the test drives: the one-second grid, late ticks, the
// minute's work and nested loops.
#include "GUI.Heartbeat.h"

#include "TestNames.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <vector>

namespace {

// What the heartbeat did, second by second.
struct TBeatRecord {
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
            fRecord.TickMs.push_back(fNowMs);
            fRecord.Spans.push_back(span);
            if (span.HoldsMinute())
                fRecord.MinuteMs.push_back(fNowMs);
            if (fDuringTick)
                fDuringTick();
        };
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
    uint64_t Grid(uint64_t second) const { return kStartMs + second * 1000; }

    // The spans cover every second from 1 to the last one once, in order.
    void ExpectEverySecondOnce() const {
        uint64_t next = 1;
        for (const THeartbeatSpan& span : fRecord.Spans) {
            ASSERT_EQ(span.First, next);
            ASSERT_GE(span.Last, span.First);
            next = span.Last + 1;
        }
    }

    static constexpr uint64_t kStartMs = 5'000'123;
    uint64_t fNowMs = kStartMs;
    std::function<void()> fDuringTick;
    TBeatRecord fRecord;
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
