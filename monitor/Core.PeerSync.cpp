#include "Core.PeerSync.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Lang.h"
#include "Core.PeerNames.h"
#include "Core.PeerSocket.h"
#include "Core.PeerSyncList.h"
#include "NetUtil.h"
#include "OSUtil.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QStringDecoder>
#include <QThread>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr int kReceiveWaitMs = 1000;
constexpr int kTransferWaitMs = 10000;
// 9999-12-31, the last day the database's date text can hold.
constexpr TDateTime kLastStorableDay = 2958465;
// Slots of each direction: pulls from peers and answers to them never take each other's.
// Half of them are for known peers (whose rows were stored from their address in this run),
// the other half for new addresses, one transfer each at a time: neither kind takes the
// other's.
constexpr size_t kKnownSlots = 8;
constexpr size_t kNewSlots = 8;
// Transfers of each direction at a time with one known address.
constexpr size_t kMaxKnownPerAddress = 2;
// A new address that held a slot for a second at least without sending a request, or whose
// pull stored nothing however it ended, is not pulled or answered again for a minute.
constexpr int64_t kHeldMs = 1000;
constexpr int64_t kRetryWaitMs = 60000;
// Addresses waiting at once: beyond them, those whose wait is over are forgotten first.
constexpr int kMaxWaiting = 4096;
// A pull that has not connected by then fails: on the local network a peer answers within
// milliseconds, and an address that nobody holds takes seconds to fail the neighbour lookup.
constexpr int kConnectWaitMs = 1500;
// Rows stored in one transaction: the lock is let go between them.
constexpr size_t kStoreBatchRows = 500;
// Announcements handled from one address in a pass of the locator; a flood of them cannot
// keep it from the others.
constexpr int kAnnouncementsPerAddress = 4;
// A client that has not sent its whole request by then is closed.
constexpr int kRequestWaitMs = 2000;
// A name's whole history is replaced at most so many times within the window
// (TPeerSyncOptions::RewriteWindowMs): once for the address that claims it first in a run,
// once for another that claims it and once for the first to take it back.
constexpr size_t kRewritesPerWindow = 3;

template <class T> void PutLE(QByteArray& bytes, qsizetype offset, T value) {
    qToLittleEndian(value, bytes.data() + offset);
}

