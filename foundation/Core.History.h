#pragma once

#include <array>
#include <cstdint>

// How many of the newest samples a rate average or maximum looks at: the hidden setting
// MeanSamples, read afresh on every call.
int32_t MeanSamplesSetting();

// One hour of per-second rates (bytes per second) for one direction of one adapter.
// Item 0 is the newest second, item 3599 the oldest. Records are copied whole by value. Push
// is O(1): the samples live in a ring whose start moves, and every accessor presents them
// newest first.
class TSpeedHistory {
public:
    static constexpr int kCapacity = 3600;

    TSpeedHistory();
    // A copy is a history of its own: it takes a new generation.
    TSpeedHistory(const TSpeedHistory& other);
    TSpeedHistory& operator=(const TSpeedHistory& other);

    // Throws EVelquarError for an index outside 0..3599.
    uint64_t GetItem(uint32_t index) const { return fRing[Slot(index)]; }
    void SetItem(uint32_t index, uint64_t value);

    // Makes value the newest sample; the oldest of a full history is dropped.
    void Push(uint64_t value);
    // The bytes of that many seconds (at least 1), one sample a second, oldest first: each
    // second's share of total, the shares summing to total. Only the newest seconds that a
    // full history holds are pushed.
    void PushSpread(uint64_t total, uint64_t seconds);
    // The number of samples PushSpread pushes for that many seconds.
    static uint32_t SpreadPushes(uint64_t seconds);
    void Clear();

    // Element-wise sum: each history contributes only its own Count samples; the result
    // takes the larger Count and the larger push counter.
    static TSpeedHistory Combine(const TSpeedHistory& a, const TSpeedHistory& b);

    // Mean (truncated) and maximum of the newest min(meanSamples, Count) samples; the
    // newest sample alone when meanSamples or Count is 0 or less.
    uint64_t RecentAverage(int32_t meanSamples) const;
    uint64_t RecentMax(int32_t meanSamples) const;
    uint64_t RecentAverage() const { return RecentAverage(MeanSamplesSetting()); }
    uint64_t RecentMax() const { return RecentMax(MeanSamplesSetting()); }

    // Number of valid samples, 0..3600.
    int32_t Count() const { return fCount; }
    // Pushes since the last Clear; never capped.
    uint32_t Pushes() const { return fPushes; }
    // Unique to this history since its last change other than a Push (made, copied, cleared,
    // an item set): a history of the same generation and n more pushes holds the same
    // samples and n newer ones. Never 0.
    uint64_t Generation() const { return fGeneration; }

private:
    // Inline: the graph reads every sample once a second.
    uint32_t Slot(uint32_t index) const {
        if (index >= kCapacity)
            ThrowOutOfRange(index);
        return (fNewest + index) % kCapacity;
    }
    [[noreturn]] static void ThrowOutOfRange(uint32_t index);
    // Adds the valid samples of source to this history's newest samples.
    void AddNewest(const TSpeedHistory& source);

    std::array<uint64_t, kCapacity> fRing{};
    uint32_t fNewest = 0; // ring slot of item 0
    int32_t fCount = 0;
    uint32_t fPushes = 0;
    uint64_t fGeneration;
};

// Byte counts of the running second (slot 0) and of the last 60 closed seconds (slot 1 the
// newest) for one direction of one connection. A zero-filled record is a valid empty window.
class TRateWindow {
public:
    static constexpr int kClosedSeconds = 60;

    // Adds bytes to the running second.
    void Add(uint64_t bytes) { fSlots[0] += bytes; }
    // Closes the running second and returns its byte count.
    uint64_t Shift();

    // Truncated mean of the newest min(meanSamples, Count) closed seconds; slot 1 alone when
    // meanSamples or Count is 0 or less. The running second never takes part.
    uint64_t RecentAverage(int32_t meanSamples) const;
    uint64_t RecentAverage() const { return RecentAverage(MeanSamplesSetting()); }

    uint64_t Slot(int index) const { return fSlots.at(index); }
    // Number of closed seconds held, 0..60.
    int32_t Count() const { return fCount; }
    // Every closed second held and none of them, nor the running one, has bytes: a Shift
    // changes nothing.
    bool Settled() const;

private:
    std::array<uint64_t, kClosedSeconds + 1> fSlots{};
    int32_t fCount = 0;
};
