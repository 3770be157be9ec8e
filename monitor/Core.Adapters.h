#pragma once

#include "Core.History.h"
#include "NetUtil.Counters.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class TSQLiteDBEx;

// Stored as its number in ADAPTER.KIND.
enum TAdapterKind : uint8_t { akLocal = 0, akSNMP = 1, akUPnP = 2, akApplications = 3 };

// Routers and the per-application pseudo-adapter: their counters come from a poll thread.
bool IsDeviceKind(TAdapterKind kind);
// The kind stored as that number, or none for a number no kind bears.
std::optional<TAdapterKind> AdapterKindFromNumber(int64_t number);

// Key of the per-application pseudo-adapter.
inline const QString ApplicationsAdapterName =
    QStringLiteral("{FD3C622F-5474-4170-962E-5109B8816378}");

// Bytes between two readings of a cumulative 32-bit counter. A counter that went down is
// taken as wrapped only when it crossed from the upper half (old above 0x7FFFFFFF) to the
// lower half (new below it); any other fall is a reset and gives 0.
uint32_t CounterDelta(uint32_t oldValue, uint32_t newValue);

// What came between two readings of a device's counters: nothing, polls that failed,
// readings of 0 (the source could not be read, or restarted to 0), or a restart the source
// saw (the agent's uptime went back).
enum TBetweenReadings : uint8_t { brNothing, brFailedPolls, brZeroReadings, brRestart };

// One direction's sample of a device's 32-bit counters. Nothing without a previous reading,
// nor for a reading of 0. A counter that rose counts the rise, unless the packet counter went
// down (0). A fall with the packet counter not down that CounterDelta takes as a wrap counts
// across the top, save after readings of 0; any other fall counts from zero when the counter
// restarted: with the packet counter down too, across polls that failed, or after readings
// of 0. A restart the source saw counts from zero whatever the counters did. A fall with no
// such sign (an agent that answered a lower value once) is a new base and counts 0.
uint32_t GuardedDelta(bool hasPrevious, uint32_t lastBytes, uint32_t bytes, uint32_t lastPackets,
                      uint32_t packets, TBetweenReadings between = brNothing);

// One reading of a poll thread's counters, taken together.
struct TCounterReading {
    uint32_t BytesIn = 0;
    uint32_t BytesOut = 0;
    uint32_t PacketsIn = 0;
    uint32_t PacketsOut = 0;
    // The counters hold a reading of the source (see TCounterSource::HasReading).
    bool HasReading = false;
    // Polls that failed, and restarts of the device seen, since the source was made.
    uint32_t Failures = 0;
    uint32_t Restarts = 0;
};

// The poll thread of a router or of the per-application pseudo-adapter, as its adapter sees
// it. The thread stores raw cumulative counters once a second; each getter reads one value
// whole. Destroying the source stops its thread and waits for it.
class TCounterSource {
public:
    virtual ~TCounterSource() = default;

    // The configuration text (the adapter's key) the thread reads its source with.
    virtual void SetConfig(const QString& config) = 0;
    // The current configuration text; the thread may have changed it (a new device UDN).
    virtual QString GetConfig() const = 0;
    // Starts polling; called once, after SetConfig.
    virtual void Start() = 0;
    virtual uint32_t BytesIn() const = 0;
    virtual uint32_t BytesOut() const = 0;
    virtual uint32_t PacketsIn() const = 0;
    virtual uint32_t PacketsOut() const = 0;
    // The last poll failed.
    virtual bool Error() const = 0;
    // Why the last failed poll failed; never holds a secret.
    virtual QString LastError() const = 0;
    // Totals the source counts itself (the applications adapter's) start again from 0; a
    // router's counters are the router's own and stay.
    virtual void ResetCounters() = 0;
    // Monitoring starts afresh (a suspension, a resume): as ResetCounters, but what the source
    // counted for the adapter and that is not saved yet stays for the next save.
    virtual void RestartCounters() { ResetCounters(); }
    // The counters hold a reading of the source. A router whose last poll failed has none:
    // the counters then say nothing, whatever they hold.
    virtual bool HasReading() const { return true; }
    // The counters, the reading flag and the failure and restart counts, all of one moment.
    virtual TCounterReading Reading() const {
        return {BytesIn(), BytesOut(), PacketsIn(), PacketsOut(), HasReading(), 0, 0};
    }
    // The owner has just read the counters. A source that makes its readings in passes
    // makes the next one now, so that every read of the owner finds one new pass: two
    // one-second clocks side by side would now and then give a read no pass and the next
    // one two.
    virtual void Sampled() {}
    // What the adapters dialog shows for the source.
    virtual QString ToString() const = 0;
};

