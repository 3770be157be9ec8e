#pragma once

// Per-application traffic: which local program sent and received how many bytes.
//
// The collector (NewProcessCollector) counts the bytes of each flow, matches flows to the
// machine's sockets and, once a second, hands each socket's byte counters to the process-wide store
// (ProcessTrack()) under the socket's owning program. The store keeps, per program and per
// connection, the bytes counted since the last database write and two one-minute rate
// windows.
//
// Readers (views, reports) use the store like this:
//
//     TProcessTrackLock lock;                  // or ProcessTrack().Lock() / Unlock()
//     for (const auto& [id, process] : lock.Processes()) {
//         uint64_t rx = 0, tx = 0;
//         process->GetSpeed(rx, tx);           // bytes per second, mean of recent seconds
//         process->GetTotals(rx, tx);          // bytes since the last database write
//     }
//
// Lock order: whoever also needs the usage database's lock takes it first, the store's
// lock last. Hold the store's lock briefly; the capture never waits for it.

#include "Core.History.h"
#include "NetUtil.NetStat.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

// Monotonic milliseconds (the system tick count); never 0 on a running system.
uint64_t MonotonicMs();

// A connection's two ends and its IP protocol (6 TCP, 17 UDP). Zero-filled when built.
struct TConnectionTuple {
    TIPAddr LocalAddr;
    TIPAddr RemoteAddr;
    // Host order.
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    uint8_t Protocol = 0;
};

inline constexpr uint8_t kIpProtocolTcp = 6;
inline constexpr uint8_t kIpProtocolUdp = 17;

// The key a connection is filed under in its process: xxHash64 of the protocol, the owner,
// the local end and the remote end. Equal values give equal keys. Key 0 is the synthetic
// connection of a statistics reset.
uint64_t ConnectionKey(TNetProtocol protocol, uint32_t pid, uint16_t localPort,
                       const TIPAddr& localAddr, uint16_t remotePort, const TIPAddr& remoteAddr);

// One connection of a program. Used only under the store's lock.
class TConnectionItem {
public:
    explicit TConnectionItem(const TConnectionTuple& endpoints) : Endpoints(endpoints) {}

    // The last absolute counters the collector handed in.
    uint64_t LastRx = 0;
    uint64_t LastTx = 0;
    // Bytes counted since the last database write.
    uint64_t TotalRx = 0;
    uint64_t TotalTx = 0;
    // MonotonicMs() of the last update; 0 when never updated.
    uint64_t LastTick = 0;
    TConnectionTuple Endpoints;
    // The running second and the last 60 closed seconds, per direction.
    TRateWindow RxRate;
    TRateWindow TxRate;

    // Takes the collector's absolute counters: the growth since the previous call is
    // counted. The first call only records the baseline; a counter that went down restarts
    // the baseline without counting.
    void UpdateCounters(uint64_t rx, uint64_t tx, uint64_t nowMs = MonotonicMs());
    // Counts the amounts directly (the synthetic connection of a statistics reset).
    void AddTraffic(uint64_t rx, uint64_t tx, uint64_t nowMs = MonotonicMs());
    // Closes the running second of both windows and returns its bytes.
    void TakeSample(uint64_t& rx, uint64_t& tx);
    // Mean bytes per second of the newest closed seconds (the MeanSamples setting).
    uint64_t GetRxSpeed() const { return RxRate.RecentAverage(); }
    uint64_t GetTxSpeed() const { return TxRate.RecentAverage(); }
    // Updated at least once, and not for 60 s or more.
    bool IsExpired(uint64_t nowMs = MonotonicMs()) const;

    static constexpr uint64_t kExpiryMs = 60000;
};

using TConnectionDict = std::unordered_map<uint64_t, std::unique_ptr<TConnectionItem>>;

// One program (one process) with its connections. Used only under the store's lock.
class TProcessItem {
public:
    // The user excluded the program from the Applications adapter (refreshed each second).
    bool Excluded = false;
    // The executable's file name.
    QString Name;
    // The executable's full path; never empty for a program the capture found.
    QString Path;
    uint32_t Pid = 0;
    // When the process started (clock ticks after boot); 0 when unknown.
    uint64_t StartTime = 0;
    TConnectionDict Connections;

    // Sums of the connections' speeds (bytes per second); 0 without connections.
    void GetSpeed(uint64_t& rx, uint64_t& tx) const;
    // Sums of the connections' bytes since the last database write.
    void GetTotals(uint64_t& rx, uint64_t& tx) const;
    // Counts the amounts to the synthetic connection (key 0), for the next database write
    // only: not to the rate windows, whose seconds the Applications adapter reads as traffic.
    void Credit(uint64_t rx, uint64_t tx, uint64_t nowMs = MonotonicMs());
};

// Process id and start time -> program; owns the items. A process id that another program
// takes over within a save interval files a second program: each keeps its own traffic.
// Enumeration order is unspecified.
class TProcessDict {
public:
    using TKey = std::pair<uint32_t, uint64_t>;
    using TMap = std::map<TKey, std::unique_ptr<TProcessItem>>;

