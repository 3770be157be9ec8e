#include "Core.UsageCache.h"

#include "Core.DateTime.h"
#include "General.SQLiteDB.h"

#include <QDate>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

// Week day of a day number as strftime('%w') counts it: 0 for Sunday; day 0 is a Saturday.
int WeekDay(int32_t day) {
    return ((day + 6) % 7 + 7) % 7;
}

// The day number of a stored "yyyy-mm-dd" text, or nothing.
std::optional<int32_t> DayNumber(const QString& text) {
    if (text.size() != 10)
        return std::nullopt;
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        return std::nullopt;
    return static_cast<int32_t>(ToDateTime(date));
}

// The category a HOUR status letter counts in (peak, off-peak, any other counted status), or
// -1 for hours that no filter counts: unmetered ones and those without a HOUR row (0).
int CategoryOf(char status) {
    switch (status) {
    case 'P':
        return 0;
    case 'N':
        return 1;
    case 0:
    case 'I':
        return -1;
    default:
        return 2;
    }
}

// The categories an hour filter counts, one bit each.
uint8_t CategoryMask(THourStatus hoursFilter) {
    switch (hoursFilter) {
    case hsOnPeakHour:
        return 1;
    case hsOffPeakHour:
        return 2;
    case hsIgnoreHour:
        return 7;
    }
    return 0;
}

std::vector<int64_t> ReadIds(TSQLiteDB& db, const QString& sql, const QString& name,
                             const QString& value) {
    std::vector<int64_t> ids;
    db.WithStatement(sql, [&] {
        if (!value.isEmpty())
            db.BindTextByName(name, value);
        while (db.Next())
            ids.push_back(db.FieldAsInt64(0));
    });
    return ids;
}

// The HOUR status letter of each week day and hour (week day * 24 + hour), 0 when the row is
// missing.
std::array<char, 7 * 24> ReadGrid(TSQLiteDB& db) {
    std::array<char, 7 * 24> grid{};
    db.WithStatement(QStringLiteral("SELECT WEEK_DAY, HOUR_DAY, STATUS FROM HOUR"), [&] {
        while (db.Next()) {
            const int weekDay = db.FieldAsInteger(0);
            const int hour = db.FieldAsInteger(1);
            const QString status = db.FieldAsString(2);
            if (weekDay >= 0 && weekDay < 7 && hour >= 0 && hour < 24 && status.size() == 1)
                grid[weekDay * 24 + hour] = status.at(0).toLatin1();
        }
    });
    return grid;
}

int64_t DataVersion(TSQLiteDB& db) {
    int64_t version = -1;
    db.WithStatement(QStringLiteral("PRAGMA data_version"), [&] {
        if (db.Next())
            version = db.FieldAsInt64(0);
    });
    return version;
}

const QString kRowColumns =
    QStringLiteral("SELECT U.DAY, U.HOUR, U.ADAPTER_ID, U.USER_ID, U.DATA_IN, U.DATA_OUT ");

} // namespace

void TUsageDayCache::InstallTriggers(TSQLiteDB& db) {
    bool usageTable = false;
    db.WithStatement(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                    "'USAGE'"),
                     [&] { usageTable = db.Next(); });
    if (!usageTable)
        return;
    // A row that INSERT OR REPLACE deletes runs the delete trigger only with recursive
    // triggers on; the schema has no triggers of its own that this could change. The
    // triggers keep out duplicates themselves: the statement that fires them (an upsert,
    // INSERT OR REPLACE) would override their own conflict clause.
    const auto note = [](const char* row) {
        return QStringLiteral("INSERT INTO USAGE_CHANGED_DAYS SELECT %1.DAY WHERE NOT EXISTS "
                              "(SELECT 1 FROM USAGE_CHANGED_DAYS WHERE DAY = %1.DAY);")
            .arg(QLatin1String(row));
    };
    const QString create = QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS USAGE_DAY_%1 AFTER "
                                          "%2 ON main.USAGE BEGIN %3 END");
    for (const QString& sql :
         {QStringLiteral("PRAGMA recursive_triggers = ON"),
          QStringLiteral(
              "CREATE TEMP TABLE IF NOT EXISTS USAGE_CHANGED_DAYS (DAY DATE PRIMARY KEY)"),
          create.arg(QStringLiteral("INSERTED"), QStringLiteral("INSERT"), note("NEW")),
          create.arg(QStringLiteral("UPDATED"), QStringLiteral("UPDATE"),
                     note("OLD") + note("NEW")),
          create.arg(QStringLiteral("DELETED"), QStringLiteral("DELETE"), note("OLD"))})
        db.ExecSQL(sql);
}

