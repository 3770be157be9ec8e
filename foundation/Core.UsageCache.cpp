#include "Core.UsageCache.h"

#include "Core.DateTime.h"
#include "General.SQLiteDB.h"

#include <QDate>
#include <QStringList>

#include <algorithm>
#include <optional>

#include <sqlite3.h>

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

bool Counts(char status, THourStatus hoursFilter) {
    switch (hoursFilter) {
    case hsOnPeakHour:
        return status == 'P';
    case hsOffPeakHour:
        return status == 'N';
    case hsIgnoreHour:
        return status != 0 && status != 'I';
    }
    return false;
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

// "1, 2, 3" of IDs read from the database.
QString IdList(const std::vector<int64_t>& ids) {
    QStringList texts;
    for (int64_t id : ids)
        texts << QString::number(id);
    return texts.join(QStringLiteral(", "));
}

} // namespace

const TUsageDayCache::TEntry& TUsageDayCache::Get(TSQLiteDB& db, THourStatus hoursFilter,
                                                  const QString& userName,
                                                  const QString& adapterName, int32_t today) {
    Validate(db);
    TKey key = ReadKey(db, hoursFilter, userName, adapterName);
    ++fUses;
    for (TSlot& slot : fSlots)
        if (slot.Key == key) {
            slot.LastUse = fUses;
            return slot.Entry;
        }
    TEntry entry = Build(db, key, today);
    TSlot& slot = FreeSlot();
    slot = {std::move(key), std::move(entry), fUses};
    return slot.Entry;
}

void TUsageDayCache::NoteUsageChange(int operation, int64_t rowId) {
    if (operation == SQLITE_DELETE || fNotedRows.size() >= kMaxNotedRows)
        fStale = true;
    else
        fNotedRows.push_back(rowId);
}

void TUsageDayCache::Clear() {
    fSlots.clear();
    fNotedRows.clear();
    fStale = false;
}

// Drops every entry when another connection committed, a row was deleted, or a noted row
// now lies before an entry's boundary.
void TUsageDayCache::Validate(TSQLiteDB& db) {
    int64_t version = -1;
    db.WithStatement(QStringLiteral("PRAGMA data_version"), [&] {
        if (db.Next())
            version = db.FieldAsInt64(0);
    });
    if (version != fDataVersion) {
        fDataVersion = version;
        fStale = true;
    }
    if (!fStale && !fNotedRows.empty() && !fSlots.empty()) {
        const auto oldest = std::min_element(fSlots.begin(), fSlots.end(), [](auto& a, auto& b) {
            return a.Entry.Boundary < b.Entry.Boundary;
        });
        fStale = NotedRowsBefore(db, oldest->Entry.Boundary);
    }
    if (fStale)
        Clear();
    fNotedRows.clear();
}

// True when a noted row is gone or belongs to a day before the given one.
bool TUsageDayCache::NotedRowsBefore(TSQLiteDB& db, int32_t day) {
    bool before = false;
    db.WithStatement(QStringLiteral("SELECT DAY FROM USAGE WHERE ID = :ID"), [&] {
        for (int64_t rowId : fNotedRows) {
            db.BindInt64ByName(QStringLiteral("ID"), rowId);
            const std::optional<int32_t> rowDay =
                db.Next() ? DayNumber(db.FieldAsString(0)) : std::nullopt;
            db.Reset();
            if (!rowDay || *rowDay < day) {
                before = true;
                return;
            }
        }
    });
    return before;
}

TUsageDayCache::TKey TUsageDayCache::ReadKey(TSQLiteDB& db, THourStatus hoursFilter,
                                             const QString& userName, const QString& adapterName) {
    TKey key;
    key.HoursFilter = hoursFilter;
    key.AdapterIds = ReadIds(db,
                             adapterName.isEmpty()
                                 ? QStringLiteral("SELECT ID FROM ADAPTER WHERE ACTIVE = 1 "
                                                  "ORDER BY ID")
                                 : QStringLiteral("SELECT ID FROM ADAPTER WHERE ACTIVE = 1 AND "
                                                  "NAME = :NAME ORDER BY ID"),
                             QStringLiteral("NAME"), adapterName);
    key.UserIds = ReadIds(
        db,
        userName.isEmpty() ? QStringLiteral("SELECT ID FROM USER ORDER BY ID")
                           : QStringLiteral("SELECT ID FROM USER WHERE NAME = :NAME ORDER BY ID"),
        QStringLiteral("NAME"), userName);
    db.WithStatement(QStringLiteral("SELECT WEEK_DAY, HOUR_DAY, STATUS FROM HOUR"), [&] {
        while (db.Next()) {
            const int weekDay = db.FieldAsInteger(0);
            const int hour = db.FieldAsInteger(1);
            const QString status = db.FieldAsString(2);
            if (weekDay >= 0 && weekDay < 7 && hour >= 0 && hour < 24 && status.size() == 1)
                key.Grid[weekDay * 24 + hour] = status.at(0).toLatin1();
        }
    });
    return key;
}

// One grouped pass over the days before today along the index on day and hour; the week day
// of a day is worked out once per day, not per row.
TUsageDayCache::TEntry TUsageDayCache::Build(TSQLiteDB& db, const TKey& key, int32_t today) {
    TEntry entry;
    entry.Boundary = today;
    if (key.AdapterIds.empty() || key.UserIds.empty())
        return entry;
    const QString sql =
        QStringLiteral("SELECT DAY, HOUR, SUM(DATA_IN), SUM(DATA_OUT) FROM USAGE INDEXED BY "
                       "IDX_USAGE_DAY_TOTALS WHERE DAY < :BOUNDARY AND ADAPTER_ID IN (%1) AND "
                       "USER_ID IN (%2) GROUP BY DAY, HOUR ORDER BY DAY, HOUR")
            .arg(IdList(key.AdapterIds), IdList(key.UserIds));
    db.WithStatement(sql, [&] {
        db.BindDateByName(QStringLiteral("BOUNDARY"), today);
        QString dayText;
        std::optional<int32_t> day;
        while (db.Next()) {
            if (QString text = db.FieldAsString(0); text != dayText) {
                dayText = std::move(text);
                day = DayNumber(dayText);
            }
            const int hour = db.FieldAsInteger(1);
            if (!day || hour < 0 || hour > 23 ||
                !Counts(key.Grid[WeekDay(*day) * 24 + hour], key.HoursFilter))
                continue;
            if (entry.Days.empty() || entry.Days.back().Day != *day)
                entry.Days.push_back({*day, 0, 0});
            entry.Days.back().DataIn += db.FieldAsInt64(2);
            entry.Days.back().DataOut += db.FieldAsInt64(3);
        }
    });
    return entry;
}

TUsageDayCache::TSlot& TUsageDayCache::FreeSlot() {
    if (fSlots.size() < kMaxEntries)
        return fSlots.emplace_back();
    return *std::min_element(fSlots.begin(), fSlots.end(),
                             [](auto& a, auto& b) { return a.LastUse < b.LastUse; });
}
