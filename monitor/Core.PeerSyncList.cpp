/*
 * Keeps the in-memory list of computers whose usage is stored, mirroring the PEER and PEER_ADDRESS
 * tables, and decides which new names may come in. The public methods lock fMutex around every use
 * of fKept. Admit, Known and KnownAddress first reload the list when it is a minute old. Keep
 * reloads unconditionally, then adds the name's row. Room and GivesWay choose the name that makes
 * room, and Stored and Heard update the in-run owner and time heard.
 */
#include "Core.PeerSyncList.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.PeerNames.h"
#include "Core.PeerSync.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

// How long the list read from the database is trusted before an announcement reads it again.
constexpr int64_t kReloadMs = 60000;

} // namespace

TPeerList::TPeerList(int64_t giveWayMs, TClock clock)
    : fGiveWayMs(giveWayMs), fClock(std::move(clock)) {}

void TPeerList::Admit(const QString& name, uint32_t address) {
    LoadIfOld();
    std::lock_guard guard(fMutex);
    // The name that would give way is ignored here; only Keep acts on it, after a fresh load
    // inside the pull's transaction.
    Room(name, address);
}

bool TPeerList::Known(const QString& name, uint32_t address) {
    LoadIfOld();
    std::lock_guard guard(fMutex);
    const auto found = fKept.constFind(name);
    return found != fKept.cend() && KnownFrom(*found, address);
}

bool TPeerList::KnownAddress(uint32_t address) {
    LoadIfOld();
    std::lock_guard guard(fMutex);
    return std::any_of(fKept.cbegin(), fKept.cend(),
                       [address](const TEntry& entry) { return KnownFrom(entry, address); });
}

// Takes no reload: an announcement from an address that does not own the name changes nothing, so
// a stranger cannot keep a kept name from giving way.
void TPeerList::Heard(const QString& name, uint32_t address) {
    std::lock_guard guard(fMutex);
    const auto found = fKept.find(name);
    if (found != fKept.end() && found->Owner == address)
        found->HeardMs = fClock();
}

void TPeerList::Keep(TSQLiteDB& db, const QString& name, uint32_t address) {
    Load(db);
    QString givesWay;
    {
        std::lock_guard guard(fMutex);
        if (fKept.contains(name))
            return;
        givesWay = Room(name, address);
    }
    const auto execute = [&db](const QString& sql, const QString& peer) {
        db.WithStatement(sql, [&] {
            db.BindTextByName(QStringLiteral("NAME"), peer);
            db.Execute();
        });
    };
    // Its rows go with it.
    if (!givesWay.isEmpty())
        execute(QStringLiteral("DELETE FROM PEER WHERE NAME = :NAME"), givesWay);
    execute(QStringLiteral("INSERT INTO PEER (NAME) VALUES (:NAME)"), name);
    std::lock_guard guard(fMutex);
    fKept.remove(givesWay);
    // A new entry is owned by the pulling address and counts as heard now, so it cannot give way
    // at once; NewestDay starts at 0 until Stored raises it.
    fKept.insert(name, {address, fClock(), 0});
}

bool TPeerList::Stored(const QString& name, uint32_t address, TDateTime newestDay) {
    std::lock_guard guard(fMutex);
    const auto found = fKept.find(name);
    if (found == fKept.end())
        return false;
    // NewestDay is raised even when ownership is refused below, because the rows were stored
    // either way.
    found->NewestDay = std::max(found->NewestDay, newestDay);
    if (found->Owner != address && Owned(address) >= kMaxNamesPerAddress)
        return false;
    found->Owner = address;
    found->HeardMs = fClock();
    // Returns true only on a change: the first store from an address in a run returns true, and
    // later stores from the same address return false, so PEER_ADDRESS is written once per change.
    return fRemembering && std::exchange(found->Remembered, address) != address;
}

void TPeerList::Remember(TSQLiteDB& db, const QString& name, uint32_t address) {
    // The address row is tied to the PEER row by name; when no PEER row has the name, nothing is
    // inserted.
    db.WithStatement(QStringLiteral("INSERT OR REPLACE INTO PEER_ADDRESS (PEER_ID, ADDRESS) "
                                    "SELECT ID, :ADDRESS FROM PEER WHERE NAME = :NAME"),
                     [&] {
                         db.BindTextByName(QStringLiteral("NAME"), name);
                         db.BindInt64ByName(QStringLiteral("ADDRESS"), address);
                         db.Execute();
                     });
}

// Its owner in this run; before it has one, the address of an earlier run.
bool TPeerList::KnownFrom(const TEntry& entry, uint32_t address) {
    return entry.Owner == address || (entry.Owner == 0 && entry.Remembered == address);
}