// Makes the poll thread for a device kind, not yet started. The layer that owns the poll
// threads sets it at start-up; without one a device adapter has no source and samples 0.
using TCounterSourceFactory = std::function<std::unique_ptr<TCounterSource>(TAdapterKind)>;
void SetCounterSourceFactory(TCounterSourceFactory factory);

// One monitored adapter: turns raw cumulative counters, sampled once a second, into byte
// deltas added to the unsaved and session totals and pushed into two one-hour histories.
// Used on the user-interface thread only.
class TAdapterItem {
public:
    TAdapterItem(TAdapterKind kind, const QString& name, const QString& description);
    virtual ~TAdapterItem();
    TAdapterItem(const TAdapterItem&) = delete;
    TAdapterItem& operator=(const TAdapterItem&) = delete;

    // Text shown for the adapter (ADAPTER.DESC).
    QString Description;

    // The key of the ADAPTER row: interface name, router configuration text or the fixed
    // key of the pseudo-adapter.
    const QString& Name() const { return fName; }
    TAdapterKind Kind() const { return fKind; }
    bool Active() const { return fActive; }
    uint64_t PendingIn() const { return fPendingIn; }
    uint64_t PendingOut() const { return fPendingOut; }
    uint64_t SessionIn() const { return fSessionIn; }
    uint64_t SessionOut() const { return fSessionOut; }
    const TSpeedHistory& RecvHistory() const { return fRecvHistory; }
    const TSpeedHistory& SendHistory() const { return fSendHistory; }
    // The poll thread of an active device adapter, else null.
    TCounterSource* Device() const { return fDevice.get(); }

    // Activating a device adapter starts its poll thread, deactivating stops it. When the
    // thread cannot be made the item stays inactive and the error is raised.
    virtual void SetActive(bool value);
    // The translated "Applications" for the pseudo-adapter, else the description.
    QString GetDisplayName() const;
    // An active router or applications adapter whose poll thread failed its last poll, or
    // that has no poll thread at all.
    bool HasDeviceError() const;

    // One sample of each direction from the raw counters; always pushes one value into each
    // history.
    void UpdateCounters(uint32_t bytesIn, uint32_t bytesOut, uint32_t packetsIn,
                        uint32_t packetsOut);
    // One sample of a machine interface from the kernel's 64-bit counters, taken `seconds`
    // after the previous one: the bytes are spread over those seconds in the histories. A
    // counter that went down was reset (the interface was made anew): the reading is a new
    // base, never a wrap, and the sample is 0.
    void UpdateInterfaceCounters(uint64_t bytesIn, uint64_t bytesOut, uint64_t packetsIn,
                                 uint64_t packetsOut, uint64_t seconds = 1);
    // The interface was made (or came back) since the previous sample: what its counters
    // hold above `base` is new traffic, so the next sample counts from there. Right after a
    // Reset the next sample stays 0 all the same.
    void CountFrom(const TLinkCounters& base = {});
    // The interface was in other network namespaces since the previous sample, where its
    // counters gained `away`: the next sample leaves that out. Without a previous reading
    // the next one is the base, as ever.
    void LeaveOut(const TLinkCounters& away);
    // The interface left (deleted, or moved to another network namespace) with these
    // counters: what they gained since the previous reading is booked now, and they are the
    // reading the next sample counts from.
    void Farewell(const TLinkCounters& last);
    // Seconds in which the adapter was not seen: 0 into both histories, nothing counted.
    void PushIdleSample(uint64_t seconds = 1);
    // Samples the poll thread's counters, then follows a change of its configuration text
    // (UpdateName). A device adapter without a source, or whose source has no reading,
    // samples 0; the next reading counts on from the last one (GuardedDelta, across the polls
    // that failed). The sample stands for `seconds`, as UpdateInterfaceCounters.
    void PollDevice(TSQLiteDBEx& db, uint64_t seconds = 1);
    // Renames the ADAPTER row to the poll thread's current configuration text. A text that
    // another adapter already bears is refused once with an EVelquarError and then ignored
    // until the thread reports a different text; the old name stays.
    void UpdateName(TSQLiteDBEx& db);
    // Takes another configuration text of the same router: its ADAPTER row (when it has one)
    // is renamed, keeping its usage, and a running poll thread reads with the new text from
    // its next poll.
    void Reconfigure(TSQLiteDBEx& db, const QString& config);

