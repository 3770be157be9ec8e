#include "Core.DB.h"

#include "Core.DBSchema.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "OSUtil.h"

#include <QDir>

#include <algorithm>

#include <sqlite3.h>

namespace {

QString BooleanColumn(const QString& name) {
    // For example, BooleanColumn("ACTIVE") yields "ACTIVE BOOLEAN NOT NULL CHECK (ACTIVE IN (0,
    // 1)) DEFAULT 0".
    return name + QStringLiteral(" BOOLEAN NOT NULL CHECK (") + name +
           QStringLiteral(" IN (0, 1)) DEFAULT 0");
}

// Kept as a named constant because UpgradeSchema compares each statement with it, to fill the
// hours right after the table is created.
const QString kCreateHourTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS HOUR (WEEK_DAY INTEGER NOT NULL CHECK (WEEK_DAY BETWEEN 0 AND "
    "6),HOUR_DAY INTEGER NOT NULL CHECK (HOUR_DAY BETWEEN 0 AND 23), STATUS CHAR(1) NOT NULL "
    "CHECK (STATUS IN ('P', 'N', 'I')),PRIMARY KEY (WEEK_DAY, HOUR_DAY))");

// arg replaces only the %1 place marker, with nothing in step 2 and with ", P.EXCLUDED" in step 6;
// the %w of strftime is not a place marker and stays as it is.
const QString kProcessUsageView = QStringLiteral(
    "CREATE VIEW PROCESS_USAGE_WITH_STATUS AS SELECT PU.PROCESS_ID, P.FILE_NAME, P.FILE_DESC, "
    "A.NAME AS ADAPTER_NAME, US.NAME AS USER_NAME, U.DAY, U.HOUR, PU.DATA_IN, PU.DATA_OUT, "
    "H.STATUS%1 FROM USAGE U JOIN HOUR H ON strftime('%w', DAY) = H.WEEK_DAY AND U.HOUR = "
    "H.HOUR_DAY JOIN ADAPTER A ON A.ID = U.ADAPTER_ID JOIN USER US ON US.ID = U.USER_ID JOIN "
    "PROCESS_USAGE PU ON PU.USAGE_ID = U.ID JOIN PROCESS P ON P.ID = PU.PROCESS_ID WHERE "
    "A.ACTIVE = 1 AND A.KIND = 3");

struct TSchemaStep {
    // The user version this step starts from; running the step sets the version to From + 1.
    int From;
    QStringList Statements;
};

// Each step brings the schema from its version to the next.
const std::vector<TSchemaStep>& SchemaSteps() {
    // The steps must stay in ascending From order without gaps, because UpgradeSchema walks them
    // in order and runs a step only when the file's version equals its From.
    static const std::vector<TSchemaStep> steps = {
        {0,
         {
             QStringLiteral("CREATE TABLE IF NOT EXISTS CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY "
                            "KEY, PARAM_VALUE VARIANT)"),
             QStringLiteral("CREATE TABLE IF NOT EXISTS ADAPTER (ID INTEGER PRIMARY KEY, NAME "
                            "TEXT NOT NULL, KIND INTEGER NOT NULL, DESC TEXT NOT NULL, ") +
                 BooleanColumn(QStringLiteral("ACTIVE")) +
                 QStringLiteral(", LAST_SEEN DATETIME, GRAPH_LEFT INTEGER, GRAPH_TOP INTEGER, "
                                "GRAPH_WIDTH INTEGER, GRAPH_HEIGHT INTEGER)"),
             QStringLiteral("CREATE TABLE IF NOT EXISTS USER (ID INTEGER PRIMARY KEY NOT NULL, "
                            "NAME TEXT NOT NULL)"),
             QStringLiteral(
                 "CREATE TABLE IF NOT EXISTS USAGE(ID INTEGER PRIMARY KEY, ADAPTER_ID INTEGER NOT "
                 "NULL, USER_ID INTEGER NOT NULL, DAY DATE NOT NULL, HOUR INTEGER DEFAULT 0 NOT "
                 "NULL CHECK (HOUR BETWEEN 0 AND 23), DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT "
                 "NULL, FOREIGN KEY(ADAPTER_ID) REFERENCES ADAPTER(ID) ON UPDATE CASCADE ON DELETE "
                 "CASCADE, FOREIGN KEY(USER_ID) REFERENCES USER(ID) ON UPDATE CASCADE ON DELETE "
                 "CASCADE)"),
             QStringLiteral("CREATE TABLE IF NOT EXISTS GATEWAY (HWADDR CHAR(12) PRIMARY KEY, ") +
                 BooleanColumn(QStringLiteral("ENABLED")) +
                 QStringLiteral(", LAST_SEEN DATETIME NOT NULL, NAME TEXT)"),
             QStringLiteral("CREATE TABLE IF NOT EXISTS AUTOREPORT (NAME GUID NOT NULL PRIMARY "
                            "KEY, OUTPUT INTEGER NOT NULL, PERIOD INTEGER NOT NULL, FORMAT "
                            "INTEGER NOT NULL, TARGET TEXT NOT NULL, LAST_RUN DATE NOT NULL)"),
             kCreateHourTable,
             QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_ADAPTER_NAME ON ADAPTER(NAME)"),
             QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_USER_NAME ON USER(NAME)"),
             QStringLiteral("CREATE INDEX IF NOT EXISTS IDX_USAGE_DAY ON USAGE(DAY)"),
             QStringLiteral("CREATE INDEX IF NOT EXISTS IDX_USAGE_HOUR ON USAGE(HOUR)"),
             QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_USAGE_UNIQUE ON "
                            "USAGE(ADAPTER_ID, USER_ID, DAY, HOUR)"),
             QStringLiteral(
                 "CREATE VIEW IF NOT EXISTS USAGE_WITH_STATUS AS SELECT A.NAME AS ADAPTER_NAME, "
                 "US.NAME AS USER_NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT, H.STATUS FROM USAGE "
                 "U JOIN HOUR H ON strftime('%w', DAY) = H.WEEK_DAY AND U.HOUR = H.HOUR_DAY JOIN "
                 "ADAPTER A ON A.ID = U.ADAPTER_ID JOIN USER US ON US.ID = U.USER_ID WHERE "
                 "A.ACTIVE = 1"),
             // IF NOT EXISTS: a file that already has the table must still reach version 1.
             QStringLiteral("CREATE TABLE IF NOT EXISTS SPEEDTEST (TIMESTAMP DATETIME PRIMARY KEY "
                            "NOT NULL, PING INTEGER NOT NULL, AVG_IN INTEGER NOT NULL, AVG_OUT "
                            "INTEGER NOT NULL, MAX_IN INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL, "
                            "IP_ADDRESS TEXT, LOCATION TEXT, ISP_NAME TEXT)"),
         }},
        {1,
         {QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN ") +
          BooleanColumn(QStringLiteral("GRAPH_PINNED"))}},
        {2,
         {
             QStringLiteral("CREATE TABLE PROCESS (ID INTEGER PRIMARY KEY NOT NULL, FILE_NAME TEXT "
                            "NOT NULL UNIQUE, FILE_DESC TEXT NOT NULL)"),
             QStringLiteral("CREATE TABLE PROCESS_USAGE(ID INTEGER PRIMARY KEY, USAGE_ID INTEGER "
                            "NOT NULL, PROCESS_ID INTEGER NOT NULL, DATA_IN BIGINT NOT NULL, "
                            "DATA_OUT BIGINT NOT NULL, FOREIGN KEY(PROCESS_ID) REFERENCES "
                            "PROCESS(ID) ON UPDATE CASCADE ON DELETE CASCADE, FOREIGN "
                            "KEY(USAGE_ID) REFERENCES USAGE(ID) ON UPDATE CASCADE ON DELETE "
                            "CASCADE, UNIQUE(USAGE_ID, PROCESS_ID))"),
             kProcessUsageView.arg(QString()),
         }},
        {3,
         {QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN GRAPH_FONT DOUBLE NOT NULL DEFAULT 1")}},
        {4,
         {
             QStringLiteral("CREATE TABLE UPTIME (DAY DATE NOT NULL, HOUR INTEGER NOT NULL, "
                            "BEST_PING INTEGER NOT NULL, PING_TOTAL INTEGER NOT NULL, PING_COUNT "
                            "INTEGER NOT NULL, PRIMARY KEY (DAY, HOUR))"),
             QStringLiteral("CREATE TABLE DOWNTIME (DAY DATE NOT NULL, STARTED TIME NOT NULL, "
                            "DURATION INTEGER NOT NULL, PRIMARY KEY (DAY, STARTED))"),
         }},
        {5,
         {
             QStringLiteral("CREATE TABLE PEER (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT "
                            "NULL)"),
             QStringLiteral("CREATE TABLE PEER_USAGE (PEER_ID INTEGER NOT NULL, DAY DATE NOT "
                            "NULL, HOUR INTEGER DEFAULT 0 NOT NULL CHECK (HOUR BETWEEN 0 AND 23), "
                            "DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT NULL, FOREIGN "
                            "KEY(PEER_ID) REFERENCES PEER(ID) ON UPDATE CASCADE ON DELETE "
                            "CASCADE)"),
             QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_PEER_NAME_UNIQUE ON PEER(NAME)"),
             QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_PEER_USAGE_UNIQUE ON "
                            "PEER_USAGE(PEER_ID, DAY, HOUR)"),
             QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN GRAPH_DOCK INTEGER NOT NULL DEFAULT 0"),
         }},
        {6,
         {
             QStringLiteral("ALTER TABLE PROCESS ADD COLUMN ") +
                 BooleanColumn(QStringLiteral("EXCLUDED")),
             QStringLiteral("DROP VIEW PROCESS_USAGE_WITH_STATUS"),
             kProcessUsageView.arg(QStringLiteral(", P.EXCLUDED")),
         }},
        {7,
         {QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN ") +
          BooleanColumn(QStringLiteral("GRAPH_LOCKED"))}},
    };
    return steps;
}

// Hours 9 to 23 are peak hours, 0 to 8 off-peak, on every day; existing rows stay.
void FillHourTable(TSQLiteDB& db) {
    // One prepared statement is rebound and run 7 × 24 = 168 times. INSERT OR IGNORE leaves
    // existing rows, and any status edited in them, untouched. Week days run 0 to 6, the range of
    // strftime('%w') that the views join on.
    db.WithStatement(
        QStringLiteral("INSERT OR IGNORE INTO HOUR (WEEK_DAY, HOUR_DAY, STATUS) VALUES (?, ?, ?)"),
        [&] {
            for (int weekDay = 0; weekDay <= 6; ++weekDay)
                for (int hour = 0; hour <= 23; ++hour) {
                    db.BindInteger(1, weekDay);
                    db.BindInteger(2, hour);
                    db.BindText(3, hour >= 9 ? QStringLiteral("P") : QStringLiteral("N"));
                    db.Execute();
                }
        });
}

std::unique_ptr<TVelquarDB>& InstanceSlot() {
    // The process-wide database, created on first use by Instance.
    static std::unique_ptr<TVelquarDB> instance;
    return instance;
}

std::function<void(const QString&)>& FallbackHandler() {
    static std::function<void(const QString&)> handler;
    return handler;
}

// Without a fallback handler, the notice is reported as an ESQLiteException through
// HandleException.
void ReportFallback(const QString& notice) {
    if (FallbackHandler())
        FallbackHandler()(notice);
    else
        HandleException(std::make_exception_ptr(ESQLiteException(notice)));
}

bool IsBusy(const std::exception& e) {
    auto* error = dynamic_cast<const ESQLiteException*>(&e);
    // Busy and locked errors are the only ones OpenWithFallback retries.
    return error && (error->Code() == SQLITE_BUSY || error->Code() == SQLITE_LOCKED);
}

// A file this version must not write: made by a newer version of the program.
class ENewerDatabase : public ESQLiteException {
public:
    using ESQLiteException::ESQLiteException;
};

// A private in-memory database holding the schema of one version, to compare files with.
class TReferenceDB : public TSQLiteDB {
public:
    explicit TReferenceDB(int version) : fVersion(version) { Open(QStringLiteral(":memory:")); }
    void InitSchema() override {
        InTransaction([this] { UpgradeSchema(*this, fVersion); });
    }

private:
    int fVersion;
};

[[noreturn]] void RefuseFile(const QString& reason) {
    // The message begins with SQLite's generic error text, and the exception carries the
    // SQLITE_ERROR code.
    throw ESQLiteException(TSQLiteDB::ErrorString(SQLITE_ERROR) +
                               QStringLiteral(": the file is not a usage database: ") + reason,
                           SQLITE_ERROR);
}

// COALESCE keeps an empty range from yielding NULL, so no matching rows read as zero totals and
// day 0.
const QString kTotalsColumns = QStringLiteral("SELECT\n"
                                              "COALESCE(SUM(DATA_IN), 0) AS DATA_IN,\n"
                                              "COALESCE(SUM(DATA_OUT), 0) AS DATA_OUT,\n"
                                              "COALESCE(MIN(DAY), 0) AS DAY_LO,\n"
                                              "COALESCE(MAX(DAY), 0) AS DAY_HI\n");

// The named day bounds that BindDays fills.
const QString kInDays = QStringLiteral("WHERE DAY BETWEEN :DAY_LO AND :DAY_HI\n");

void BindDays(TSQLiteDB& db, TDateTime dateFrom, TDateTime dateTo) {
    db.BindDateByName(QStringLiteral("DAY_LO"), dateFrom);
    db.BindDateByName(QStringLiteral("DAY_HI"), dateTo);
}

int32_t DayNumber(TDateTime value) {
    // The whole-day part of a moment, as the integer day number passed to the usage cache.
    return static_cast<int32_t>(DateOf(value));
}

// The usage queries read the day and hour of USAGE rows by day ranges: one pass over this
// index serves every day total without touching the table.
const QString kDayTotalsIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS IDX_USAGE_DAY_TOTALS ON USAGE(DAY, HOUR, "
                   "ADAPTER_ID, USER_ID, DATA_IN, DATA_OUT)");

// The address each kept computer's rows were last stored from, so that a computer synced in
// an earlier run is known from its first announcement; a computer deleted from PEER takes its
// address along. Not a step of the schema: older versions accept it as a table of the file's
// own, and a newer file without it is used without.
const QString kPeerAddressTable =
    QStringLiteral("CREATE TABLE IF NOT EXISTS PEER_ADDRESS (PEER_ID INTEGER PRIMARY KEY NOT "
                   "NULL, ADDRESS INTEGER NOT NULL, FOREIGN KEY(PEER_ID) REFERENCES PEER(ID) ON "
                   "UPDATE CASCADE ON DELETE CASCADE)");

void OnRollback(void* cache) {
    // A rollback may undo changes the cache has already taken in, so the whole cache is cleared
    // and rebuilt from the rows that remain.
    static_cast<TUsageDayCache*>(cache)->Clear();
}

} // namespace

// Reads the usage cache a slice at a time, holding the database lock only for a slice.
class TUsageCacheWarmer : public TWaitableThread {
public:
    // Holds references only: the database owns both the warmer and the cache, and its destructor
    // stops the warmer before either goes away.
    TUsageCacheWarmer(TVelquarDB& db, TUsageDayCache& cache) : fDB(db), fCache(cache) {}
    // The body reads fDB and fCache, so the thread must end before these references can go stale.
    ~TUsageCacheWarmer() override { TerminateAndWait(); }

protected:
    void DoExecute() override {
        while (!Terminated()) {
            {
                // The lock covers a single BuildStep and is released before yielding, so queries
                // from other threads get in between slices. A true result means the cache is
                // complete and the thread ends.
                TDBLock lock(fDB);
                if (fCache.BuildStep(fDB))
                    return;
            }
            yieldCurrentThread();
        }
    }

private:
    TVelquarDB& fDB;
    TUsageDayCache& fCache;
};

// hsIgnoreHour does not select ignored hours; it drops them, leaving peak and off-peak together.
// The off-peak filter with a user name gives "AND STATUS = 'N'\nAND USER_NAME = :USER_NAME\n".
QString FilterLines(THourStatus hoursFilter, const QString& userName, const QString& adapterName) {
    QString lines;
    switch (hoursFilter) {
    case hsOnPeakHour:
        lines = QStringLiteral("AND STATUS = 'P'\n");
        break;
    case hsOffPeakHour:
        lines = QStringLiteral("AND STATUS = 'N'\n");
        break;
    case hsIgnoreHour:
        lines = QStringLiteral("AND STATUS <> 'I'\n");
        break;
    }
    if (!userName.isEmpty())
        lines += QStringLiteral("AND USER_NAME = :USER_NAME\n");
    if (!adapterName.isEmpty())
        lines += QStringLiteral("AND ADAPTER_NAME = :ADAPTER_NAME\n");
    return lines;
}

// Binds exactly the parameters FilterLines adds, using the same emptiness tests, so the two must
// change together.
void BindNameFilters(TSQLiteDB& db, const QString& userName, const QString& adapterName) {
    if (!userName.isEmpty())
        db.BindTextByName(QStringLiteral("USER_NAME"), userName);
    if (!adapterName.isEmpty())
        db.BindTextByName(QStringLiteral("ADAPTER_NAME"), adapterName);
}

void UpgradeSchema(TSQLiteDB& db, int targetVersion) {
    for (const TSchemaStep& step : SchemaSteps()) {
        // Steps from targetVersion on are left out. A new file with target 3 runs steps 0, 1 and 2
        // and ends at version 3.
        if (step.From >= targetVersion)
            break;
        // The version is read again before each step, so steps chain. A file at version 5 skips
        // steps 0 to 4, and a file above every step's From runs none.
        if (db.GetUserVersion() != step.From)
            continue;
        for (const QString& sql : step.Statements) {
            db.ExecSQL(sql);
            // The hours are filled right after HOUR is created, so the views that join it see
            // every hour.
            if (sql == kCreateHourTable)
                FillHourTable(db);
        }
        // The version is raised after each step, inside the caller's transaction, so a failing
        // step rolls back both its statements and the version.
        db.SetUserVersion(step.From + 1);
    }
}

TVelquarDB::TVelquarDB(const QString& dir, const TDBOpenOptions& options)
    : fBusyTimeoutMs(options.BusyTimeoutMs), fUsageCache(std::make_unique<TUsageDayCache>()) {
    // Clears the cached hour first, so the first CurrentHourStatus call reads the table.
    InvalidateHourStatus();
    // The directory is created first, so a first run can create the database file in it.
    QDir().mkpath(dir);
    OpenWithFallback(QDir(dir).filePath(QString::fromLatin1(kFileName)), options.Attempts);
}

// A busy file is tried again; any other failure, a file still busy, or a file whose tables
// this version would not write correctly leaves the session on an in-memory database, which
// the user is told about once.
void TVelquarDB::OpenWithFallback(const QString& fileName, int attempts) {
    QString notice = QStringLiteral("The usage database %1 could not be opened (%2).");
    // With attempts 3, two busy failures are retried and a third falls back to memory; with
    // attempts of 1 or less there is no retry.
    for (int attempt = 1;; ++attempt) {
        try {
            Open(fileName);
            return;
        } catch (const ENewerDatabase& e) {
            fFallbackReason = e.Message();
            notice = QStringLiteral("This version of the program does not write the usage "
                                    "database %1: %2. The file is left as it is.");
            break;
        } catch (const std::exception& e) {
            if (IsBusy(e) && attempt < attempts)
                continue;
            fFallbackReason = ExceptionText(e);
            break;
        }
    }
    // The session continues on a fresh in-memory database; fFallbackReason keeps why the file was
    // not used.
    Open(QStringLiteral(":memory:"));
    ReportFallback(notice.arg(QDir::toNativeSeparators(fileName), fFallbackReason) +
                   QStringLiteral(" Usage is kept in memory and will be lost when the program "
                                  "ends."));
}

TVelquarDB::~TVelquarDB() {
    // The warmer is stopped first, because its thread uses both the connection and the cache.
    fWarmer.reset();
    if (Connection()) {
        // Members such as the cache are destroyed before the base class lets go of the connection,
        // so the rollback hook pointing at the cache is removed now.
        sqlite3_rollback_hook(Connection(), nullptr, nullptr);
    }
}

QString TVelquarDB::DefaultDir() {
    return TOSUtil::ConfigPath(QStringLiteral("Harrowgleam"), QStringLiteral("Velquar"));
}

TVelquarDB& TVelquarDB::Instance() {
    auto& instance = InstanceSlot();
    // Built on first use with the default options; FreeInstance or SetInstanceForTesting replace
    // what this returns.
    if (!instance)
        instance = std::make_unique<TVelquarDB>();
    return *instance;
}

void TVelquarDB::FreeInstance() {
    InstanceSlot().reset();
}

void TVelquarDB::SetInstanceForTesting(std::unique_ptr<TVelquarDB> db) {
    InstanceSlot() = std::move(db);
}

void TVelquarDB::SetFallbackHandler(std::function<void(const QString&)> handler) {
    FallbackHandler() = std::move(handler);
}

bool TVelquarDB::InMemory() const {
    // True after OpenWithFallback fell back, or when the database was opened in memory on purpose.
    return FileName() == QLatin1String(":memory:");
}

void TVelquarDB::InvalidateHourStatus() {
    // -1 matches no date-hour key, so the next CurrentHourStatus call reads the table.
    fCachedHour = -1;
    fCachedHourStatus = hsIgnoreHour;
}

void TVelquarDB::InitSchema() {
    TDBLock lock(*this);
    EmptyStringAsNull = true;
    SetBusyTimeout(fBusyTimeoutMs);
    RefuseNewerFile();
    for (const char* pragma : {"PRAGMA temp_store = 2", "PRAGMA foreign_keys = ON",
                               "PRAGMA synchronous = NORMAL", "PRAGMA journal_mode = DELETE"})
        ExecSQL(QString::fromLatin1(pragma));
    InTransaction([this] {
        UpgradeSchema(*this);
        // The extras are added only at exactly kSchemaVersion, so a newer file gets neither steps
        // nor extras.
        if (GetUserVersion() == kSchemaVersion) {
            ExecSQL(kDayTotalsIndex);
            ExecSQL(kPeerAddressTable);
            // An older or edited file may lack hours; the usage view joins them.
            FillHourTable(*this);
        }
    });
    // The hooks are installed only after the schema transaction, once the tables they rely on
    // exist.
    InstallChangeHooks();
}

// A file whose tables lack what this version relies on, or hold constraints it does not
// know, would refuse or spoil this version's writes: it is refused before anything is
// written to it. Tables worded otherwise, and a newer file whose tables this version can
// write (compared with its own newest schema), are accepted; a newer file gets no step.
void TVelquarDB::RefuseNewerFile() {
    const int version = GetUserVersion();
    // A file at an older version is compared with a fresh schema of that same version; a file at
    // or above kSchemaVersion is compared with this version's newest schema.
    TReferenceDB reference(std::min(version, kSchemaVersion));
    const QString difference = SchemaDifference(*this, reference);
    if (!difference.isEmpty())
        throw ENewerDatabase(QStringLiteral("%1 (database version %2, this program's version %3)")
                                 .arg(difference)
                                 .arg(version)
                                 .arg(kSchemaVersion));
}

void TVelquarDB::WarmUsageCache() {
    if (fWarmer)
        return;
    // At most one warmer is ever made; once it finishes, it is kept and not restarted.
    fWarmer = std::make_unique<TUsageCacheWarmer>(*this, *fUsageCache);
    fWarmer->start(QThread::LowPriority);
}

bool TVelquarDB::UsageCacheReady() {
    TDBLock lock(*this);
    // Read under the lock because the warmer changes the cache between slices.
    return fUsageCache->Complete();
}

// Every change of a USAGE row and every rollback reach the usage cache; a reopened file
// starts with an empty cache.
void TVelquarDB::InstallChangeHooks() {
    // Clearing first keeps totals from a previously opened file from being served.
    fUsageCache->Clear();
    TUsageDayCache::InstallTriggers(*this);
    sqlite3_rollback_hook(Connection(), OnRollback, fUsageCache.get());
}

// The copy is then opened like the database file itself, and refused for what that refuses.
void TVelquarDB::CheckRestoreSource(const TDatabaseFileInfo& info) const {
    if (info.UserVersion < 1)
        RefuseFile(QStringLiteral("version %1").arg(info.UserVersion));
}

// The cache is filled only by a successful read, so a failed read is tried again on the
// next call instead of keeping an older hour's status.
THourStatus TVelquarDB::CurrentHourStatus() {
    QDateTime now = ToQDateTime(Now());
    int hour = now.time().hour();
    // Keyed by the date as well: after a suspend the same hour of another day may differ.
    const int64_t dateHour = now.date().toJulianDay() * 24 + hour;
    if (dateHour == fCachedHour)
        return fCachedHourStatus;
    QString letter;
    {
        TDBLock lock(*this);
        WithStatement(
            QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = :WEEK_DAY AND HOUR_DAY = "
                           ":HOUR_DAY"),
            [&] {
                // Qt numbers Monday 1 to Sunday 7; % 7 turns Sunday into 0 to match the WEEK_DAY
                // numbering.
                BindIntegerByName(QStringLiteral("WEEK_DAY"), now.date().dayOfWeek() % 7);
                BindIntegerByName(QStringLiteral("HOUR_DAY"), hour);
                if (Next())
                    letter = FieldAsString(0);
            });
    }
    // A missing row or an unknown letter counts as hsIgnoreHour, and that result is cached for the
    // hour like any other.
    std::optional<THourStatus> status =
        letter.isEmpty() ? std::nullopt : HourStatusFromLetter(letter.at(0).toLatin1());
    fCachedHourStatus = status.value_or(hsIgnoreHour);
    fCachedHour = dateHour;
    return fCachedHourStatus;
}

