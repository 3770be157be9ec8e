#pragma once

#include "Core.Common.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class TIfList;
class TPeerLocator;
class TPeerListener;
struct TPeerShared;

// Usage exchange between instances on the local network: UDP broadcast announcements and
// TCP transfers, both on one port; every number on the wire is little-endian.
inline constexpr uint16_t kPeerSyncPort = 8703;
inline constexpr int kAnnouncementSize = 280;
inline constexpr int kMaxPeerNameBytes = 255;
inline constexpr int kUsageRecordSize = 28;
// The most rows one transfer may carry (about a century of hours, 28 MB): a larger count
// ends the transfer before anything is read.
inline constexpr uint32_t kMaxPeerRows = 1'000'000;

// The most bytes one direction of a peer's hour may hold: what a 100 Gbit/s link carries in
// an hour. Larger amounts are refused; this also keeps every sum over the stored hours far
// from overflowing.
inline constexpr int64_t kMaxPeerBytesPerHour = 100'000'000'000LL / 8 * 3600;

// Pulls ask for no day more than this many days before today (the Computers page shows this
// year at the most), so one pull carries at most the hours from then to tomorrow.
inline constexpr int kPeerHistoryDays = 400;
// Computers whose usage is kept. With kMaxPeerBytesPerHour, the sums of all of them over a
// year stay far within 64 bits.
inline constexpr int kMaxPeersKept = 16;
// Names one address may bring into the list of computers.
inline constexpr int kMaxNamesPerAddress = 3;
// A kept name not announced for this long gives way to a new one when the list is full.
inline constexpr int64_t kPeerGiveWayMs = 24 * 3600 * 1000LL;
// The window within which a name's whole history is replaced a few times at most.
inline constexpr int64_t kPeerRewriteWindowMs = 10 * 60 * 1000;

// Why a peer's input was refused: warnings are limited per peer and reason.
enum TPeerFault {
    pfMalformed,
    pfOutside,
    pfDay,
    pfOwnName,
    pfLookAlike,
    pfTooMany,
    pfFull,
    pfError
};

// Raised for what a peer sent that breaks the protocol or is refused.
class EPeerSyncError : public EVelquarError {
public:
    explicit EPeerSyncError(const QString& message, TPeerFault fault = pfMalformed)
        : EVelquarError(message), fFault(fault) {}
    TPeerFault Fault() const { return fFault; }

private:
    TPeerFault fFault;
};

using TPeerInstanceId = std::array<uint8_t, 16>;

// One announcement datagram.
struct TPeerAnnouncement {
    TPeerInstanceId Instance{};
    // The newest day of the sender's usage (whole days), 0 when it has none.
    TDateTime LastDay = 0;
    QString Name;
};

// One hour of a computer's usage, summed over its adapters and users.
struct TPeerUsageRecord {
    TDateTime Day = 0;
    int32_t Hour = 0;
    int64_t DataIn = 0;
    int64_t DataOut = 0;
};

// A fresh random instance identifier in the GUID layout (32-bit, two 16-bit and eight 8-bit
// parts, the numbers little-endian).
TPeerInstanceId NewPeerInstanceId();
// The name is cut to kMaxPeerNameBytes of UTF-8 without splitting a character.
QByteArray EncodeAnnouncement(const TPeerAnnouncement& announcement);
// Raises EPeerSyncError unless the datagram is exactly one announcement with a valid day and
// a non-empty UTF-8 name without control characters.
TPeerAnnouncement DecodeAnnouncement(const QByteArray& datagram);
QByteArray EncodeDay(TDateTime day);
// Raises EPeerSyncError unless the 8 bytes hold 0 or a whole day number within the dates
// the database can store.
TDateTime DecodeDay(const QByteArray& bytes);
QByteArray EncodeUsageRecords(const std::vector<TPeerUsageRecord>& records);
// Raises EPeerSyncError unless the bytes are whole records, each with a valid day from
// sinceDay to lastDay, an hour 0 to 23 and amounts from 0 to kMaxPeerBytesPerHour.
std::vector<TPeerUsageRecord> DecodeUsageRecords(const QByteArray& bytes, TDateTime sinceDay,
                                                 TDateTime lastDay);
// The most rows a peer can hold from sinceDay to lastDay, one per hour, and at most
// kMaxPeerRows.
uint32_t MaxPeerRows(TDateTime sinceDay, TDateTime lastDay);

// Writes the warnings of the peer threads, at most one line per peer and reason a minute.
// The ones held back are counted, and their number is written when the minute is over (by
// Flush) or with the next line of that peer and reason.
class TPeerWarnings {
public:
    using TSink = std::function<void(const QString& line)>;
    // Milliseconds of a steady clock.
    using TClock = std::function<int64_t()>;
    static constexpr int64_t kIntervalMs = 60000;
    // Peers and reasons held apart; beyond them, the peers share one count per reason.
    static constexpr size_t kMaxKept = 256;

    // Without a sink the lines go to the log; without a clock the steady clock counts.
    explicit TPeerWarnings(TSink sink = {}, TClock clock = {});
    // peer: an IPv4 address in host order, 0 for none.
    void Warn(uint32_t peer, TPeerFault fault, const QString& line);
    void Flush();

private:
    struct TKept {
        int64_t Since = 0;
        int Held = 0;
        QString Last;
    };
    TSink fSink;
    TClock fClock;
    std::mutex fMutex;
    std::map<std::pair<uint32_t, TPeerFault>, TKept> fKept;
};

// True when the IPv4 address (network byte order) lies in the network of an address of the
// list, with its netmask.
bool InOwnNetworks(uint32_t address, const TIfList& interfaces);

struct TPeerSyncOptions {
    // Passes of about a second between announcements.
    uint32_t AnnounceEveryPasses = 60;
    int64_t GiveWayAfterMs = kPeerGiveWayMs;
    int64_t RewriteWindowMs = kPeerRewriteWindowMs;
    // Milliseconds of the steady clock that the waits and windows count; empty for the
    // system's.
    std::function<int64_t()> Clock = nullptr;
};

// Switches the locator and the listener on and off. Transfers that are running when it is
// switched off finish on their own; destroying it stops and waits for them.
class TPeerSync {
public:
    explicit TPeerSync(const TPeerSyncOptions& options = {});
    ~TPeerSync();
    TPeerSync(const TPeerSync&) = delete;
    TPeerSync& operator=(const TPeerSync&) = delete;

    bool Active() const { return fActive; }
    // Starts or stops (and waits for) the locator and the listener.
    void SetActive(bool value);

private:
    TPeerSyncOptions fOptions;
    bool fActive = false;
    // Declared first: the locator and listener use it until they are gone.
    std::unique_ptr<TPeerShared> fShared;
    std::unique_ptr<TPeerLocator> fLocator;
    std::unique_ptr<TPeerListener> fListener;
};

// The process-wide synchroniser, created on first use; FreePeerSync() frees it at shutdown,
// before the database.
TPeerSync& PeerSync();
void FreePeerSync();