void TUsageDayCache::ForEachDay(TSQLiteDB& db, THourStatus hoursFilter, const QString& userName,
                                const QString& adapterName, int32_t from, int32_t to,
                                const std::function<void(const TDayUsage&)>& body) {
    while (!BuildStep(db)) {
    }
    std::vector<int64_t> adapters =
        ReadIds(db,
                adapterName.isEmpty()
                    ? QStringLiteral("SELECT ID FROM ADAPTER WHERE ACTIVE = 1 ORDER BY ID")
                    : QStringLiteral(
                          "SELECT ID FROM ADAPTER WHERE ACTIVE = 1 AND NAME = :NAME ORDER BY ID"),
                QStringLiteral("NAME"), adapterName);
    std::vector<int64_t> users = ReadIds(
        db,
        userName.isEmpty() ? QStringLiteral("SELECT ID FROM USER ORDER BY ID")
                           : QStringLiteral("SELECT ID FROM USER WHERE NAME = :NAME ORDER BY ID"),
        QStringLiteral("NAME"), userName);
    // A cursor per matching adapter and user, at its first day from `from` on; the days of all
    // of them are merged in day order.
    struct TCursor {
        TDays::const_iterator Next, End;
    };
    std::vector<TCursor> cursors;
    for (const auto& [pair, days] : fPairs)
        if (std::binary_search(adapters.begin(), adapters.end(), pair.first) &&
            std::binary_search(users.begin(), users.end(), pair.second))
            cursors.push_back(
                {std::lower_bound(days.begin(), days.end(), from,
                                  [](const TDaySplit& d, int32_t value) { return d.Day < value; }),
                 days.end()});
    const uint8_t mask = CategoryMask(hoursFilter);
    for (;;) {
        int32_t day = std::numeric_limits<int32_t>::max();
        for (const TCursor& cursor : cursors)
            if (cursor.Next != cursor.End)
                day = std::min(day, cursor.Next->Day);
        if (day == std::numeric_limits<int32_t>::max() || day > to)
            return;
        TDayUsage usage{day, 0, 0};
        bool counted = false;
        for (TCursor& cursor : cursors) {
            if (cursor.Next == cursor.End || cursor.Next->Day != day)
                continue;
            counted |= (cursor.Next->Counted & mask) != 0;
            for (int c = 0; c < kCategories; ++c)
                if (mask & (1 << c)) {
                    usage.DataIn += cursor.Next->DataIn[c];
                    usage.DataOut += cursor.Next->DataOut[c];
                }
            ++cursor.Next;
        }
        if (counted)
            body(usage);
    }
}

bool TUsageDayCache::BuildStep(TSQLiteDB& db) {
    Changing([&] {
        Refresh(db);
        if (fState == sEmpty)
            Start(db);
        if (fState == sBuilding)
            ReadSlice(db);
    });
    return Complete();
}

void TUsageDayCache::Clear() {
    fState = sEmpty;
    fPairs.clear();
    fFrontier.reset();
    fSliced = false;
    fPatchedDays = 0;
}

template <class Step> void TUsageDayCache::Changing(Step&& step) {
    try {
        step();
    } catch (...) {
        Clear();
        throw;
    }
}

// Starts again when another connection committed or the peak-hour grid changed; otherwise
// reads the changed days again.
void TUsageDayCache::Refresh(TSQLiteDB& db) {
    const int64_t version = DataVersion(db);
    if (version != fDataVersion || (fState != sEmpty && ReadGrid(db) != fGrid))
        Clear();
    fDataVersion = version;
    PatchChangedDays(db);
}

void TUsageDayCache::Start(TSQLiteDB& db) {
    fGrid = ReadGrid(db);
    QString first, last;
    db.WithStatement(QStringLiteral("SELECT MIN(DAY), MAX(DAY) FROM USAGE"), [&] {
        if (db.Next()) {
            first = db.FieldAsString(0);
            last = db.FieldAsString(1);
        }
    });
    const std::optional<int32_t> firstDay = DayNumber(first), lastDay = DayNumber(last);
    // Odd day texts at either end make one slice of everything.
    fSliced = firstDay && lastDay;
    fFirstDay = firstDay.value_or(0);
    fLastDay = lastDay.value_or(0);
    fFrontier.reset();
    fState = sBuilding;
}