    // The newest program with that process id.
    TProcessItem* Find(uint32_t pid) const;
    TProcessItem* Find(uint32_t pid, uint64_t startTime) const;
    // Files the item under its Pid and StartTime, replacing one filed there before.
    TProcessItem& Add(std::unique_ptr<TProcessItem> item);
    void Clear() { fItems.clear(); }
    size_t Count() const { return fItems.size(); }
    bool IsEmpty() const { return fItems.empty(); }
    TMap::const_iterator begin() const { return fItems.begin(); }
    TMap::const_iterator end() const { return fItems.end(); }

    // Right after the per-application totals were written to the database: every total
    // back to 0, expired connections dropped, then programs left without connections.
    void Purge(uint64_t nowMs = MonotonicMs());
    // Counting starts afresh: every connection goes, and what a program counted and did not
    // write yet stays credited to it: the synthetic connection's amounts, and the other
    // connections' only with `withConnections`. Programs left with nothing go.
    void KeepUnsaved(bool withConnections, uint64_t nowMs = MonotonicMs());

private:
    TMap fItems;
};

// The process-wide per-application store.
class TProcessTrack {
public:
    // Enters the store's lock and returns its programs; pair with Unlock.
    TProcessDict& Lock();
    void Unlock();
    // Removes every program, under the lock.
    void Clear();
    // TProcessDict::KeepUnsaved, under the lock.
    void Restart(bool withConnections);
    // Counts the changes made besides the collector's passes: Clear, and traffic added
    // directly (noted by whoever adds it).
    uint64_t Changes() const { return fChanges.load(); }
    void NoteChange() { ++fChanges; }

private:
    std::mutex fLock;
    TProcessDict fProcesses;
    std::atomic<uint64_t> fChanges{0};
};

// The store's lock for one scope.
class TProcessTrackLock {
public:
    explicit TProcessTrackLock(TProcessTrack& track);
    TProcessTrackLock();
    ~TProcessTrackLock();
    TProcessTrackLock(const TProcessTrackLock&) = delete;
    TProcessTrackLock& operator=(const TProcessTrackLock&) = delete;
    TProcessDict& Processes() const { return fProcesses; }

private:
    TProcessTrack& fTrack;
    TProcessDict& fProcesses;
};

// The user's custom LAN ranges ("Custom LAN ranges" hidden setting). While any range is
// stored, a connection counts unless both its ends lie in them; otherwise the built-in
// public/private test decides.
class TCustomRanges {
public:
    // A comma-separated list of "address/prefix" or "first - last" ranges. Throws
    // EVelquarError "Erroneus string: %s" naming the first bad field, storing nothing.
    // With validateOnly the stored ranges are left alone; an empty text empties them.
    void Parse(const QString& text, bool validateOnly);
    bool Contains(const TIPAddr& address) const;
    bool Active() const { return fActive.load(); }
    TIPAddrPairList Ranges() const;
    // Counts the ranges stored.
    uint64_t Generation() const { return fGeneration.load(); }

private:
    mutable std::mutex fLock;
    std::atomic<bool> fActive{false};
    std::atomic<uint64_t> fGeneration{0};
    TIPAddrPairList fRanges;
};

// The range an "address/prefix" text names, host bits cleared and set; false when the
// address or the prefix length does not read.
bool PrefixToIPAddrPair(const QString& address, const QString& prefix, TIPAddrPair& pair);

// The per-application collector of this platform: counts the bytes of each flow and
// attributes them.
class TProcessCollector {
public:
    virtual ~TProcessCollector() = default;
    // One attribution pass: the sockets' counters since the last pass go to the store.
    virtual void Collect() = 0;
    // Looks for new sockets between passes, so their first frames are not lost; attributes
    // nothing.
    virtual void Discover() {}
    // Called from the capture thread when frames of a connection not known yet arrive (a
    // Discover soon after catches short-lived programs).
    virtual void SetOnNewFlow(std::function<void()> callback) { (void)callback; }
    // A pass now would hand nothing to the store: no frame came since the last one, nothing
    // waits for a socket or its owner, and no periodic check of the sockets is due. Called
    // from any thread.
    virtual bool Quiet() const { return false; }
    // Capture can run here (the capture helper runs and may capture). Asked again when the
    // last answer is older than two seconds, so a grant made meanwhile is found.
    static bool IsSupported();
    // Why capture cannot run here, translated; empty when it can.
    static QString UnsupportedReason();
    // The capture helper is installed with the program, whether or not this user may run it.
    static bool HelperInstalled();
};

// A new, running collector feeding the store (the process-wide one by default). Throws
// EVelquarError with the UnsupportedReason() when capture cannot run.
std::unique_ptr<TProcessCollector> NewProcessCollector(TProcessTrack& track);
std::unique_ptr<TProcessCollector> NewProcessCollector();

// The process-wide store and custom ranges, made on first use. main() frees them after
// every worker thread has stopped.
TProcessTrack& ProcessTrack();
TCustomRanges& CustomRanges();
void FreeProcessTrack();