TUsageTotals TVelquarDB::ReadTotals(const QString& sql, const std::function<void()>& bind) {
    TUsageTotals totals;
    TDBLock lock(*this);
    WithStatement(sql, [&] {
        // bind runs inside the statement, so the named parameters attach to this query. Without a
        // result row the totals stay zero.
        bind();
        if (!Next())
            return;
        totals.DayLo = FieldAsDateByName(QStringLiteral("DAY_LO"));
        totals.DayHi = FieldAsDateByName(QStringLiteral("DAY_HI"));
        totals.DataIn = FieldAsInt64ByName(QStringLiteral("DATA_IN"));
        totals.DataOut = FieldAsInt64ByName(QStringLiteral("DATA_OUT"));
    });
    return totals;
}

void TVelquarDB::ForEachDay(THourStatus hoursFilter, const QString& userName,
                            const QString& adapterName, TDateTime dateFrom, TDateTime dateTo,
                            const std::function<void(const TDayUsage&)>& body) {
    TDBLock lock(*this);
    // The cache answers this under the database lock, since the warmer and the change hooks write
    // to it.
    fUsageCache->ForEachDay(*this, hoursFilter, userName, adapterName, DayNumber(dateFrom),
                            DayNumber(dateTo), body);
}

TUsageTotals TVelquarDB::GetUsage(THourStatus hoursFilter, const QString& userName,
                                  const QString& adapterName, TDateTime dateFrom,
                                  TDateTime dateTo) {
    TUsageTotals totals;
    ForEachDay(hoursFilter, userName, adapterName, dateFrom, dateTo, [&](const TDayUsage& day) {
        // DayLo takes the first day the cache reports and DayHi the last one; with no days, both
        // stay 0.
        if (totals.DayLo == 0)
            totals.DayLo = day.Day;
        totals.DayHi = day.Day;
        totals.Add(day.DataIn, day.DataOut);
    });
    totals.DateFrom = dateFrom;
    totals.DateTo = dateTo;
    return totals;
}

