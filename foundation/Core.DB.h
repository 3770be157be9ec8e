#pragma once

#include "Core.UsageCache.h"
#include "General.SQLiteDB.h"

#include <functional>
#include <memory>
#include <vector>

enum TPeriodKind : uint8_t;
class TUsageCacheWarmer;

struct TDBOpenOptions {
    int BusyTimeoutMs = 10000;
    // Opens of a busy (locked) file before falling back to memory.
    int Attempts = 3;
};

// The program's usage database: "Velquar.DB" in the configuration directory, upgraded to the
// current schema when opened; a file of a newer version is used as it stands. When the file
// cannot be used, or holds tables this version would not write correctly, the program runs on
// an in-memory database for the session, and says so once.
class TVelquarDB : public TSQLiteDBEx {
public:
    static constexpr int kSchemaVersion = 8;
    static constexpr const char* kFileName = "Velquar.DB";

    // Opens kFileName in the directory, creating the directory when missing.
    explicit TVelquarDB(const QString& dir = DefaultDir(), const TDBOpenOptions& options = {});
    ~TVelquarDB() override;

    // $HOME/.config/Harrowgleam/Velquar.
    static QString DefaultDir();
    // The process-wide database, created on the first call (on the user-interface thread,
    // before any thread that uses it runs); FreeInstance() closes it at shutdown.
    static TVelquarDB& Instance();
    static void FreeInstance();
    static void SetInstanceForTesting(std::unique_ptr<TVelquarDB> db);
    // Receives the notice that the file could not be opened; without one it goes to
    // HandleException, the program's error box.
    static void SetFallbackHandler(std::function<void(const QString&)> handler);

    // True when running on the in-memory fallback.
    bool InMemory() const;
    // Why the file could not be used; empty when it is in use.
    const QString& FallbackReason() const { return fFallbackReason; }

    // Forgets the cached status of the present hour, so a changed peak-hour grid counts at
    // once.
    void InvalidateHourStatus();

    // Usage queries. They read the views, so only active adapters and hours that have a HOUR
    // row count. Hours filter: hsOnPeakHour peak hours only, hsOffPeakHour off-peak hours
    // only, hsIgnoreHour every hour not marked ignored. An empty user or adapter name means
    // all. Each takes the database lock itself and raises ESQLiteException on failure.

    // The status of the present local week day and hour (from the program's clock), read
    // from the HOUR table once per hour.
    THourStatus CurrentHourStatus();
    // Totals of the days dateFrom to dateTo inclusive; DayLo and DayHi are the first and last
    // day with data (0 when none).
    TUsageTotals GetUsage(THourStatus hoursFilter, const QString& userName,
                          const QString& adapterName, TDateTime dateFrom, TDateTime dateTo);
    // One item per day from dateFrom to dateTo that has counted rows, oldest first; DayLo,
    // DayHi, DateFrom and DateTo are the day. Each item equals GetUsage of its day.
    std::vector<TUsageTotals> GetDailyUsage(THourStatus hoursFilter, const QString& userName,
                                            const QString& adapterName, TDateTime dateFrom,
                                            TDateTime dateTo);
    // One item per application over the days, the largest received plus sent first;
    // excluded applications are listed with their flag set.
    std::vector<TProcessUsageItem> GetProcessUsage(THourStatus hoursFilter, const QString& userName,
                                                   const QString& adapterName, TDateTime dateFrom,
                                                   TDateTime dateTo);
    // Totals of the day, week, billing month or year holding today (TSettings::GetPeriod);
    // caption receives the period's title.
    TUsageTotals GetDayUsage(QString& caption, THourStatus hoursFilter,
                             const QString& userName = {}, const QString& adapterName = {});
    TUsageTotals GetWeekUsage(QString& caption, THourStatus hoursFilter,
                              const QString& userName = {}, const QString& adapterName = {});
    TUsageTotals GetMonthUsage(QString& caption, THourStatus hoursFilter,
                               const QString& userName = {}, const QString& adapterName = {});
    TUsageTotals GetYearUsage(QString& caption, THourStatus hoursFilter,
                              const QString& userName = {}, const QString& adapterName = {});
    // Totals from date 0 to today; caption is the first day with data as a short date.
    TUsageTotals GetAllTimeUsage(QString& caption, THourStatus hoursFilter,
                                 const QString& userName = {}, const QString& adapterName = {});
    // Totals of the hours whose start lies within the last SlidingWindowHours hours, both
    // ends included; DateFrom and DateTo stay 0.
    TUsageTotals GetLastHoursUsage(THourStatus hoursFilter, const QString& userName = {},
                                   const QString& adapterName = {});

    // Fills the daily usage totals on a background thread of low priority, a slice of days
    // at a time, so that the first usage query finds them ready. Once after start-up.
    void WarmUsageCache();
    // Whether the daily usage totals are all read, by WarmUsageCache or by a query.
    bool UsageCacheReady();

    // Prepares the connection and brings an older schema to kSchemaVersion in one transaction.
    void InitSchema() override;

protected:
    // Refuses a file that holds no usage database yet (version 0): it would replace the usage
    // by an empty database.
    void CheckRestoreSource(const TDatabaseFileInfo& info) const override;

    // The local date and hour the cached status belongs to (days * 24 + hour), -1 for none.
    int64_t fCachedHour = -1;
    THourStatus fCachedHourStatus = hsIgnoreHour;

private:
    TUsageTotals GetPeriodUsage(TPeriodKind kind, QString& caption, THourStatus hoursFilter,
                                const QString& userName, const QString& adapterName);
    TUsageTotals ReadTotals(const QString& sql, const std::function<void()>& bind);
    // The days from dateFrom to dateTo with counted rows, oldest first, from the usage cache.
    void ForEachDay(THourStatus hoursFilter, const QString& userName, const QString& adapterName,
                    TDateTime dateFrom, TDateTime dateTo,
                    const std::function<void(const TDayUsage&)>& body);
    void InstallChangeHooks();
    void RefuseNewerFile();
    void OpenWithFallback(const QString& fileName, int attempts);

    int fBusyTimeoutMs;
    QString fFallbackReason;
    std::unique_ptr<TUsageDayCache> fUsageCache;
    std::unique_ptr<TUsageCacheWarmer> fWarmer;
};

// The hour, user and adapter conditions of a usage query on a view with STATUS, USER_NAME and
// ADAPTER_NAME, one "AND ..." line each; an empty name adds no condition. BindNameFilters
// binds the names after Prepare.
QString FilterLines(THourStatus hoursFilter, const QString& userName, const QString& adapterName);
void BindNameFilters(TSQLiteDB& db, const QString& userName, const QString& adapterName);

// Runs the upgrade steps from the database's version up to the target version. The caller
// holds the lock and a transaction; a database at or above the target is left alone.
void UpgradeSchema(TSQLiteDB& db, int targetVersion = TVelquarDB::kSchemaVersion);
