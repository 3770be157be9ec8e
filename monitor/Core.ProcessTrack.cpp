/*
 * Keeps per-process traffic: connections are keyed by a hash of their tuple and owning pid, and
 * count bytes from cumulative counters (UpdateCounters) or from deltas (AddTraffic). Processes sit
 * in a dictionary ordered by pid and start time. Purge and KeepUnsaved prune that dictionary
 * between saves, and TProcessTrack guards it with a mutex that Lock/Unlock or TProcessTrackLock
 * hold. Custom ranges are parsed from comma-separated text into address pairs, and both shared
 * objects are created on first use until FreeProcessTrack drops them.
 */
#include "Core.ProcessTrack.h"

#include "Core.Common.h"
#include "Core.Lang.h"
#include "General.FastHash.h"

#include <QStringList>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

constexpr int kIPv4Bits = 32;
constexpr int kIPv6Bits = 128;

// The address bytes of a range's end: the network-order address area of its family.
uint8_t* AddressBytes(TIPAddr& address) {
    return address.V6.data();
}

// Clears (setBits false) or sets every bit after the first prefixBits of the address.
void SetHostBits(TIPAddr& address, int prefixBits, bool setBits) {
    const int totalBits = address.Family == atIPv4 ? kIPv4Bits : kIPv6Bits;
    uint8_t* bytes = AddressBytes(address);
    for (int bit = prefixBits; bit < totalBits; ++bit) {
        const uint8_t mask = uint8_t(0x80u >> (bit % 8));
        if (setBits)
            bytes[bit / 8] |= mask;
        else
            bytes[bit / 8] &= uint8_t(~mask);
    }
}

// A decimal number without sign or blanks, or -1.
int ReadPrefixLength(const QString& text) {
    // At most three characters, so the result lies in 0..999; the caller checks it against the
    // family's width.
    if (text.isEmpty() || text.size() > 3)
        return -1;
    // isDigit also accepts non-ASCII digits, so the code-point test keeps only '0' to '9'.
    for (const QChar c : text)
        if (!c.isDigit() || c.unicode() > u'9')
            return -1;
    return text.toInt();
}

// One field of a range list; false when it names no valid range.
bool ParseRangeField(const QString& field, TIPAddrPair& pair) {
    // A slash takes precedence over a dash. The dash form splits at the first dash, which IPv4 and
    // IPv6 text never contain.
    const qsizetype slash = field.indexOf(u'/');
    if (slash >= 0)
        return PrefixToIPAddrPair(field.left(slash).trimmed(), field.mid(slash + 1).trimmed(),
                                  pair) &&
               IsValidIPAddrPair(pair);
    const qsizetype dash = field.indexOf(u'-');
    if (dash < 0)
        return false;
    TIPAddr first;
    TIPAddr last;
    if (!StrToIPAddr(field.left(dash).trimmed(), first) ||
        !StrToIPAddr(field.mid(dash + 1).trimmed(), last))
        return false;
    pair = IPAddrPair(first, last);
    return IsValidIPAddrPair(pair);
}

// The values are pointers, so the predicate receives the object; erase returns the next iterator,
// so the loop stays valid.
template <class TItems, class Predicate> void EraseIf(TItems& items, Predicate expired) {
    for (auto it = items.begin(); it != items.end();)
        it = expired(*it->second) ? items.erase(it) : std::next(it);
}

std::unique_ptr<TProcessTrack>& ProcessTrackSlot() {
    // Null until ProcessTrack() first creates it; FreeProcessTrack resets it.
    static std::unique_ptr<TProcessTrack> track;
    return track;
}

std::unique_ptr<TCustomRanges>& CustomRangesSlot() {
    static std::unique_ptr<TCustomRanges> ranges;
    return ranges;
}

} // namespace

uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The +1 keeps the result above zero, so callers can use 0 to mean "never", as LastTick does.
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u + 1;
}

// The pid is part of the hash, so the same tuple held by two processes gives two keys. The order
// of the fields fixes the key value.
uint64_t ConnectionKey(TNetProtocol protocol, uint32_t pid, uint16_t localPort,
                       const TIPAddr& localAddr, uint16_t remotePort, const TIPAddr& remoteAddr) {
    // TIPAddr has no padding and is zero-filled: its bytes are its value.
    TFastHash64 hash;
    hash.UpdateInteger(uint8_t(protocol));
    hash.UpdateInteger(pid);
    hash.UpdateInteger(localPort);
    hash.Update(&localAddr, sizeof(localAddr));
    hash.UpdateInteger(remotePort);
    hash.Update(&remoteAddr, sizeof(remoteAddr));
    return hash.Digest();
}