std::vector<TUsageTotals> TVelquarDB::GetDailyUsage(THourStatus hoursFilter,
                                                    const QString& userName,
                                                    const QString& adapterName, TDateTime dateFrom,
                                                    TDateTime dateTo) {
    std::vector<TUsageTotals> result;
    ForEachDay(hoursFilter, userName, adapterName, dateFrom, dateTo, [&](const TDayUsage& day) {
        TUsageTotals& totals = result.emplace_back();
        // Each reported day becomes one entry, with all four dates set to that day.
        totals.DayLo = totals.DayHi = totals.DateFrom = totals.DateTo = day.Day;
        totals.Add(day.DataIn, day.DataOut);
    });
    return result;
}

std::vector<TProcessUsageItem> TVelquarDB::GetProcessUsage(THourStatus hoursFilter,
                                                           const QString& userName,
                                                           const QString& adapterName,
                                                           TDateTime dateFrom, TDateTime dateTo) {
    // Rows are grouped per process and ordered by combined traffic, largest first; the signed sums
    // are then cast to the unsigned item fields.
    QString sql = QStringLiteral("SELECT FILE_NAME, FILE_DESC, EXCLUDED,\n"
                                 "COALESCE(SUM(DATA_IN), 0) AS DATA_IN,\n"
                                 "COALESCE(SUM(DATA_OUT), 0) AS DATA_OUT,\n"
                                 "COALESCE(SUM(DATA_IN + DATA_OUT), 0) AS DATA_BOTH\n"
                                 "FROM PROCESS_USAGE_WITH_STATUS\n") +
                  kInDays + FilterLines(hoursFilter, userName, adapterName) +
                  QStringLiteral("GROUP BY PROCESS_ID\nORDER BY DATA_BOTH DESC\n");
    std::vector<TProcessUsageItem> items;
    TDBLock lock(*this);
    WithStatement(sql, [&] {
        BindDays(*this, dateFrom, dateTo);
        BindNameFilters(*this, userName, adapterName);
        while (Next()) {
            TProcessUsageItem& item = items.emplace_back();
            item.FileName = FieldAsStringByName(QStringLiteral("FILE_NAME"));
            item.FileDesc = FieldAsStringByName(QStringLiteral("FILE_DESC"));
            item.DataIn = static_cast<uint64_t>(FieldAsInt64ByName(QStringLiteral("DATA_IN")));
            item.DataOut = static_cast<uint64_t>(FieldAsInt64ByName(QStringLiteral("DATA_OUT")));
            item.Excluded = FieldAsBooleanByName(QStringLiteral("EXCLUDED"));
        }
    });
    return items;
}