    void SetPending(uint64_t in, uint64_t out);
    void ClearPending() { SetPending(0, 0); }
    // Clears the totals, the previous counters (so the next sample is 0) and both
    // histories; an active device's byte counters start again from 0.
    void Reset();
    // Reset, but the unsaved totals stay for the next save.
    void Restart();

    // Forgets the previous reading, so the next one only becomes the base of later deltas.
    void DropBaseline();

private:
    // A started poll thread configured with the name, or null without a factory.
    std::unique_ptr<TCounterSource> NewDevice() const;
    // The previous reading of one direction.
    struct TLastReading {
        bool Valid = false;
        uint64_t Bytes = 0;
        uint64_t Packets = 0;
        // A device answered 0 since: the reading above is the last one that was not 0.
        bool ZeroSince = false;

        // Traffic the next reading holds that is not to be counted.
        void Skip(uint64_t bytes, uint64_t packets) {
            if (Valid) {
                Bytes += bytes;
                Packets += packets;
            }
        }
    };

    // Where one direction's bytes go: the totals and the history.
    struct TBooking {
        uint64_t& Pending;
        uint64_t& Session;
        TSpeedHistory& History;
        uint64_t Seconds;
    };

    TBooking Received(uint64_t seconds) { return {fPendingIn, fSessionIn, fRecvHistory, seconds}; }
    TBooking Sent(uint64_t seconds) { return {fPendingOut, fSessionOut, fSendHistory, seconds}; }
    static void Sample(uint32_t bytes, uint32_t packets, TBetweenReadings between,
                       TLastReading& last, const TBooking& booking);
    void SampleReading(const TCounterReading& reading, TBetweenReadings between, uint64_t seconds);
    static void SampleInterface(uint64_t bytes, uint64_t packets, TLastReading& last,
                                const TBooking& booking);
    static void Book(uint64_t delta, const TBooking& booking);
    static void BookFarewell(uint64_t bytes, uint64_t packets, TLastReading& last,
                             const TBooking& booking);
    // Samples the source's reading, with what came between it and the previous one.
    void SampleDevice(const TCounterReading& reading, uint64_t seconds);
    void RenameRow(TSQLiteDBEx& db, const QString& config);
    // Clears the session totals, the previous counters and both histories.
    void StartAfresh();

    QString fName;
    TAdapterKind fKind;
    bool fActive = false;
    uint64_t fPendingIn = 0;
    uint64_t fPendingOut = 0;
    uint64_t fSessionIn = 0;
    uint64_t fSessionOut = 0;
    TLastReading fLastIn;
    TLastReading fLastOut;
    // Reset since the last sample: the next one is 0 whatever the counters say.
    bool fResetSinceSample = false;
    TSpeedHistory fRecvHistory;
    TSpeedHistory fSendHistory;
    std::unique_ptr<TCounterSource> fDevice;
    // A sample found the source without a reading since the last reading.
    bool fReadingMissed = false;
    // The source's failure and restart counts at the last reading.
    uint32_t fDeviceFailures = 0;
    uint32_t fDeviceRestarts = 0;
    // A configuration text whose rename was refused (the name is taken).
    QString fRefusedName;
};