// The slices split the DAY texts: before the first bound, between two bounds, and from the
// last bound on, so every row is in exactly one of them.
void TUsageDayCache::ReadSlice(TSQLiteDB& db) {
    std::optional<int32_t> end;
    if (fSliced && fFrontier.value_or(fFirstDay) + kSliceDays <= fLastDay)
        end = fFrontier.value_or(fFirstDay) + kSliceDays;
    QString sql = kRowColumns + QStringLiteral("FROM USAGE U WHERE 1");
    if (fFrontier)
        sql += QStringLiteral(" AND U.DAY >= :DAY_LO");
    if (end)
        sql += QStringLiteral(" AND U.DAY < :DAY_HI");
    sql += QStringLiteral(" ORDER BY U.DAY");
    db.WithStatement(sql, [&] {
        if (fFrontier)
            db.BindDateByName(QStringLiteral("DAY_LO"), *fFrontier);
        if (end)
            db.BindDateByName(QStringLiteral("DAY_HI"), *end);
        AddRows(db, fPairs);
    });
    fFrontier = end;
    if (!end)
        fState = sComplete;
}

// Changed days that are read already are read again; the others are read by their slice.
void TUsageDayCache::PatchChangedDays(TSQLiteDB& db) {
    bool any = false;
    db.WithStatement(QStringLiteral("SELECT EXISTS (SELECT 1 FROM USAGE_CHANGED_DAYS)"),
                     [&] { any = db.Next() && db.FieldAsBoolean(0); });
    if (!any)
        return;
    const bool partly = fState == sBuilding && fFrontier;
    if (fState == sComplete || partly) {
        const QString read = partly ? QStringLiteral(" WHERE C.DAY < :DAY_HI") : QString();
        const auto bindFrontier = [&] {
            if (partly)
                db.BindDateByName(QStringLiteral("DAY_HI"), *fFrontier);
        };
        std::vector<int32_t> changed;
        db.WithStatement(QStringLiteral("SELECT C.DAY FROM USAGE_CHANGED_DAYS C") + read, [&] {
            bindFrontier();
            while (db.Next())
                if (const std::optional<int32_t> day = DayNumber(db.FieldAsString(0)))
                    changed.push_back(*day);
        });
        std::sort(changed.begin(), changed.end());
        for (auto& [pair, days] : fPairs)
            std::erase_if(days, [&](const TDaySplit& d) {
                return std::binary_search(changed.begin(), changed.end(), d.Day);
            });
        // The changed days first, each looked up by the index on DAY (a CROSS JOIN keeps
        // that order), not the whole table scanned for them.
        TPairDays patch;
        db.WithStatement(kRowColumns +
                             QStringLiteral("FROM USAGE_CHANGED_DAYS C CROSS JOIN USAGE U ON "
                                            "U.DAY = C.DAY") +
                             read + QStringLiteral(" ORDER BY U.DAY"),
                         [&] {
                             bindFrontier();
                             AddRows(db, patch);
                         });
        for (auto& [pair, added] : patch) {
            TDays& days = fPairs[pair];
            const auto middle = days.insert(days.end(), added.begin(), added.end());
            std::inplace_merge(
                days.begin(), middle, days.end(),
                [](const TDaySplit& a, const TDaySplit& b) { return a.Day < b.Day; });
        }
        fPatchedDays += changed.size();
    }
    db.ExecSQL(QStringLiteral("DELETE FROM USAGE_CHANGED_DAYS"));
}

void TUsageDayCache::AddRows(TSQLiteDB& db, TPairDays& target) const {
    QString dayText;
    std::optional<int32_t> day;
    while (db.Next()) {
        if (QString text = db.FieldAsString(0); text != dayText) {
            dayText = std::move(text);
            day = DayNumber(dayText);
        }
        const int hour = db.FieldAsInteger(1);
        if (!day || hour < 0 || hour > 23)
            continue;
        const int category = CategoryOf(fGrid[WeekDay(*day) * 24 + hour]);
        if (category < 0)
            continue;
        TDays& days = target[{db.FieldAsInt64(2), db.FieldAsInt64(3)}];
        auto split = days.end();
        if (days.empty() || days.back().Day < *day)
            split = days.insert(days.end(), TDaySplit{*day});
        else if (days.back().Day == *day)
            split = days.end() - 1;
        else {
            split =
                std::lower_bound(days.begin(), days.end(), *day,
                                 [](const TDaySplit& d, int32_t value) { return d.Day < value; });
            if (split->Day != *day)
                split = days.insert(split, TDaySplit{*day});
        }
        split->Counted |= uint8_t(1 << category);
        split->DataIn[category] += db.FieldAsInt64(4);
        split->DataOut[category] += db.FieldAsInt64(5);
    }
}