template <class T> T GetLE(const QByteArray& bytes, qsizetype offset) {
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

void PutDouble(QByteArray& bytes, qsizetype offset, double value) {
    PutLE(bytes, offset, std::bit_cast<uint64_t>(value));
}

double GetDouble(const QByteArray& bytes, qsizetype offset) {
    return std::bit_cast<double>(GetLE<uint64_t>(bytes, offset));
}

// 0 or a whole day the database can store.
TDateTime CheckedDay(double value, const QString& what) {
    if (!std::isfinite(value) || value != std::trunc(value) || value < 0 ||
        value > kLastStorableDay)
        throw EPeerSyncError(QStringLiteral("%1 is not a valid day: %2").arg(what).arg(value));
    return value;
}

int64_t SteadyMs() {
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

QString CheckedName(const QByteArray& bytes) {
    if (bytes.isEmpty())
        throw EPeerSyncError(QStringLiteral("the computer name is empty"));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder.decode(bytes);
    if (decoder.hasError())
        throw EPeerSyncError(QStringLiteral("the computer name is not UTF-8 text"));
    if (std::any_of(name.begin(), name.end(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        throw EPeerSyncError(QStringLiteral("the computer name holds control characters"));
    if (IsBlankPeerName(name))
        throw EPeerSyncError(QStringLiteral("the computer name shows nothing"));
    return name;
}

// At most max bytes of UTF-8, ending before a cut character.
QByteArray CutUtf8(const QString& text, qsizetype max) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= max)
        return bytes;
    qsizetype length = max;
    while (length > 0 && (static_cast<uint8_t>(bytes[length]) & 0xC0) == 0x80)
        --length;
    return bytes.left(length);
}

QString AddrText(uint32_t address) {
    return IPAddrToStr(IPv4Addr(HostToNet32(address)));
}

TDateTime QueryDay(const QString& sql, const QString& name = {}, TDateTime lastDay = 0) {
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    TDateTime day = 0;
    db.WithStatement(sql, [&] {
        if (!name.isEmpty()) {
            db.BindTextByName(QStringLiteral("NAME"), name);
            db.BindDateByName(QStringLiteral("LAST"), lastDay);
        }
        if (db.Next())
            day = db.FieldAsDate(0);
    });
    return day;
}

} // namespace

// --- wire format ---------------------------------------------------------------------------

TPeerInstanceId NewPeerInstanceId() {
    const QUuid uuid = QUuid::createUuid();
    QByteArray bytes(16, 0);
    PutLE(bytes, 0, uuid.data1);
    PutLE(bytes, 4, uuid.data2);
    PutLE(bytes, 6, uuid.data3);
    std::memcpy(bytes.data() + 8, uuid.data4, 8);
    TPeerInstanceId id;
    std::memcpy(id.data(), bytes.constData(), id.size());
    return id;
}

QByteArray EncodeAnnouncement(const TPeerAnnouncement& announcement) {
    QByteArray bytes(kAnnouncementSize, 0);
    std::memcpy(bytes.data(), announcement.Instance.data(), announcement.Instance.size());
    PutDouble(bytes, 16, announcement.LastDay);
    const QByteArray name = CutUtf8(announcement.Name, kMaxPeerNameBytes);
    bytes[24] = static_cast<char>(name.size());
    std::memcpy(bytes.data() + 25, name.constData(), name.size());
    return bytes;
}

TPeerAnnouncement DecodeAnnouncement(const QByteArray& datagram) {
    if (datagram.size() != kAnnouncementSize)
        throw EPeerSyncError(QStringLiteral("the announcement has %1 bytes instead of %2")
                                 .arg(datagram.size())
                                 .arg(kAnnouncementSize));
    TPeerAnnouncement announcement;
    std::memcpy(announcement.Instance.data(), datagram.constData(), announcement.Instance.size());
    announcement.LastDay = CheckedDay(GetDouble(datagram, 16), QStringLiteral("the last day"));
    const int nameLength = static_cast<uint8_t>(datagram[24]);
    announcement.Name = CheckedName(datagram.mid(25, nameLength));
    return announcement;
}

QByteArray EncodeDay(TDateTime day) {
    QByteArray bytes(8, 0);
    PutDouble(bytes, 0, day);
    return bytes;
}

TDateTime DecodeDay(const QByteArray& bytes) {
    if (bytes.size() != 8)
        throw EPeerSyncError(QStringLiteral("a day has 8 bytes, not %1").arg(bytes.size()));
    return CheckedDay(GetDouble(bytes, 0), QStringLiteral("the day asked for"));
}

QByteArray EncodeUsageRecords(const std::vector<TPeerUsageRecord>& records) {
    QByteArray bytes(static_cast<qsizetype>(records.size()) * kUsageRecordSize, 0);
    qsizetype offset = 0;
    for (const TPeerUsageRecord& record : records) {
        PutDouble(bytes, offset, record.Day);
        PutLE(bytes, offset + 8, record.Hour);
        PutLE(bytes, offset + 12, record.DataIn);
        PutLE(bytes, offset + 20, record.DataOut);
        offset += kUsageRecordSize;
    }
    return bytes;
}

std::vector<TPeerUsageRecord> DecodeUsageRecords(const QByteArray& bytes, TDateTime sinceDay,
                                                 TDateTime lastDay) {
    if (bytes.size() % kUsageRecordSize != 0)
        throw EPeerSyncError(
            QStringLiteral("%1 bytes are no whole number of usage rows").arg(bytes.size()));
    std::vector<TPeerUsageRecord> records;
    records.reserve(bytes.size() / kUsageRecordSize);
    for (qsizetype offset = 0; offset < bytes.size(); offset += kUsageRecordSize) {
        const QString what = QStringLiteral("row %1").arg(records.size() + 1);
        TPeerUsageRecord record;
        record.Day = CheckedDay(GetDouble(bytes, offset), what);
        record.Hour = GetLE<int32_t>(bytes, offset + 8);
        record.DataIn = GetLE<int64_t>(bytes, offset + 12);
        record.DataOut = GetLE<int64_t>(bytes, offset + 20);
        if (record.Day == 0 || record.Day < sinceDay)
            throw EPeerSyncError(QStringLiteral("%1 has the day %2, before the day asked for")
                                     .arg(what)
                                     .arg(record.Day));
        if (record.Day > lastDay)
            throw EPeerSyncError(
                QStringLiteral("%1 has the day %2, after tomorrow").arg(what).arg(record.Day),
                pfDay);
        if (record.Hour < 0 || record.Hour > 23)
            throw EPeerSyncError(QStringLiteral("%1 has the hour %2").arg(what).arg(record.Hour));
        if (record.DataIn < 0 || record.DataOut < 0)
            throw EPeerSyncError(QStringLiteral("%1 has a negative amount").arg(what));
        if (record.DataIn > kMaxPeerBytesPerHour || record.DataOut > kMaxPeerBytesPerHour)
            throw EPeerSyncError(
                QStringLiteral("%1 has more bytes than a link carries in an hour").arg(what));
        records.push_back(record);
    }
    return records;
}

uint32_t MaxPeerRows(TDateTime sinceDay, TDateTime lastDay) {
    if (sinceDay > lastDay)
        return 0;
    return static_cast<uint32_t>(std::min<double>(24 * (lastDay - sinceDay + 1), kMaxPeerRows));
}

// --- warnings ------------------------------------------------------------------------------

TPeerWarnings::TPeerWarnings(TSink sink, TClock clock)
    : fSink(sink ? std::move(sink) : [](const QString& line) { qWarning().noquote() << line; }),
      fClock(clock ? std::move(clock) : SteadyMs) {}

void TPeerWarnings::Warn(uint32_t peer, TPeerFault fault, const QString& line) {
    std::lock_guard guard(fMutex);
    if (fKept.size() >= kMaxKept && !fKept.contains({peer, fault}))
        peer = 0;
    const int64_t now = fClock();
    const auto [found, added] = fKept.try_emplace({peer, fault});
    TKept& kept = found->second;
    if (!added && now - kept.Since < kIntervalMs) {
        ++kept.Held;
        kept.Last = line;
        return;
    }
    fSink(kept.Held == 0
              ? line
              : QStringLiteral("%1 (and %2 more like it before)").arg(line).arg(kept.Held));
    kept = {now, 0, line};
}

void TPeerWarnings::Flush() {
    std::lock_guard guard(fMutex);
    const int64_t now = fClock();
    for (auto it = fKept.begin(); it != fKept.end();) {
        TKept& kept = it->second;
        if (now - kept.Since < kIntervalMs) {
            ++it;
        } else if (kept.Held == 0) {
            it = fKept.erase(it);
        } else {
            fSink(
                QStringLiteral("%1 (%2 like it in the last minute)").arg(kept.Last).arg(kept.Held));
            kept = {now, 0, kept.Last};
            ++it;
        }
    }
}

bool InOwnNetworks(uint32_t address, const TIfList& interfaces) {
    for (const auto& item : interfaces) {
        const size_t count = std::min(item->IPv4Addrs.size(), item->IPv4Masks.size());
        for (size_t i = 0; i < count; ++i) {
            const uint32_t mask = item->IPv4Masks[i];
            if (item->IPv4Addrs[i] != 0 && mask != 0 &&
                (item->IPv4Addrs[i] & mask) == (address & mask))
                return true;
        }
    }
    return false;
}

// --- threads -----------------------------------------------------------------------------

enum TTransferDirection { tdPull, tdAnswer };

class TPeerThread;

// The running transfers of both directions, each known by its peer's address and whether the
// peer is known; pulls also by the peer's name (one at a time). Finished ones are freed when
// the next starts and at destruction, which stops and waits for the rest. Also the new
// addresses that wait before they are pulled or answered again.
class TPeerTransfers {
public:
    explicit TPeerTransfers(TPeerWarnings::TClock clock) : fClock(std::move(clock)) {}
    ~TPeerTransfers();

    // Whether a transfer would find a slot for its address (its name not running, and a new
    // address not waiting).
    bool HasSlot(TTransferDirection direction, uint32_t address, const QString& name, bool known) {
        std::lock_guard guard(fMutex);
        return HasSlotLocked(direction, address, name, known);
    }
    // A transfer that finds no slot is dropped.
    void Start(TTransferDirection direction, uint32_t address, const QString& name, bool known,
               std::unique_ptr<TPeerThread> thread);
    // The address is not pulled (or answered) again for a while.
    void Wait(TTransferDirection direction, uint32_t address);

private:
    bool HasSlotLocked(TTransferDirection direction, uint32_t address, const QString& name,
                       bool known);
    bool WaitingLocked(TTransferDirection direction, uint32_t address) const;

    struct TRunning {
        TTransferDirection Direction;
        uint32_t Address;
        QString Name;
        bool Known;
        std::unique_ptr<TPeerThread> Thread;
    };
    static uint64_t WaitKey(TTransferDirection direction, uint32_t address) {
        return uint64_t(direction) << 32 | address;
    }
    TPeerWarnings::TClock fClock;
    std::mutex fMutex;
    std::vector<TRunning> fRunning;
    // When each waiting address may be tried again.
    QHash<uint64_t, int64_t> fWaiting;
};

// Per name, the address all its rows stored in this run came from, so that rows stored from
// one address never decide whether another is pulled; and when its whole history was last
// replaced, so that addresses taking turns cannot have it rewritten over and over.
class TPeerOrigins {
public:
    bool Is(const QString& name, uint32_t address) const {
        std::lock_guard guard(fMutex);
        const auto found = fNames.constFind(name);
        return found != fNames.cend() && found->Origin == address;
    }
    // After rows of the name from the address are stored: whole when they took the place of
    // its whole history. Rows added to those of another address have no one origin, so the
    // next pull replaces them when the window allows.
    void Stored(const QString& name, uint32_t address, bool whole) {
        std::lock_guard guard(fMutex);
        uint32_t& origin = Entry(name).Origin;
        if (whole)
            origin = address;
        else if (origin != address)
            origin = 0;
    }
    // Before the threads start.
    void SetWindow(int64_t ms) { fWindowMs = ms; }
    // Whether the name's whole history may be replaced now; if so, the replacement counts.
    bool TakeRewrite(const QString& name, int64_t now) {
        std::lock_guard guard(fMutex);
        auto& rewrites = Entry(name).Rewrites;
        std::erase_if(rewrites, [&](int64_t at) { return now - at >= fWindowMs; });
        if (rewrites.size() >= kRewritesPerWindow)
            return false;
        rewrites.push_back(now);
        return true;
    }

private:
    struct TName {
        // 0 for none, or rows from more than one address.
        uint32_t Origin = 0;
        // Steady milliseconds of the replacements within the window.
        std::vector<int64_t> Rewrites;
    };

    TName& Entry(const QString& name) {
        // Forgetting costs a pull and a replacement each, no more.
        if (fNames.size() >= 4 * kMaxPeersKept && !fNames.contains(name))
            fNames.clear();
        return fNames[name];
    }

    int64_t fWindowMs = kPeerRewriteWindowMs;
    mutable std::mutex fMutex;
    QHash<QString, TName> fNames;
};

// Gives the pulls their turns to store, one short transaction each, in the order they asked:
// a save waits for one transaction at most, and a small store for one of each other pull.
class TStoreTurns {
public:
    // Holds a turn while it lives.
    class TTurn {
    public:
        explicit TTurn(TStoreTurns& turns) : fTurns(turns) {
            std::unique_lock guard(fTurns.fMutex);
            const uint64_t ticket = fTurns.fNext++;
            fTurns.fChanged.wait(guard, [&] { return fTurns.fServing == ticket; });
        }
        ~TTurn() {
            {
                std::lock_guard guard(fTurns.fMutex);
                ++fTurns.fServing;
            }
            fTurns.fChanged.notify_all();
        }
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;

    private:
        TStoreTurns& fTurns;
    };

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    uint64_t fNext = 0, fServing = 0;
};

// What the synchroniser's threads share. The transfers go first, before what they use.
struct TPeerShared {
    explicit TPeerShared(const TPeerSyncOptions& options)
        : Clock(options.Clock ? options.Clock : SteadyMs), List(options.GiveWayAfterMs, Clock),
          Transfers(Clock) {}

    const TPeerWarnings::TClock Clock;
    TPeerWarnings Warnings;
    TPeerList List;
    TPeerOrigins Origins;
    TStoreTurns StoreTurns;
    TPeerTransfers Transfers;
};

// A thread over one socket. Terminating it cancels the socket's waits; destroying it waits
// for the body, then closes the socket. The body's errors are warnings.
class TPeerThread : public QThread {
public:
    TPeerThread(TPeerShared& shared, std::unique_ptr<TPeerSocket> socket)
        : fShared(shared), fSocket(std::move(socket)) {
        setStackSize(TWaitableThread::kStackSize);
    }
    ~TPeerThread() override { TerminateAndWait(); }

    void Terminate() { fSocket->Cancel(); }
    // Every subclass whose body uses its own fields calls it in its destructor: by the time
    // this class's destructor runs, those fields are gone.
    void TerminateAndWait() {
        Terminate();
        wait();
    }
    bool Stopping() const { return fSocket->Cancelled(); }
    // True once the body has ended: the thread holds no slot, though it may not have finished.
    bool Done() const { return fDone; }

protected:
    // Prepares the socket before the body runs; false ends the thread at once.
    virtual bool Setup() { return true; }
    virtual void Run() = 0;
    // What the thread does, and with whom, for the log.
    virtual QString Context() const = 0;
    // The address the thread talks to, 0 for none.
    virtual uint32_t Peer() const { return 0; }

    void Warn(uint32_t peer, TPeerFault fault, const QString& message) {
        fShared.Warnings.Warn(peer, fault,
                              QStringLiteral("Peer sync, %1: %2").arg(Context(), message));
    }
    // Warns of the error that leaves body, with what peer it came from.
    template <class Body> void Guard(uint32_t peer, Body&& body) {
        try {
            body();
        } catch (const EPeerSyncError& e) {
            Warn(peer, e.Fault(), e.Message());
        } catch (const std::exception& e) {
            Warn(peer, pfError, ExceptionText(e));
        } catch (...) {
            Warn(peer, pfError, QStringLiteral("unexpected error"));
        }
    }

    TPeerShared& fShared;
    std::unique_ptr<TPeerSocket> fSocket;

private:
    void run() final {
        Guard(Peer(), [this] {
            if (Setup())
                Run();
        });
        // Before the peer sees the end, so that its next transfer finds the slot free.
        fDone = true;
        // The peer sees the end of a transfer at once, not when the thread is freed.
        fSocket->Close();
    }

    std::atomic<bool> fDone{false};
};

// The transfers are waited for without the lock: a failing one takes it to mark its address.
TPeerTransfers::~TPeerTransfers() {
    std::vector<TRunning> running;
    {
        std::lock_guard guard(fMutex);
        running.swap(fRunning);
    }
    for (auto& transfer : running)
        transfer.Thread->Terminate();
}

// A known peer takes a known slot, up to kMaxKnownPerAddress; a new one takes a new slot, one
// at a time from each address, unless it waits: checked with the slots, so that a transfer
// that ends and makes its address wait meanwhile is not followed by another. A name is pulled
// once at a time.
bool TPeerTransfers::HasSlotLocked(TTransferDirection direction, uint32_t address,
                                   const QString& name, bool known) {
    if (!known && WaitingLocked(direction, address))
        return false;
    std::erase_if(fRunning, [](const TRunning& running) { return running.Thread->isFinished(); });
    size_t ofKind = 0, fromAddress = 0;
    bool nameRunning = false;
    for (const TRunning& running : fRunning)
        if (running.Direction == direction && !running.Thread->Done()) {
            nameRunning |= direction == tdPull && running.Name == name;
            if (running.Known == known) {
                ++ofKind;
                fromAddress += running.Address == address;
            }
        }
    if (nameRunning)
        return false;
    return known ? ofKind < kKnownSlots && fromAddress < kMaxKnownPerAddress
                 : ofKind < kNewSlots && fromAddress == 0;
}

void TPeerTransfers::Start(TTransferDirection direction, uint32_t address, const QString& name,
                           bool known, std::unique_ptr<TPeerThread> thread) {
    std::lock_guard guard(fMutex);
    if (!HasSlotLocked(direction, address, name, known))
        return;
    thread->start();
    fRunning.push_back({direction, address, name, known, std::move(thread)});
}

void TPeerTransfers::Wait(TTransferDirection direction, uint32_t address) {
    std::lock_guard guard(fMutex);
    const int64_t now = fClock();
    if (fWaiting.size() >= kMaxWaiting)
        fWaiting.removeIf([now](const auto& waiting) { return waiting.value() <= now; });
    // Still full: every wait is cut short.
    if (fWaiting.size() >= kMaxWaiting)
        fWaiting.clear();
    fWaiting.insert(WaitKey(direction, address), now + kRetryWaitMs);
}

bool TPeerTransfers::WaitingLocked(TTransferDirection direction, uint32_t address) const {
    const auto found = fWaiting.constFind(WaitKey(direction, address));
    return found != fWaiting.cend() && *found > fClock();
}

// Pulls a peer's rows newer than the since-day and stores them under the peer's name.
class TPeerClientConnection : public TPeerThread {
public:
    // replace: the rows received take the place of every row stored from the since-day on.
    TPeerClientConnection(TPeerShared& shared, const TSocketAddr& peer, TDateTime sinceDay,
                          bool replace, const TPeerAnnouncement& announcement, bool known)
        : TPeerThread(shared, std::make_unique<TPeerSocket>(TPeerSocket::skTcp)), fPeer(peer),
          fSinceDay(sinceDay), fReplace(replace), fAnnouncement(announcement), fKnown(known) {}
    ~TPeerClientConnection() override { TerminateAndWait(); }

protected:
    QString Context() const override {
        return QStringLiteral("pulling from %1 (%2)")
            .arg(fAnnouncement.Name, AddrText(fPeer.Address));
    }
    uint32_t Peer() const override { return fPeer.Address; }

    void Run() override {
        fTook.start();
        bool stored = false;
        try {
            stored = Pull();
        } catch (...) {
            HeldForNothing();
            throw;
        }
        if (!stored)
            HeldForNothing();
    }

private:
    // True when rows were stored; false when the peer did not answer or had no rows.
    bool Pull() {
        if (!fSocket->Connect(fPeer, kConnectWaitMs) ||
            !fSocket->SendAll(EncodeDay(fSinceDay), kTransferWaitMs))
            return false;
        const auto countBytes = fSocket->ReceiveExact(4, kTransferWaitMs);
        if (!countBytes)
            return false;
        const uint32_t count = GetLE<uint32_t>(*countBytes, 0);
        if (count == 0)
            return false;
        const TDateTime lastDay = Today() + 1;
        const uint32_t most = MaxPeerRows(fSinceDay, lastDay);
        if (count > most)
            throw EPeerSyncError(
                QStringLiteral("the peer offers %1 rows, more than the %2 hours from the day "
                               "asked for to tomorrow")
                    .arg(count)
                    .arg(most),
                pfTooMany);
        const auto rows =
            fSocket->ReceiveExact(qsizetype(count) * kUsageRecordSize, kTransferWaitMs);
        if (!rows)
            throw EPeerSyncError(
                QStringLiteral("the transfer of %1 rows broke off; nothing was stored").arg(count));
        Store(DecodeUsageRecords(*rows, fSinceDay, lastDay));
        return true;
    }

    // A new address whose pull held the slot and stored nothing (no answer, no rows, too many,
    // a bad row, or a break) waits before it is pulled again; one that ended it at once does
    // not.
    void HeldForNothing() {
        if (!fKnown && fTook.elapsed() >= kHeldMs)
            fShared.Transfers.Wait(tdPull, fPeer.Address);
    }

    // In short transactions, letting go of the lock between them, so that the program's own
    // saves never wait long.
    void Store(const std::vector<TPeerUsageRecord>& records) {
        InTurn([&](TSQLiteDB& db) {
            fShared.List.Keep(db, fAnnouncement.Name, fPeer.Address);
            if (fReplace)
                DeleteRows(db);
        });
        for (size_t first = 0; first < records.size() && !Stopping(); first += kStoreBatchRows)
            InTurn([&](TSQLiteDB& db) {
                StoreRows(db, records, first, std::min(first + kStoreBatchRows, records.size()));
            });
        const auto newest = std::max_element(
            records.begin(), records.end(),
            [](const TPeerUsageRecord& a, const TPeerUsageRecord& b) { return a.Day < b.Day; });
        if (fShared.List.Stored(fAnnouncement.Name, fPeer.Address, newest->Day))
            InTurn(
                [&](TSQLiteDB& db) { TPeerList::Remember(db, fAnnouncement.Name, fPeer.Address); });
        fShared.Origins.Stored(fAnnouncement.Name, fPeer.Address, fReplace && !Stopping());
    }

    // The body in a transaction of its own, in this pull's turn.
    void InTurn(const std::function<void(TSQLiteDB&)>& body) {
        const TStoreTurns::TTurn turn(fShared.StoreTurns);
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        db.InTransaction([&] { body(db); });
    }

    void DeleteRows(TSQLiteDB& db) {
        db.WithStatement(QStringLiteral("DELETE FROM PEER_USAGE WHERE PEER_ID = (SELECT ID FROM "
                                        "PEER WHERE NAME = :NAME) AND DAY >= :SINCE"),
                         [&] {
                             db.BindTextByName(QStringLiteral("NAME"), fAnnouncement.Name);
                             db.BindDateByName(QStringLiteral("SINCE"), fSinceDay);
                             db.Execute();
                         });
    }

    void StoreRows(TSQLiteDB& db, const std::vector<TPeerUsageRecord>& records, size_t first,
                   size_t end) {
        db.WithStatement(
            QStringLiteral("INSERT OR REPLACE INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, "
                           "DATA_OUT) VALUES ((SELECT ID FROM PEER WHERE NAME = :NAME), :DAY, "
                           ":HOUR, :DATA_IN, :DATA_OUT)"),
            [&] {
                for (size_t i = first; i < end; ++i) {
                    const TPeerUsageRecord& record = records[i];
                    db.BindTextByName(QStringLiteral("NAME"), fAnnouncement.Name);
                    db.BindDateByName(QStringLiteral("DAY"), record.Day);
                    db.BindIntegerByName(QStringLiteral("HOUR"), record.Hour);
                    db.BindInt64ByName(QStringLiteral("DATA_IN"), record.DataIn);
                    db.BindInt64ByName(QStringLiteral("DATA_OUT"), record.DataOut);
                    db.Execute();
                }
            });
    }

    TSocketAddr fPeer;
    TDateTime fSinceDay;
    bool fReplace;
    TPeerAnnouncement fAnnouncement;
    bool fKnown;
    QElapsedTimer fTook;
};

// Answers one client with this machine's hourly sums from the day it asks for.
class TPeerServerConnection : public TPeerThread {
public:
    TPeerServerConnection(TPeerShared& shared, std::unique_ptr<TPeerSocket> socket,
                          const TSocketAddr& client, bool known)
        : TPeerThread(shared, std::move(socket)), fClient(client), fKnown(known) {}
    ~TPeerServerConnection() override { TerminateAndWait(); }

protected:
    QString Context() const override {
        return QStringLiteral("answering %1").arg(AddrText(fClient.Address));
    }
    uint32_t Peer() const override { return fClient.Address; }

    void Run() override {
        QElapsedTimer took;
        took.start();
        const auto dayBytes = fSocket->ReceiveExact(8, kRequestWaitMs);
        if (!dayBytes) {
            // A new address that held the slot without asking waits before it is answered
            // again; one that closed at once does not.
            if (!fKnown && took.elapsed() >= kHeldMs)
                fShared.Transfers.Wait(tdAnswer, fClient.Address);
            return;
        }
        const std::vector<TPeerUsageRecord> records = ReadUsage(DecodeDay(*dayBytes));
        QByteArray reply(4, 0);
        PutLE(reply, 0, static_cast<uint32_t>(records.size()));
        fSocket->SendAll(reply + EncodeUsageRecords(records), kTransferWaitMs);
    }

private:
    static std::vector<TPeerUsageRecord> ReadUsage(TDateTime sinceDay) {
        TVelquarDB& db = TVelquarDB::Instance();
        TDBLock lock(db);
        std::vector<TPeerUsageRecord> records;
        db.WithStatement(
            QStringLiteral("SELECT DAY, HOUR, SUM(DATA_IN) AS DATA_IN, SUM(DATA_OUT) AS DATA_OUT "
                           "FROM USAGE WHERE DAY >= :DAY GROUP BY DAY, HOUR"),
            [&] {
                db.BindDateByName(QStringLiteral("DAY"), sinceDay);
                while (db.Next() && records.size() < kMaxPeerRows)
                    records.push_back({db.FieldAsDate(0), db.FieldAsInteger(1), db.FieldAsInt64(2),
                                       db.FieldAsInt64(3)});
            });
        return records;
    }

    TSocketAddr fClient;
    bool fKnown;
};

// Announces this instance every so many passes and pulls from the peers that announce.
class TPeerLocator : public TPeerThread {
public:
    TPeerLocator(TPeerShared& shared, const TPeerSyncOptions& options)
        : TPeerThread(shared, std::make_unique<TPeerSocket>(TPeerSocket::skUdp)),
          fAnnounceEvery(std::max<uint32_t>(options.AnnounceEveryPasses, 1)) {}
    ~TPeerLocator() override { TerminateAndWait(); }

protected:
    QString Context() const override { return QStringLiteral("announcements"); }

    // Without the port (another user's instance holds it) announcements leave from a port of
    // the system's choosing, and only what is sent to that port is heard.
    bool Setup() override {
        if (!fSocket->Bind(kPeerSyncPort))
            Warn(0, pfError, QStringLiteral("cannot use UDP port %1").arg(kPeerSyncPort));
        return true;
    }

    void Run() override {
        InstanceId = NewPeerInstanceId();
        for (uint32_t pass = 0; !Stopping(); ++pass) {
            if (pass % fAnnounceEvery == 0)
                Guard(0, [this] { Announce(); });
            ReceivePass();
            fShared.Warnings.Flush();
        }
    }

private:
    // Receives for up to a second; a flood cannot hold off the next announcement.
    void ReceivePass() {
        const QDeadlineTimer passEnd(kReceiveWaitMs);
        std::unique_ptr<TIfList> networks;
        QHash<uint32_t, int> handled;
        while (!passEnd.hasExpired()) {
            const auto datagram =
                fSocket->ReceiveFrom(kAnnouncementSize, int(passEnd.remainingTime()));
            if (!datagram)
                return;
            if (++handled[datagram->From.Address] <= kAnnouncementsPerAddress)
                Guard(datagram->From.Address, [&] { Handle(*datagram, networks); });
        }
    }

    void Handle(const TDatagram& datagram, std::unique_ptr<TIfList>& networks) {
        const uint32_t address = datagram.From.Address;
        const QString from = AddrText(address);
        TPeerAnnouncement announcement;
        try {
            announcement = DecodeAnnouncement(datagram.Data);
        } catch (const EPeerSyncError& e) {
            throw EPeerSyncError(QStringLiteral("from %1: %2").arg(from, e.Message()), e.Fault());
        }
        if (announcement.Instance == InstanceId)
            return;
        if (!networks)
            networks = NewIfList();
        const QString& name = announcement.Name;
        if (!InOwnNetworks(HostToNet32(address), *networks))
            throw EPeerSyncError(
                QStringLiteral("ignored %1 from %2, outside this machine's networks")
                    .arg(name, from),
                pfOutside);
        if (NamesThisComputer(name))
            throw EPeerSyncError(
                QStringLiteral("ignored %1 from %2, which would pass for this computer")
                    .arg(name, from),
                pfOwnName);
        const TDateTime today = Today(), lastDay = today + 1, first = today - kPeerHistoryDays;
        if (announcement.LastDay > lastDay)
            throw EPeerSyncError(QStringLiteral("ignored %1 from %2, whose newest day is after "
                                                "tomorrow")
                                     .arg(name, from),
                                 pfDay);
        fShared.List.Heard(name, address);
        const bool known = fShared.List.Known(name, address);
        if (!fShared.Transfers.HasSlot(tdPull, address, name, known))
            return;
        // A name there is no room for is not pulled.
        fShared.List.Admit(name, address);
        if (announcement.LastDay < first)
            return;
        // A row dated tomorrow decides nothing until tomorrow.
        const TDateTime ours = QueryDay(
            QStringLiteral("SELECT MAX(DAY) FROM PEER_USAGE JOIN PEER ON PEER_ID = ID WHERE NAME "
                           "= :NAME AND DAY <= :LAST"),
            name, today);
        // Rows stored from another address say nothing of what this one holds: it replaces the
        // whole history, as often as that is allowed.
        const bool replace = !fShared.Origins.Is(name, address) &&
                             fShared.Origins.TakeRewrite(name, fShared.Clock());
        // Equal days pull again: that keeps the current day's hours up to date.
        if (!replace && ours > announcement.LastDay)
            return;
        // Transfers go to the sync port, never to the datagram's source port, which anyone can
        // choose.
        fShared.Transfers.Start(
            tdPull, address, name, known,
            std::make_unique<TPeerClientConnection>(fShared, TSocketAddr{address, kPeerSyncPort},
                                                    replace ? first : std::max(ours, first),
                                                    replace, announcement, known));
    }

    void Announce() {
        TPeerAnnouncement announcement;
        announcement.Instance = InstanceId;
        announcement.LastDay = QueryDay(QStringLiteral("SELECT MAX(DAY) FROM USAGE"));
        announcement.Name = TOSUtil::Instance().ComputerName();
        const QByteArray datagram = EncodeAnnouncement(announcement);
        const std::unique_ptr<TIfList> interfaces = NewIfList();
        for (const auto& item : *interfaces) {
            const size_t count = std::min(item->IPv4Addrs.size(), item->IPv4Masks.size());
            for (size_t i = 0; i < count; ++i) {
                const uint32_t address = item->IPv4Addrs[i], mask = item->IPv4Masks[i];
                if (address != 0 && mask != 0)
                    fSocket->SendTo(datagram, {NetToHost32(address | ~mask), kPeerSyncPort});
            }
        }
    }

    const uint32_t fAnnounceEvery;
    TPeerInstanceId InstanceId{};
};

// Accepts transfers from this machine's networks and hands each to a server connection.
class TPeerListener : public TPeerThread {
public:
    explicit TPeerListener(TPeerShared& shared)
        : TPeerThread(shared, std::make_unique<TPeerSocket>(TPeerSocket::skTcp)) {}
    ~TPeerListener() override { TerminateAndWait(); }

protected:
    QString Context() const override { return QStringLiteral("listener"); }

    bool Setup() override {
        if (fSocket->Bind(kPeerSyncPort) && fSocket->Listen())
            return true;
        Warn(0, pfError, QStringLiteral("cannot listen on TCP port %1").arg(kPeerSyncPort));
        return false;
    }

    // A connection without a slot, or from an address that waits, is closed at once.
    void Run() override {
        while (!Stopping()) {
            TSocketAddr from;
            std::unique_ptr<TPeerSocket> connection = fSocket->Accept(kReceiveWaitMs, from);
            if (!connection)
                continue;
            const bool known = fShared.List.KnownAddress(from.Address);
            if (!InOwnNetworks(HostToNet32(from.Address), Networks())) {
                Warn(from.Address, pfOutside,
                     QStringLiteral("refused %1, outside this machine's networks")
                         .arg(AddrText(from.Address)));
                continue;
            }
            fShared.Transfers.Start(tdAnswer, from.Address, {}, known,
                                    std::make_unique<TPeerServerConnection>(
                                        fShared, std::move(connection), from, known));
        }
    }

private:
    // Read again once a second at the most: a storm of connections does not read it for each.
    const TIfList& Networks() {
        if (!fNetworks || fNetworksRead.hasExpired()) {
            fNetworks = NewIfList();
            fNetworksRead.setRemainingTime(kReceiveWaitMs);
        }
        return *fNetworks;
    }

    std::unique_ptr<TIfList> fNetworks;
    QDeadlineTimer fNetworksRead;
};

// --- synchroniser ------------------------------------------------------------------------

TPeerSync::TPeerSync(const TPeerSyncOptions& options)
    : fOptions(options), fShared(std::make_unique<TPeerShared>(options)) {
    fShared->Origins.SetWindow(options.RewriteWindowMs);
}

TPeerSync::~TPeerSync() {
    SetActive(false);
    fShared.reset();
}

void TPeerSync::SetActive(bool value) {
    if (value == fActive)
        return;
    fActive = value;
    if (value) {
        fLocator = std::make_unique<TPeerLocator>(*fShared, fOptions);
        fListener = std::make_unique<TPeerListener>(*fShared);
        fLocator->start();
        fListener->start();
    } else {
        fLocator.reset();
        fListener.reset();
    }
}

namespace {

std::unique_ptr<TPeerSync>& PeerSyncSlot() {
    static std::unique_ptr<TPeerSync> instance;
    return instance;
}

} // namespace

TPeerSync& PeerSync() {
    auto& instance = PeerSyncSlot();
    if (!instance)
        instance = std::make_unique<TPeerSync>();
    return *instance;
}

void FreePeerSync() {
    PeerSyncSlot().reset();
}
