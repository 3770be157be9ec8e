#pragma once

#include "Core.Common.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class TSQLiteDB;

// The usage of one day: its day number (whole TDateTime days) and its sums.
struct TDayUsage {
    int32_t Day = 0;
    int64_t DataIn = 0;
    int64_t DataOut = 0;
};

// The daily usage of every adapter and user, split by the peak-hour status of its hours and
// kept in memory, so that queries over years of data sum a few thousand days instead of
// reading every hourly row again, whatever their hour, user or adapter filter.
//
// It gives exactly what the usage views give: only active adapters, hours that have a HOUR
// row, the hour filter applied by week day and hour. Which adapters are active and which
// users match is read at each query; the days are read in slices (BuildStep), so that a
// background thread can fill the cache while other threads keep using the database between
// the slices. Every change of a USAGE row names its day in a per-connection table, written by
// temporary triggers (InstallTriggers); the next query reads those days again. A changed
// peak-hour grid, a rollback or a commit by another connection make it start from nothing.
//
// Not thread-safe on its own: every call is made while holding the database lock.
class TUsageDayCache {
public:
    // The changed-days table and the triggers that fill it, on the connection; once for
    // every opening of the file (temporary objects go with the connection). Nothing on a
    // file without a USAGE table.
    static void InstallTriggers(TSQLiteDB& db);

    // Calls body for each day from `from` to `to` (day numbers, both included) that has
    // counted rows, oldest first; what is not read yet is read first.
    void ForEachDay(TSQLiteDB& db, THourStatus hoursFilter, const QString& userName,
                    const QString& adapterName, int32_t from, int32_t to,
                    const std::function<void(const TDayUsage&)>& body);
    // Brings the cache up to date with the changes so far and reads the next slice of days.
    // True when every day is read.
    bool BuildStep(TSQLiteDB& db);
    bool Complete() const { return fState == sComplete; }
    void Clear();

    // Days read again since the last Clear because they changed (for tests).
    uint64_t PatchedDays() const { return fPatchedDays; }

private:
    static constexpr int32_t kSliceDays = 45;
    // Peak hours, off-peak hours, hours of any other counted status.
    static constexpr int kCategories = 3;

    using TGrid = std::array<char, 7 * 24>;
    using TPair = std::pair<int64_t, int64_t>; // adapter ID, user ID
    struct TDaySplit {
        int32_t Day = 0;
        // Bit c: the day has a row of category c.
        uint8_t Counted = 0;
        std::array<int64_t, kCategories> DataIn{};
        std::array<int64_t, kCategories> DataOut{};
    };
    using TDays = std::vector<TDaySplit>;
    using TPairDays = std::map<TPair, TDays>;
    enum TState { sEmpty, sBuilding, sComplete };

    void Refresh(TSQLiteDB& db);
    void Start(TSQLiteDB& db);
    void ReadSlice(TSQLiteDB& db);
    void PatchChangedDays(TSQLiteDB& db);
    // Adds the rows a statement gives (DAY, HOUR, ADAPTER_ID, USER_ID, DATA_IN, DATA_OUT).
    void AddRows(TSQLiteDB& db, TPairDays& target) const;
    // Runs a step that changes the cache; a failure leaves the cache empty.
    template <class Step> void Changing(Step&& step);

    TState fState = sEmpty;
    TGrid fGrid{};
    TPairDays fPairs;
    // Days before it are read; none while every day is read or nothing is.
    std::optional<int32_t> fFrontier;
    int32_t fFirstDay = 0;
    int32_t fLastDay = 0;
    bool fSliced = false;
    int64_t fDataVersion = -1;
    uint64_t fPatchedDays = 0;
};
