#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

class TSQLiteDB;

// The computers whose usage is kept (the PEER table), as the synchroniser knows them: for each
// name, the address its rows were last stored from in this run (its owner) or, before that,
// in an earlier run (kept in PEER_ADDRESS), when its owner last announced it, and its newest
// stored day. It decides which new names come in and which
// kept name gives way; a name that cannot come in is refused without the database, which is
// read again at most once a minute and at each store.
class TPeerList {
public:
    // Milliseconds of a steady clock.
    using TClock = std::function<int64_t()>;

    TPeerList(int64_t giveWayMs, TClock clock);

    // Raises EPeerSyncError unless a pull of the name from the address may store: a kept
    // name may; a new one that looks like no kept name, when the address owns fewer than
    // kMaxNamesPerAddress names and the list has room or a kept name may give way.
    void Admit(const QString& name, uint32_t address);
    // True when rows of the name were last stored from the address, in this run or, when
    // none were stored in this run, in an earlier one.
    bool Known(const QString& name, uint32_t address);
    // True when the address is known for a kept name.
    bool KnownAddress(uint32_t address);
    // An announcement of the name from the address: it keeps the name from giving way when
    // the address owns it.
    void Heard(const QString& name, uint32_t address);
    // Under the database lock, in the pull's transaction: adds the name's PEER row when it is
    // new, first deleting a name that gives way when the list is full. Raises EPeerSyncError
    // as Admit does.
    void Keep(TSQLiteDB& db, const QString& name, uint32_t address);
    // After rows of the name from the address are stored: the address owns the name, unless
    // it owns kMaxNamesPerAddress others. True when the database is to remember the address
    // for the name (by Remember).
    bool Stored(const QString& name, uint32_t address, TDateTime newestDay);
    // Under the database lock: the address is the name's for the runs to come.
    static void Remember(TSQLiteDB& db, const QString& name, uint32_t address);

private:
    struct TEntry {
        uint32_t Owner = 0;
        int64_t HeardMs = 0;
        TDateTime NewestDay = 0;
        // The address the database holds for it, 0 for none.
        uint32_t Remembered = 0;
    };

    static bool KnownFrom(const TEntry& entry, uint32_t address);
    int Owned(uint32_t address) const;
    bool MayGiveWay(const TEntry& entry, int64_t now, TDateTime today) const;
    // The kept name that gives way first, or an empty text when none may.
    QString GivesWay(const QString& newName) const;
    // Raises EPeerSyncError unless the new name may come in; the name that gives way for
    // it, or an empty text when there is room.
    QString Room(const QString& name, uint32_t address) const;
    void Load(TSQLiteDB& db);
    void LoadIfOld();

    const int64_t fGiveWayMs;
    const TClock fClock;
    mutable std::mutex fMutex;
    // -1 before the first load.
    int64_t fLoadedMs = -1;
    // Whether the database keeps the addresses.
    bool fRemembering = false;
    QHash<QString, TEntry> fKept;
};
