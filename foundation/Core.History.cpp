/*
 * Keeps per-second transfer amounts for rate display. TSpeedHistory holds an hour in a 3600-slot
 * ring that Push rotates backwards. TRateWindow holds a minute of closed seconds plus the running
 * one in a shifting array. Both average their newest samples through WindowSize and the
 * MeanSamples setting. A process-wide counter gives each history a generation, which every change
 * except Push renews.
 */
#include "Core.History.h"

#include "Core.Common.h"
#include "Core.Settings.h"

#include <algorithm>
#include <atomic>

int32_t MeanSamplesSetting() {
    return static_cast<int32_t>(
        TSettings::Instance().Read([](const TSettingsValues& v) { return v.Hidden.MeanSamples; }));
}

namespace {

// The window of the newest samples that averages and maxima look at, or 0 when only the
// newest sample counts.
int32_t WindowSize(int32_t meanSamples, int32_t count) {
    // Example: MeanSamples 5 with 3 samples uses 3; MeanSamples 0 uses the newest sample alone.
    if (meanSamples <= 0 || count <= 0)
        return 0;
    return std::min(meanSamples, count);
}

uint64_t NewGeneration() {
    static std::atomic<uint64_t> last{0};
    // Numbering starts at 1, so no generation is 0; relaxed order is enough because only
    // uniqueness matters.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

TSpeedHistory::TSpeedHistory() : fGeneration(NewGeneration()) {}

TSpeedHistory::TSpeedHistory(const TSpeedHistory& other)
    : fRing(other.fRing), fNewest(other.fNewest), fCount(other.fCount), fPushes(other.fPushes),
      fGeneration(NewGeneration()) {}

TSpeedHistory& TSpeedHistory::operator=(const TSpeedHistory& other) {
    fRing = other.fRing;
    fNewest = other.fNewest;
    fCount = other.fCount;
    fPushes = other.fPushes;
    fGeneration = NewGeneration();
    return *this;
}

void TSpeedHistory::ThrowOutOfRange(uint32_t index) {
    throw EVelquarError(QStringLiteral("History index %1 is out of range").arg(index));
}

void TSpeedHistory::SetItem(uint32_t index, uint64_t value) {
    fRing[Slot(index)] = value;
    fGeneration = NewGeneration();
}

void TSpeedHistory::Push(uint64_t value) {
    // Stepping the newest slot back turns each old item i into item i+1 without copying; in a full
    // ring the reused slot held item 3599.
    fNewest = (fNewest + kCapacity - 1) % kCapacity;
    fRing[fNewest] = value;
    if (fCount < kCapacity)
        ++fCount;
    ++fPushes;
}

uint32_t TSpeedHistory::SpreadPushes(uint64_t seconds) {
    return uint32_t(std::clamp<uint64_t>(seconds, 1, kCapacity));
}

void TSpeedHistory::PushSpread(uint64_t total, uint64_t seconds) {
    using TWide = unsigned __int128;
    seconds = std::max<uint64_t>(seconds, 1);
    // Second s ends at total * (s + 1) / seconds of the bytes.
    const auto upTo = [&](uint64_t s) {
        // The 128-bit product keeps total * s from overflowing. Example: total 10 over 3 seconds
        // gives bounds 0, 3, 6, 10 and pushes 3, 3, 4.
        return uint64_t(TWide(total) * s / seconds);
    };
    // Beyond 3600 seconds the loop starts at seconds - 3600, so only the newest hour's shares are
    // pushed.
    for (uint64_t s = seconds - SpreadPushes(seconds); s < seconds; ++s)
        Push(upTo(s + 1) - upTo(s));
}

void TSpeedHistory::Clear() {
    *this = TSpeedHistory();
}

void TSpeedHistory::AddNewest(const TSpeedHistory& source) {
    // The newest samples of source run from its newest slot to the ring's end, then wrap.
    uint32_t count = source.fCount;
    // Writes ring slots 0..count-1 directly, which are items 0..count-1 only while this history's
    // newest slot is 0, as in the fresh history Combine builds. Example: a source with newest slot
    // 3598 and Count 5 gives head 2, so slots 3598 and 3599 are read, then 0, 1 and 2.
    uint32_t head = std::min<uint32_t>(count, kCapacity - source.fNewest);
    for (uint32_t i = 0; i < head; ++i)
        fRing[i] += source.fRing[source.fNewest + i];
    for (uint32_t i = head; i < count; ++i)
        fRing[i] += source.fRing[i - head];
}

TSpeedHistory TSpeedHistory::Combine(const TSpeedHistory& a, const TSpeedHistory& b) {
    TSpeedHistory sum;
    sum.AddNewest(a);
    sum.AddNewest(b);
    sum.fCount = std::max(a.fCount, b.fCount);
    sum.fPushes = std::max(a.fPushes, b.fPushes);
    return sum;
}

uint64_t TSpeedHistory::RecentAverage(int32_t meanSamples) const {
    int32_t n = WindowSize(meanSamples, fCount);
    if (n == 0)
        return GetItem(0);
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += GetItem(i);
    return sum / n;
}

uint64_t TSpeedHistory::RecentMax(int32_t meanSamples) const {
    int32_t n = WindowSize(meanSamples, fCount);
    uint64_t largest = GetItem(0);
    for (int32_t i = 1; i < n; ++i)
        largest = std::max(largest, GetItem(i));
    return largest;
}

uint64_t TRateWindow::Shift() {
    uint64_t closed = fSlots[0];
    // Moves slots 0..59 up one and drops the oldest closed second from slot 60; the returned count
    // is now slot 1.
    std::copy_backward(fSlots.begin(), fSlots.end() - 1, fSlots.end());
    fSlots[0] = 0;
    if (fCount < kClosedSeconds)
        ++fCount;
    return closed;
}

bool TRateWindow::Settled() const {
    return fCount == kClosedSeconds &&
           std::all_of(fSlots.begin(), fSlots.end(), [](uint64_t bytes) { return bytes == 0; });
}

uint64_t TRateWindow::RecentAverage(int32_t meanSamples) const {
    int32_t n = WindowSize(meanSamples, fCount);
    if (n == 0)
        return fSlots[1];
    uint64_t sum = 0;
    for (int32_t i = 1; i <= n; ++i)
        sum += fSlots[i];
    return sum / n;
}
