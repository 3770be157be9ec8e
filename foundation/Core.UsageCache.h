#pragma once

#include "Core.Common.h"

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

class TSQLiteDB;

// The usage of one day: its day number (whole TDateTime days) and its sums.
struct TDayUsage {
    int32_t Day = 0;
    int64_t DataIn = 0;
    int64_t DataOut = 0;
};

// The daily usage of the days before today, per filter, read with one grouped query and then
// kept in memory, so that queries over years of data sum a few thousand days instead of
// reading every hourly row again. Today's rows, which the minute's save keeps changing, are
// never cached: callers read the days from Boundary on from the database.
//
// An entry holds exactly what the usage views give for its filter: only active adapters,
// hours that have a HOUR row, the hour filter applied by week day and hour. It is keyed by
// the filter and by what the views read from ADAPTER, USER and HOUR, so a changed peak-hour
// grid, an adapter switched off or a renamed user simply make a new entry. Changes of
// USAGE rows are reported by the connection's update hook (NoteUsageChange): a change of a
// day before an entry's boundary, any deletion, a rollback or a write by another connection
// drops every entry.
//
// Not thread-safe on its own: every call is made while holding the database lock.
class TUsageDayCache {
public:
    struct TEntry {
        // Days from Boundary on are not in Days.
        int32_t Boundary = 0;
        // Days with at least one counted row, in ascending order.
        std::vector<TDayUsage> Days;
    };

    // The entry of the filter, built when missing; today is the present day number.
    const TEntry& Get(TSQLiteDB& db, THourStatus hoursFilter, const QString& userName,
                      const QString& adapterName, int32_t today);

    // From the update hook: a USAGE row was inserted, updated or deleted (SQLite's codes).
    void NoteUsageChange(int operation, int64_t rowId);
    void Clear();

private:
    static constexpr size_t kMaxEntries = 4;
    static constexpr size_t kMaxNotedRows = 256;

    struct TKey {
        THourStatus HoursFilter = hsIgnoreHour;
        std::vector<int64_t> AdapterIds;
        std::vector<int64_t> UserIds;
        // The HOUR status letter of each week day and hour (week day * 24 + hour), 0 when
        // the row is missing.
        std::array<char, 7 * 24> Grid{};
        bool operator==(const TKey&) const = default;
    };
    struct TSlot {
        TKey Key;
        TEntry Entry;
        uint64_t LastUse = 0;
    };

    void Validate(TSQLiteDB& db);
    bool NotedRowsBefore(TSQLiteDB& db, int32_t day);
    static TKey ReadKey(TSQLiteDB& db, THourStatus hoursFilter, const QString& userName,
                        const QString& adapterName);
    static TEntry Build(TSQLiteDB& db, const TKey& key, int32_t today);
    TSlot& FreeSlot();

    std::vector<TSlot> fSlots;
    uint64_t fUses = 0;
    std::vector<int64_t> fNotedRows;
    bool fStale = false;
    int64_t fDataVersion = -1;
};
