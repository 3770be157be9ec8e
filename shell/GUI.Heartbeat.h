#pragma once

#include "Core.CounterWatch.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

// The seconds one tick stands for: those after the previous tick, up to its own second Last.
// A tick on time stands for one second; a tick that ends a sleep, or comes late, stands for
// every second since the previous one (the others were replayed just before it).
struct THeartbeatSpan {
    uint64_t First = 0;
    uint64_t Last = 0;
    // Some second of the span is `phase` seconds after a multiple of `period` (period > 0).
    bool Holds(uint64_t period, uint64_t phase = 0) const;
    // The minute's work is due: the span holds a multiple of 60 seconds.
    bool HoldsMinute() const { return Holds(60); }
};

// What the heartbeat drives, given by its owner.
struct THeartbeatWork {
    // One tick, of the second span.Last.
    std::function<void(const THeartbeatSpan& span)> Tick;
    // A second that passed without a tick and in which no counter moved, replayed before the
    // tick that follows it.
    std::function<void(uint64_t second)> Replay;
    // After a tick: nothing the ticks do can change what is shown or stored while no counter
    // moves. Empty: never.
    std::function<bool()> MaySleep;
    // Milliseconds until something shown turns with the wall clock (a graph's minute labels);
    // none when nothing does.
    std::function<std::optional<int64_t>()> MsToClockTurn;
    // Watches the counters while the heartbeat sleeps; empty: it never sleeps.
    TCounterWatchFactory NewCounterWatch;
    // Monotonic milliseconds; the system's when empty.
    std::function<uint64_t()> NowMs;
};

// The one-second heartbeat's schedule. Second T of the grid falls T seconds after Start, and
// tick T runs then, whether or not the heartbeat slept in between: a wake between two seconds
// runs the tick of the second just begun and the next tick comes at the next whole second.
// While nothing can change, it sleeps: no tick, a counter watch reading the counters; it wakes
// when the watch sees a change, on WakeUp, and on a timer for the minute's work or the clock's
// turn. The seconds slept are replayed before the tick that ends the sleep. A tick never runs
// inside another (a nested event loop).
class THeartbeat : public QObject {
    Q_OBJECT
public:
    explicit THeartbeat(THeartbeatWork work, QObject* parent = nullptr);
    ~THeartbeat() override;

    // Second 0 of the grid is now; tick 1 comes a second later.
    void Start();
    // No more ticks or wakes; the watch is dropped.
    void Stop();
    bool Started() const { return fStarted; }
    bool Asleep() const { return fAsleep; }
    // The last second ticked or replayed.
    uint64_t Second() const { return fSecond; }
    // Ends the sleep at once: the counter watch is dropped, the seconds slept are replayed, the
    // tick of the second now runs when a second passed since the last, and ticking goes on at
    // the next whole second. Nothing when awake.
    void WakeUp();
    // When the timer runs out next, on the clock: the next tick, or the timed wake while
    // asleep. None when stopped.
    std::optional<uint64_t> DueMs() const;
    // The timer's expiry; a test calls it once its clock reached DueMs.
    void TimerExpired();

private:
    uint64_t NowMs() const;
    // The ticks and replays due by now, then the next sleep or tick.
    void Beat();
    void CatchUp(uint64_t second);
    // After a tick: a counter watch is made once the heartbeat may sleep, and the next tick
    // that still may sleep sleeps, so nothing that moved between the watch's first reading
    // and that tick goes unseen.
    void FollowStillness();
    // Arms the timer for the next tick, or the timed wake while asleep.
    void Arm();
    uint64_t SecondStartMs(uint64_t second) const;

    THeartbeatWork fWork;
    QTimer* fTimer;
    std::unique_ptr<TCounterWatch> fWatch;
    uint64_t fOriginMs = 0;
    uint64_t fSecond = 0;
    std::optional<uint64_t> fDueMs;
    bool fStarted = false;
    bool fAsleep = false;
    bool fInBeat = false;
};
