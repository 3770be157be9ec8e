#pragma once

#include "Core.Common.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

class TSQLiteDB;

// The computers whose usage is kept (the PEER table), as the synchroniser knows them: for each
// name, the address its rows were last stored from in this run (its owner), when that address
// last announced it, and its newest stored day. It decides which new names come in and which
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
    // True when rows of the name were last stored from the address in this run.
    bool Known(const QString& name, uint32_t address) const;
    // True when the address owns a kept name.
    bool KnownAddress(uint32_t address) const;
    // An announcement of the name from the address: it keeps the name from giving way when
    // the address owns it.
    void Heard(const QString& name, uint32_t address);
    // Under the database lock, in the pull's transaction: adds the name's PEER row when it is
    // new, first deleting a name that gives way when the list is full. Raises EPeerSyncError
    // as Admit does.
    void Keep(TSQLiteDB& db, const QString& name, uint32_t address);
    // After rows of the name from the address are stored: the address owns the name, unless
    // it owns kMaxNamesPerAddress others.
    void Stored(const QString& name, uint32_t address, TDateTime newestDay);

private:
    struct TEntry {
        uint32_t Owner = 0;
        int64_t HeardMs = 0;
        TDateTime NewestDay = 0;
    };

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
    QHash<QString, TEntry> fKept;
};
