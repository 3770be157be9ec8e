#include "Core.PeerSyncList.h"

#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.PeerNames.h"
#include "Core.PeerSync.h"

#include <algorithm>

namespace {

// How long the list read from the database is trusted before an announcement reads it again.
constexpr int64_t kReloadMs = 60000;

} // namespace

TPeerList::TPeerList(int64_t giveWayMs, TClock clock)
    : fGiveWayMs(giveWayMs), fClock(std::move(clock)) {}

void TPeerList::Admit(const QString& name, uint32_t address) {
    LoadIfOld();
    std::lock_guard guard(fMutex);
    Room(name, address);
}

bool TPeerList::Known(const QString& name, uint32_t address) const {
    std::lock_guard guard(fMutex);
    const auto found = fKept.constFind(name);
    return found != fKept.cend() && found->Owner == address;
}

bool TPeerList::KnownAddress(uint32_t address) const {
    std::lock_guard guard(fMutex);
    return Owned(address) > 0;
}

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
    fKept.insert(name, {address, fClock(), 0});
}

void TPeerList::Stored(const QString& name, uint32_t address, TDateTime newestDay) {
    std::lock_guard guard(fMutex);
    const auto found = fKept.find(name);
    if (found == fKept.end())
        return;
    found->NewestDay = std::max(found->NewestDay, newestDay);
    if (found->Owner == address || Owned(address) < kMaxNamesPerAddress) {
        found->Owner = address;
        found->HeardMs = fClock();
    }
}

int TPeerList::Owned(uint32_t address) const {
    return int(std::count_if(fKept.cbegin(), fKept.cend(),
                             [address](const TEntry& entry) { return entry.Owner == address; }));
}

// Not heard from its owner for a while; or, owned by no address in this run, without a row
// since yesterday.
bool TPeerList::MayGiveWay(const TEntry& entry, int64_t now, TDateTime today) const {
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
        if (!oldest ||
            std::pair(it->HeardMs, it->NewestDay) < std::pair(oldest->HeardMs, oldest->NewestDay)) {
            oldest = &*it;
            chosen = it.key();
        }
    }
    return chosen;
}

QString TPeerList::Room(const QString& name, uint32_t address) const {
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

// The newest day of each name through the unique index of PEER_USAGE: a seek a name.
void TPeerList::Load(TSQLiteDB& db) {
    QHash<QString, TDateTime> newest;
    db.WithStatement(QStringLiteral("SELECT NAME, (SELECT MAX(DAY) FROM PEER_USAGE WHERE PEER_ID "
                                    "= PEER.ID) FROM PEER"),
                     [&] {
                         while (db.Next())
                             newest.insert(db.FieldAsString(0), db.FieldAsDate(1));
                     });
    std::lock_guard guard(fMutex);
    const int64_t now = fClock();
    QHash<QString, TEntry> kept;
    for (auto it = newest.cbegin(); it != newest.cend(); ++it) {
        TEntry entry = fKept.value(it.key(), {0, now, 0});
        entry.NewestDay = *it;
        kept.insert(it.key(), entry);
    }
    fKept = std::move(kept);
    fLoadedMs = now;
}

void TPeerList::LoadIfOld() {
    {
        std::lock_guard guard(fMutex);
        if (fLoadedMs >= 0 && fClock() - fLoadedMs < kReloadMs)
            return;
    }
    TVelquarDB& db = TVelquarDB::Instance();
    TDBLock lock(db);
    Load(db);
}