void TConnectionItem::UpdateCounters(uint64_t rx, uint64_t tx, uint64_t nowMs) {
    // The first call (LastTick 0) only records a baseline. A counter that went down adds nothing
    // and becomes the new baseline. For example, LastRx 1000 and rx 1500 add 500.
    if (LastTick != 0 && LastRx < rx) {
        TotalRx += rx - LastRx;
        RxRate.Add(rx - LastRx);
    }
    LastRx = rx;
    if (LastTick != 0 && LastTx < tx) {
        TotalTx += tx - LastTx;
        TxRate.Add(tx - LastTx);
    }
    LastTx = tx;
    LastTick = nowMs;
}

void TConnectionItem::AddTraffic(uint64_t rx, uint64_t tx, uint64_t nowMs) {
    // Unlike UpdateCounters, the arguments here are already deltas.
    TotalRx += rx;
    TotalTx += tx;
    RxRate.Add(rx);
    TxRate.Add(tx);
    LastTick = nowMs;
}

void TConnectionItem::TakeSample(uint64_t& rx, uint64_t& tx) {
    rx = RxRate.Shift();
    tx = TxRate.Shift();
}

bool TConnectionItem::IsExpired(uint64_t nowMs) const {
    // A connection never ticked never expires. The LastTick < nowMs test keeps the subtraction
    // from wrapping.
    return LastTick != 0 && LastTick < nowMs && nowMs - LastTick >= kExpiryMs;
}

void TProcessItem::GetSpeed(uint64_t& rx, uint64_t& tx) const {
    rx = 0;
    tx = 0;
    for (const auto& [key, connection] : Connections) {
        rx += connection->GetRxSpeed();
        tx += connection->GetTxSpeed();
    }
}

void TProcessItem::GetTotals(uint64_t& rx, uint64_t& tx) const {
    rx = 0;
    tx = 0;
    for (const auto& [key, connection] : Connections) {
        rx += connection->TotalRx;
        tx += connection->TotalTx;
    }
}

void TProcessItem::Credit(uint64_t rx, uint64_t tx, uint64_t nowMs) {
    // Key 0 holds the synthetic connection that carries totals not tied to a live connection.
    std::unique_ptr<TConnectionItem>& connection = Connections[0];
    if (!connection)
        connection = std::make_unique<TConnectionItem>(TConnectionTuple());
    connection->TotalRx += rx;
    connection->TotalTx += tx;
    // Expires like a connection that carried nothing since.
    connection->LastTick = nowMs;
}

TProcessItem* TProcessDict::Find(uint32_t pid) const {
    // Keys sort by (pid, start time), so the step back from the upper bound lands on that pid's
    // entry with the greatest start time, if it has one.
    auto after = fItems.upper_bound({pid, UINT64_MAX});
    if (after == fItems.begin() || (--after)->first.first != pid)
        return nullptr;
    return after->second.get();
}

TProcessItem* TProcessDict::Find(uint32_t pid, uint64_t startTime) const {
    const auto found = fItems.find({pid, startTime});
    return found == fItems.end() ? nullptr : found->second.get();
}

TProcessItem& TProcessDict::Add(std::unique_ptr<TProcessItem> item) {
    // An entry with the same pid and start time is replaced.
    auto& slot = fItems[{item->Pid, item->StartTime}];
    slot = std::move(item);
    return *slot;
}

void TProcessDict::Purge(uint64_t nowMs) {
    // Every total is zeroed, then expired connections go, and finally processes left with no
    // connection.
    for (const auto& [id, process] : fItems) {
        for (const auto& [key, connection] : process->Connections) {
            connection->TotalRx = 0;
            connection->TotalTx = 0;
        }
        EraseIf(process->Connections,
                [nowMs](const TConnectionItem& connection) { return connection.IsExpired(nowMs); });
    }
    EraseIf(fItems, [](const TProcessItem& process) { return process.Connections.empty(); });
}