TUsageTotals TVelquarDB::GetPeriodUsage(TPeriodKind kind, QString& caption, THourStatus hoursFilter,
                                        const QString& userName, const QString& adapterName) {
    TDateTime dateFrom = 0, dateTo = 0;
    // The settings fill the date range and give the caption in one read.
    caption = TSettings::Instance().Read(
        [&](const TSettingsValues& s) { return s.GetPeriod(kind, dateFrom, dateTo); });
    return GetUsage(hoursFilter, userName, adapterName, dateFrom, dateTo);
}

TUsageTotals TVelquarDB::GetDayUsage(QString& caption, THourStatus hoursFilter,
                                     const QString& userName, const QString& adapterName) {
    // The day, week, month and year variants differ only in the period kind they pass.
    return GetPeriodUsage(pkDay, caption, hoursFilter, userName, adapterName);
}

TUsageTotals TVelquarDB::GetWeekUsage(QString& caption, THourStatus hoursFilter,
                                      const QString& userName, const QString& adapterName) {
    return GetPeriodUsage(pkWeek, caption, hoursFilter, userName, adapterName);
}

TUsageTotals TVelquarDB::GetMonthUsage(QString& caption, THourStatus hoursFilter,
                                       const QString& userName, const QString& adapterName) {
    return GetPeriodUsage(pkMonth, caption, hoursFilter, userName, adapterName);
}