int TPeerList::Owned(uint32_t address) const {
    return int(std::count_if(fKept.cbegin(), fKept.cend(),
                             [address](const TEntry& entry) { return entry.Owner == address; }));
}

// Not heard from its owner for a while; or, owned by no address in this run, without a row
// since yesterday.
bool TPeerList::MayGiveWay(const TEntry& entry, int64_t now, TDateTime today) const {
    // Example: with today day 1000, an ownerless entry whose newest day is 998 may give way, while
    // one whose newest day is 999 may not.
    return now - entry.HeardMs >= fGiveWayMs || (entry.Owner == 0 && entry.NewestDay < today - 1);
}

QString TPeerList::GivesWay(const QString& newName) const {
    const int64_t now = fClock();
    const TDateTime today = Today();
    QString chosen;
    const TEntry* oldest = nullptr;
    for (auto it = fKept.cbegin(); it != fKept.cend(); ++it) {
        if (it.key() == newName || !MayGiveWay(*it, now, today))
            continue;
        // Picks the smallest (HeardMs, NewestDay) pair, so the one heard longest ago goes first,
        // and among equal times the one with the oldest rows.
        if (!oldest ||
            std::pair(it->HeardMs, it->NewestDay) < std::pair(oldest->HeardMs, oldest->NewestDay)) {
            oldest = &*it;
            chosen = it.key();
        }
    }
    return chosen;
}

QString TPeerList::Room(const QString& name, uint32_t address) const {
    // The checks run in this order: a kept name always passes; then the look-alike check, then the
    // per-address limit, then the size limit.
    if (fKept.contains(name))
        return {};
    // The Computers page could not tell it apart.
    if (LooksLikeAnother(name, fKept.keys()))
        throw EPeerSyncError(
            QStringLiteral("%1 is not added: it looks like a computer kept already").arg(name),
            pfLookAlike);
    if (Owned(address) >= kMaxNamesPerAddress)
        throw EPeerSyncError(QStringLiteral("this address brought %1 computers already; %2 is "
                                            "not added")
                                 .arg(kMaxNamesPerAddress)
                                 .arg(name),
                             pfFull);
    // Below kMaxPeersKept (16) there is room; at 16 exactly one name must give way.
    if (fKept.size() < kMaxPeersKept)
        return {};
    const QString givesWay = GivesWay(name);
    if (givesWay.isEmpty())
        throw EPeerSyncError(QStringLiteral("%1 computers are kept already; %2 is not added")
                                 .arg(kMaxPeersKept)
                                 .arg(name),
                             pfFull);
    return givesWay;
}

// The newest day of each name through the unique index of PEER_USAGE, and its address by
// the key of PEER_ADDRESS: a seek each a name. A file of a newer version may hold no
// addresses.
void TPeerList::Load(TSQLiteDB& db) {
    // Databases without the PEER_ADDRESS table select 0 for every address and turn remembering
    // off, so Stored then never asks for Remember.
    bool remembering = false;
    db.WithStatement(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                    "'PEER_ADDRESS'"),
                     [&] { remembering = db.Next(); });
    QHash<QString, std::pair<TDateTime, uint32_t>> stored;
    db.WithStatement(QStringLiteral("SELECT NAME, (SELECT MAX(DAY) FROM PEER_USAGE WHERE PEER_ID "
                                    "= PEER.ID), %1 FROM PEER")
                         .arg(remembering ? QStringLiteral("(SELECT ADDRESS FROM PEER_ADDRESS "
                                                           "WHERE PEER_ID = PEER.ID)")
                                          : QStringLiteral("0")),
                     [&] {
                         while (db.Next())
                             stored.insert(db.FieldAsString(0),
                                           {db.FieldAsDate(1), uint32_t(db.FieldAsInt64(2))});
                     });
    std::lock_guard guard(fMutex);
    fRemembering = remembering;
    const int64_t now = fClock();
    QHash<QString, TEntry> kept;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        // Names still in the database keep their in-run owner and time heard; names no longer
        // there are dropped, and new ones count as heard at the load.
        TEntry entry = fKept.value(it.key(), {0, now, 0});
        std::tie(entry.NewestDay, entry.Remembered) = *it;
        kept.insert(it.key(), entry);
    }
    fKept = std::move(kept);
    fLoadedMs = now;
}

void TPeerList::LoadIfOld() {
    {
        std::lock_guard guard(fMutex);
        // fLoadedMs of -1 forces the first load.
        if (fLoadedMs >= 0 && fClock() - fLoadedMs < kReloadMs)
            return;
    }
    // The database lock is taken only after fMutex is released: Keep takes fMutex while holding
    // the database lock, so the opposite order could deadlock.
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    Load(db);
}