void TProcessDict::KeepUnsaved(bool withConnections, uint64_t nowMs) {
    for (const auto& [id, process] : fItems) {
        uint64_t rx = 0;
        uint64_t tx = 0;
        // With connections, every connection's totals are kept; otherwise only those of the
        // synthetic key-0 entry. Either way they end up in a single synthetic entry, and processes
        // with nothing left are removed.
        if (withConnections) {
            process->GetTotals(rx, tx);
        } else if (const auto synthetic = process->Connections.find(0);
                   synthetic != process->Connections.end()) {
            rx = synthetic->second->TotalRx;
            tx = synthetic->second->TotalTx;
        }
        process->Connections.clear();
        if (rx != 0 || tx != 0)
            process->Credit(rx, tx, nowMs);
    }
    EraseIf(fItems, [](const TProcessItem& process) { return process.Connections.empty(); });
}

TProcessDict& TProcessTrack::Lock() {
    // Returns the dictionary while the mutex is held; each call needs a matching Unlock, which
    // TProcessTrackLock's destructor provides.
    fLock.lock();
    return fProcesses;
}

void TProcessTrack::Unlock() {
    fLock.unlock();
}

void TProcessTrack::Clear() {
    {
        std::lock_guard lock(fLock);
        fProcesses.Clear();
    }
    // Called after the lock is released.
    NoteChange();
}

void TProcessTrack::Restart(bool withConnections) {
    {
        std::lock_guard lock(fLock);
        fProcesses.KeepUnsaved(withConnections);
    }
    NoteChange();
}

TProcessTrackLock::TProcessTrackLock(TProcessTrack& track)
    : fTrack(track), fProcesses(track.Lock()) {}

TProcessTrackLock::TProcessTrackLock() : TProcessTrackLock(ProcessTrack()) {}

TProcessTrackLock::~TProcessTrackLock() {
    fTrack.Unlock();
}

// For example, 2001:db8::1 with prefix 64 gives First 2001:db8:: and Last
// 2001:db8::ffff:ffff:ffff:ffff. A prefix wider than the family fails.
bool PrefixToIPAddrPair(const QString& address, const QString& prefix, TIPAddrPair& pair) {
    TIPAddr base;
    if (!StrToIPAddr(address, base))
        return false;
    const int bits = ReadPrefixLength(prefix);
    if (bits < 0 || bits > (base.Family == atIPv4 ? kIPv4Bits : kIPv6Bits))
        return false;
    pair.First = base;
    pair.Last = base;
    SetHostBits(pair.First, bits, false);
    SetHostBits(pair.Last, bits, true);
    return true;
}

void TCustomRanges::Parse(const QString& text, bool validateOnly) {
    const QString trimmed = text.trimmed();
    TIPAddrPairList ranges;
    // Blank text yields no ranges, which makes fActive false.
    if (!trimmed.isEmpty()) {
        for (const QString& field : trimmed.split(u',')) {
            TIPAddrPair pair;
            // A bad field throws before anything is stored, so the previous ranges stay in place.
            if (!ParseRangeField(field, pair))
                throw EVelquarError(
                    Language().TranslateFormat(QStringLiteral("Erroneus string: %s"), {field}));
            ranges.push_back(pair);
        }
    }
    if (validateOnly)
        return;
    std::lock_guard lock(fLock);
    fRanges = std::move(ranges);
    fActive = !fRanges.empty();
    // The generation increases on every store, even when the ranges are unchanged.
    ++fGeneration;
}

bool TCustomRanges::Contains(const TIPAddr& address) const {
    std::lock_guard lock(fLock);
    // A linear scan under the lock; true when any range includes the address.
    return std::any_of(fRanges.begin(), fRanges.end(), [&](const TIPAddrPair& range) {
        return IPAddrInRange(address, range.First, range.Last);
    });
}

TIPAddrPairList TCustomRanges::Ranges() const {
    std::lock_guard lock(fLock);
    // Returns a copy, so the caller can use it without the lock.
    return fRanges;
}

TProcessTrack& ProcessTrack() {
    auto& track = ProcessTrackSlot();
    if (!track)
        track = std::make_unique<TProcessTrack>();
    return *track;
}

TCustomRanges& CustomRanges() {
    auto& ranges = CustomRangesSlot();
    if (!ranges)
        ranges = std::make_unique<TCustomRanges>();
    return *ranges;
}

void FreeProcessTrack() {
    // Ranges are dropped first; the next ProcessTrack() or CustomRanges() call makes a fresh
    // object.
    CustomRangesSlot().reset();
    ProcessTrackSlot().reset();
}