TUsageTotals TVelquarDB::GetYearUsage(QString& caption, THourStatus hoursFilter,
                                      const QString& userName, const QString& adapterName) {
    return GetPeriodUsage(pkYear, caption, hoursFilter, userName, adapterName);
}

TUsageTotals TVelquarDB::GetAllTimeUsage(QString& caption, THourStatus hoursFilter,
                                         const QString& userName, const QString& adapterName) {
    // From day 0 to today, so every stored day counts. The caption is built from the first day
    // that had usage, not from day 0.
    TUsageTotals totals = GetUsage(hoursFilter, userName, adapterName, 0, Today());
    caption = FormatDateTime(QStringLiteral("ddddd"), totals.DayLo);
    return totals;
}

// The present moment is the program's clock, bound as local date and time text.
TUsageTotals TVelquarDB::GetLastHoursUsage(THourStatus hoursFilter, const QString& userName,
                                           const QString& adapterName) {
    // A row's hour starts at its day plus its hour. With HOURS 24 at 10:30, yesterday's hour 11
    // began 23.5 hours ago and counts, while yesterday's hour 10 began 24.5 hours ago and does
    // not.
    QString sql = kTotalsColumns +
                  QStringLiteral("FROM USAGE_WITH_STATUS\n"
                                 "WHERE\n"
                                 "(\n"
                                 "julianday(:NOW)\n"
                                 " - \n"
                                 "julianday(datetime(day, '+' || hour || ' hour'))\n"
                                 ") * 24 BETWEEN 0 AND :HOURS\n"
                                 "AND DAY BETWEEN :DAY_LO AND :DAY_HI\n") +
                  FilterLines(hoursFilter, userName, adapterName);
    int32_t hours =
        TSettings::Instance().Read([](const TSettingsValues& s) { return s.SlidingWindowHours; });
    // Read once, so NOW and the day bounds describe the same moment.
    const TDateTime now = Now();
    return ReadTotals(sql, [&] {
        BindDateTimeByName(QStringLiteral("NOW"), now);
        BindDoubleByName(QStringLiteral("HOURS"), hours);
        // The days that can hold such hours, with a day to spare at both ends, so the index
        // on DAY narrows the rows the exact condition is worked out for.
        BindDays(*this, DateOf(now - std::max(hours, 0) / 24.0) - 1, DateOf(now) + 1);
        BindNameFilters(*this, userName, adapterName);
    });
}
