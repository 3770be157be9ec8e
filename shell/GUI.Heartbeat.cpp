/*
 * Runs a once-a-second heartbeat on a single-shot precise timer that is re-armed after each beat
 * for the next whole second counted from Start's origin, so delays do not add up. Each beat passes
 * the work the span of whole seconds since the previous beat, which covers several after a stall.
 * A timeout during a beat's nested event loop is skipped, and the outer beat re-arms when it ends.
 */
#include "GUI.Heartbeat.h"

#include "Core.Common.h"
#include "Core.ProcessTrack.h"

#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

constexpr uint64_t kSecondMs = 1000;

} // namespace

// Finds the latest second in the span that leaves `phase` modulo `period`, and checks that it is
// not before First; for example, period 5, phase 2 and span 8..13 give 12.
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
    Arm();
}

std::optional<uint64_t> THeartbeat::DueMs() const {
    return fDueMs;
}

void THeartbeat::TimerExpired() {
    // Inside a tick (a nested event loop) the tick arms the timer again when it ends.
    if (!fStarted || fInBeat)
        return;
    Beat();
}

uint64_t THeartbeat::NowMs() const {
    return fWork.NowMs ? fWork.NowMs() : MonotonicMs();
}

void THeartbeat::Beat() {
    {
        QScopedValueRollback inBeat(fInBeat, true);
        const uint64_t now = NowMs();
        // Clamped so that a clock reading before the origin counts as second zero.
        const uint64_t second = (now - std::min(now, fOriginMs)) / kSecondMs;
        if (second > fSecond) {
            const THeartbeatSpan span{fSecond + 1, second};
            fSecond = second;
            if (fWork.Tick)
                Guarded([&] { fWork.Tick(span); });
        }
    }
    Arm();
}

void THeartbeat::Arm() {
    if (!fStarted) {
        fTimer->stop();
        fDueMs.reset();
        return;
    }
    const uint64_t now = NowMs();
    const uint64_t due = fOriginMs + (fSecond + 1) * kSecondMs;
    fDueMs = due;
    fTimer->start(int(std::min<uint64_t>(due - std::min(due, now), INT_MAX)));
}
