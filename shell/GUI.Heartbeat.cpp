#include "GUI.Heartbeat.h"

#include "Core.Common.h"
#include "Core.History.h"
#include "Core.ProcessTrack.h"

#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

constexpr uint64_t kSecondMs = 1000;
constexpr uint64_t kMinuteSeconds = 60;
// A timed wake comes this long after the clock turned what is shown.
constexpr uint64_t kClockTurnMarginMs = 5;
// Seconds further back than the histories reach are counted, not replayed.
constexpr uint64_t kMostReplayed = TSpeedHistory::kCapacity;

} // namespace

bool THeartbeatSpan::Holds(uint64_t period, uint64_t phase) const {
    phase %= period;
    if (Last < phase)
        return false;
    return Last - (Last - phase) % period >= First;
}

THeartbeat::THeartbeat(THeartbeatWork work, QObject* parent)
    : QObject(parent), fWork(std::move(work)), fTimer(new QTimer(this)) {
    fTimer->setSingleShot(true);
    fTimer->setTimerType(Qt::PreciseTimer);
    connect(fTimer, &QTimer::timeout, this, [this] { Guarded([this] { TimerExpired(); }); });
}

THeartbeat::~THeartbeat() {
    Stop();
}

void THeartbeat::Start() {
    fOriginMs = NowMs();
    fSecond = 0;
    fStarted = true;
    Arm();
}

void THeartbeat::Stop() {
    fStarted = false;
    fAsleep = false;
    fWatch.reset();
    Arm();
}

void THeartbeat::WakeUp() {
    if (!fAsleep)
        return;
    fWatch.reset();
    fAsleep = false;
    Beat();
}

std::optional<uint64_t> THeartbeat::DueMs() const {
    return fDueMs;
}

void THeartbeat::TimerExpired() {
    // Inside a tick (a nested event loop) the tick arms the timer again when it ends.
    if (!fStarted || fInBeat)
        return;
    if (fAsleep) {
        if (NowMs() < *fDueMs) {
            Arm();
            return;
        }
        // The watch goes on: a tick that finds nothing moved sleeps again at once.
        fAsleep = false;
    }
    Beat();
}

uint64_t THeartbeat::NowMs() const {
    return fWork.NowMs ? fWork.NowMs() : MonotonicMs();
}

void THeartbeat::Beat() {
    if (fInBeat)
        return;
    {
        QScopedValueRollback inBeat(fInBeat, true);
        const uint64_t now = NowMs();
        const uint64_t second = (now - std::min(now, fOriginMs)) / kSecondMs;
        if (second > fSecond) {
            CatchUp(second);
            Guarded([this] { FollowStillness(); });
        }
    }
    Arm();
}

void THeartbeat::CatchUp(uint64_t second) {
    const THeartbeatSpan span{fSecond + 1, second};
    const uint64_t firstReplayed = std::max(span.First, second - std::min(second, kMostReplayed));
    for (uint64_t replayed = firstReplayed; replayed < second; ++replayed) {
        fSecond = replayed;
        if (fWork.Replay)
            Guarded([&] { fWork.Replay(replayed); });
    }
    fSecond = second;
    if (fWork.Tick)
        Guarded([&] { fWork.Tick(span); });
}

void THeartbeat::FollowStillness() {
    if (!fStarted || !fWork.NewCounterWatch || !fWork.MaySleep || !fWork.MaySleep()) {
        fWatch.reset();
        return;
    }
    if (fWatch) {
        fAsleep = true;
        return;
    }
    fWatch = fWork.NewCounterWatch([this] {
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { WakeUp(); }); }, Qt::QueuedConnection);
    });
}

uint64_t THeartbeat::SecondStartMs(uint64_t second) const {
    return fOriginMs + second * kSecondMs;
}

void THeartbeat::Arm() {
    if (!fStarted) {
        fTimer->stop();
        fDueMs.reset();
        return;
    }
    const uint64_t now = NowMs();
    uint64_t due = 0;
    if (fAsleep) {
        // The minute's work comes at its second; what turns with the clock turns with it.
        due = SecondStartMs((fSecond / kMinuteSeconds + 1) * kMinuteSeconds);
        if (const std::optional<int64_t> turn =
                fWork.MsToClockTurn ? fWork.MsToClockTurn() : std::nullopt)
            due = std::min(due, now + uint64_t(std::max<int64_t>(*turn, 0)) + kClockTurnMarginMs);
    } else {
        due = SecondStartMs(fSecond + 1);
    }
    fDueMs = due;
    fTimer->start(int(std::min<uint64_t>(due - std::min(due, now), INT_MAX)));
}
