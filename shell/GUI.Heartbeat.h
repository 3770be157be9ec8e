#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>

class QTimer;

// The seconds one tick stands for: those after the previous tick, up to its own second Last.
// A tick on time stands for one second; a tick that comes late stands for every second since
// the previous one.
struct THeartbeatSpan {
    uint64_t First = 0;
    uint64_t Last = 0;
    uint64_t Seconds() const { return Last - First + 1; }
    // Some second of the span is `phase` seconds after a multiple of `period` (period > 0).
    bool Holds(uint64_t period, uint64_t phase = 0) const;
    // The minute's work is due: the span holds a multiple of 60 seconds.
    bool HoldsMinute() const { return Holds(60); }
};

// What the heartbeat drives, given by its owner.
struct THeartbeatWork {
    // One tick, of the second span.Last.
    std::function<void(const THeartbeatSpan& span)> Tick;
    // Monotonic milliseconds; the system's when empty.
    std::function<uint64_t()> NowMs;
};

// The one-second heartbeat's schedule. Second T of the grid falls T seconds after Start, and
// tick T runs then; a tick that comes late (a busy machine, a stopped process) stands for
// every second since the last one, and the next tick comes at the next whole second. A tick
// never runs inside another (a nested event loop).
class THeartbeat : public QObject {
    Q_OBJECT
public:
    explicit THeartbeat(THeartbeatWork work, QObject* parent = nullptr);
    ~THeartbeat() override;

    // Second 0 of the grid is now; tick 1 comes a second later.
    void Start();
    // No more ticks.
    void Stop();
    bool Started() const { return fStarted; }
    // The last second ticked.
    uint64_t Second() const { return fSecond; }
    // When the timer runs out next, on the clock. None when stopped.
    std::optional<uint64_t> DueMs() const;
    // The timer's expiry; a test calls it once its clock reached DueMs.
    void TimerExpired();

private:
    uint64_t NowMs() const;
    // The tick due by now, then the timer for the next one.
    void Beat();
    // Arms the timer for the next tick.
    void Arm();

    THeartbeatWork fWork;
    QTimer* fTimer;
    uint64_t fOriginMs = 0;
    uint64_t fSecond = 0;
    std::optional<uint64_t> fDueMs;
    bool fStarted = false;
    bool fInBeat = false;
};
