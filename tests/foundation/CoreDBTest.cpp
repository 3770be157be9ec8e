/*
 * Tests opening, upgrading, checking, backing up and restoring the usage database file. Helpers
 * build files as an older program would leave them: a plain connection runs UpgradeSchema up to a
 * chosen version and then adds rows that version can hold. Each test opens a TVelquarDB in a fresh
 * temporary directory and records the fallback notices it raises. A file that cannot be used
 * leaves the database in memory, holding the current schema, with exactly one notice. Tables of
 * newer files run one set of schema changes through both opening and restoring, so that both paths
 * accept and refuse the same files for the same reasons.
 */
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "TestDB.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>

namespace {

// Every value of the query's result, row by row, joined by "|".
QString Query(TSQLiteDBEx& db, const QString& sql) {
    // The lock is held for the whole statement; each column of each row becomes one value, and an
    // empty result gives an empty string.
    TDBLock lock(db);
    QStringList values;
    db.WithStatement(sql, [&] {
        while (db.Next())
            for (int column = 0; column < db.ColumnCount(); ++column)
                values << db.FieldAsString(column);
    });
    return values.join(QLatin1Char('|'));
}

// The schema version stored in the file, read under the database lock.
int UserVersion(TSQLiteDBEx& db) {
    TDBLock lock(db);
    return db.GetUserVersion();
}

// Lists every schema object, sorted by type and name, together with its SQL text, one per line;
// two equal results mean two schemas that match word for word.
const char* const kSchemaQuery =
    "SELECT group_concat(type || ' ' || name || ': ' || coalesce(sql, ''), char(10)) "
    "FROM (SELECT * FROM sqlite_master ORDER BY type, name)";

// Rows that each version of the schema can hold, for checking that upgrades keep them.
void AddSampleRows(TSQLiteDBEx& db, int version) {
    TDBLock lock(db);
    // From version 1: one adapter, one user and one usage row (hour 10, 100 in, 200 out), plus
    // Monday 11:00 set to ignored, so that upgrades must keep an hour the user changed.
    if (version >= 1)
        db.ExecSQL("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'app', 3, "
                   "'Applications', 1);"
                   "INSERT INTO USER (ID, NAME) VALUES (1, 'alice');"
                   "INSERT INTO USAGE VALUES (1, 1, 1, '2024-01-01', 10, 100, 200);"
                   "UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 1 AND HOUR_DAY = 11;");
    // The process tables exist from version 3 on.
    if (version >= 3)
        db.ExecSQL("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC) VALUES (1, '/usr/bin/x', 'X');"
                   "INSERT INTO PROCESS_USAGE VALUES (1, 1, 1, 5, 6);");
}

// A file as an older program left it.
void MakeFile(const QString& fileName, int version) {
    // A plain connection, which runs no upgrade of its own; the inner block drops the lock before
    // AddSampleRows takes its own.
    TPlainDB db(fileName);
    {
        TDBLock lock(db);
        db.InTransaction([&] { UpgradeSchema(db, version); });
    }
    AddSampleRows(db, version);
}

// Each test gets its own temporary directory; notices collects every fallback message so that
// tests can require one or none.
class CoreDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        TVelquarDB::SetFallbackHandler([this](const QString& notice) { notices << notice; });
    }
    void TearDown() override { TVelquarDB::SetFallbackHandler(nullptr); }

    QString DBFile() const { return dir.filePath(TVelquarDB::kFileName); }
    std::unique_ptr<TVelquarDB> OpenDB(const TDBOpenOptions& options = {}) {
        return std::make_unique<TVelquarDB>(dir.path(), options);
    }
    // A file made from nothing in another directory, whose schema is the reference that every
    // upgraded file must match.
    QString FreshSchema() {
        QTemporaryDir other;
        TVelquarDB fresh(other.path());
        return Query(fresh, kSchemaQuery);
    }
    // A fallback gives a memory database that still has the whole schema: version 8 and 7 × 24 =
    // 168 hour rows, with a single notice that quotes the reason.
    void ExpectEmptyMemoryDatabase(TVelquarDB& db) {
        EXPECT_TRUE(db.InMemory());
        EXPECT_FALSE(db.FallbackReason().isEmpty());
        EXPECT_EQ(UserVersion(db), 8);
        EXPECT_EQ(Query(db, "SELECT count(*) FROM HOUR"), "168");
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0].contains(db.FallbackReason()));
    }

    QTemporaryDir dir;
    QStringList notices;
};

TEST_F(CoreDBTest, ANewFileGetsTheWholeSchema) {
    auto db = OpenDB();
    EXPECT_FALSE(db->InMemory());
    EXPECT_EQ(UserVersion(*db), 8);
    // Names per object type, sorted and joined by "|"; SQLite's own sqlite_ objects are left out.
    const std::pair<const char*, const char*> objects[] = {
        {"table", "ADAPTER|AUTOREPORT|CONFIG|DOWNTIME|GATEWAY|HOUR|PEER|PEER_ADDRESS|PEER_USAGE|"
                  "PROCESS|PROCESS_USAGE|SPEEDTEST|UPTIME|USAGE|USER"},
        {"view", "PROCESS_USAGE_WITH_STATUS|USAGE_WITH_STATUS"},
        {"index", "IDX_ADAPTER_NAME|IDX_PEER_NAME_UNIQUE|IDX_PEER_USAGE_UNIQUE|IDX_USAGE_DAY|"
                  "IDX_USAGE_DAY_TOTALS|IDX_USAGE_HOUR|IDX_USAGE_UNIQUE|IDX_USER_NAME"},
    };
    for (const auto& [type, names] : objects)
        EXPECT_EQ(Query(*db, QString("SELECT name FROM sqlite_master WHERE type = '%1' AND name "
                                     "NOT LIKE 'sqlite_%' ORDER BY name")
                                 .arg(type)),
                  names);
    // The default grid: hours 0 to 8 are off-peak on all 7 days (9 × 7 = 63), and hours 9 to 23
    // are peak (15 × 7 = 105).
    EXPECT_EQ(Query(*db, "SELECT STATUS, count(*), min(HOUR_DAY), max(HOUR_DAY), "
                         "count(DISTINCT WEEK_DAY) FROM HOUR GROUP BY STATUS ORDER BY STATUS"),
              "N|63|0|8|7|P|105|9|23|7");
    EXPECT_EQ(Query(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(Query(*db, "PRAGMA journal_mode"), "delete");
    EXPECT_TRUE(db->EmptyStringAsNull);
    EXPECT_TRUE(notices.isEmpty());
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(DBFile()).constData(), &info), 0);
    // The new file can be read and written only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Hours missing from a file get their defaults when it is opened, so usage in them shows
// in the view again; hours the user set keep their status.
TEST_F(CoreDBTest, MissingHoursAreMadeAgainWithTheirDefaults) {
    // Two Monday hours and all 24 hours of week day 6 are removed, and a usage row is put in at
    // the removed hour 8.
    MakeFile(DBFile(), TVelquarDB::kSchemaVersion);
    {
        TPlainDB edited(DBFile());
        TDBLock lock(edited);
        // 2024-01-01 is a Monday (week day 1).
        edited.ExecSQL("DELETE FROM HOUR WHERE WEEK_DAY = 1 AND HOUR_DAY IN (8, 10);"
                       "DELETE FROM HOUR WHERE WEEK_DAY = 6;"
                       "INSERT INTO USAGE VALUES (2, 1, 1, '2024-01-01', 8, 1000, 2000);");
    }
    auto db = OpenDB();
    ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
    // Opening puts back all 24 + 2 removed rows.
    EXPECT_EQ(Query(*db, "SELECT count(*) FROM HOUR"), "168");
    // Only the user's Monday 11:00 differs from the default rule, so every hour put back got its
    // default status.
    EXPECT_EQ(Query(*db, "SELECT WEEK_DAY, HOUR_DAY, STATUS FROM HOUR WHERE STATUS <> CASE WHEN "
                         "HOUR_DAY >= 9 THEN 'P' ELSE 'N' END"),
              "1|11|I");
    // The hour-8 row shows again with status N next to the sample row at 10 with P.
    EXPECT_EQ(Query(*db, "SELECT HOUR, DATA_IN, STATUS FROM USAGE_WITH_STATUS ORDER BY HOUR"),
              "8|1000|N|10|100|P");
}

TEST_F(CoreDBTest, EveryOlderVersionUpgradesKeepingItsRows) {
    const QString fresh = FreshSchema();
    // Versions 0 to 7 in turn: each file is made anew, opened and upgraded, and its schema text
    // must equal that of a fresh file.
    for (int version = 0; version < TVelquarDB::kSchemaVersion; ++version) {
        SCOPED_TRACE(version);
        QFile::remove(DBFile());
        MakeFile(DBFile(), version);
        auto db = OpenDB();
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
        EXPECT_EQ(UserVersion(*db), 8);
        EXPECT_EQ(Query(*db, kSchemaQuery), fresh);
        // A version 0 file has no sample rows to check.
        if (version == 0)
            continue;
        // Columns added by later steps take their defaults on the kept adapter row.
        EXPECT_EQ(Query(*db, "SELECT NAME, GRAPH_PINNED, GRAPH_FONT, GRAPH_DOCK, GRAPH_LOCKED "
                             "FROM ADAPTER"),
                  "app|0|1.0|0|0");
        EXPECT_EQ(Query(*db, "SELECT STATUS FROM HOUR WHERE WEEK_DAY = 1 AND HOUR_DAY = 11"), "I");
        EXPECT_EQ(Query(*db, "SELECT count(*) FROM HOUR"), "168");
        // View columns: adapter name, user name, day, hour, bytes in, bytes out, status.
        EXPECT_EQ(Query(*db, "SELECT * FROM USAGE_WITH_STATUS"),
                  "app|alice|2024-01-01|10|100|200|P");
        if (version >= 3) {
            EXPECT_EQ(Query(*db, "SELECT FILE_NAME, DATA_IN, EXCLUDED FROM "
                                 "PROCESS_USAGE_WITH_STATUS"),
                      "/usr/bin/x|5|0");
        }
    }
    EXPECT_TRUE(notices.isEmpty());
}

// Opening sets four pragmas, and the usage cache recursive triggers (which its triggers need);
// every other one keeps what a plain connection to the same file has.
TEST_F(CoreDBTest, OpeningSetsItsPragmasAndNoOther) {
    const std::pair<const char*, const char*> set[] = {{"temp_store", "2"},
                                                       {"foreign_keys", "1"},
                                                       {"synchronous", "1"},
                                                       {"journal_mode", "delete"},
                                                       {"recursive_triggers", "1"}};
    // These are compared with a plain connection to the same file instead of with fixed values.
    const char* const kept[] = {
        "secure_delete",       "cache_size",         "automatic_index",           "cell_size_check",
        "case_sensitive_like", "defer_foreign_keys", "ignore_check_constraints",  "locking_mode",
        "mmap_size",           "query_only",         "reverse_unordered_selects", "trusted_schema"};
    auto db = OpenDB();
    for (const auto& [pragma, value] : set)
        EXPECT_EQ(Query(*db, QString("PRAGMA ") + pragma), value) << pragma;
    TPlainDB plain(DBFile());
    for (const char* pragma : kept)
        EXPECT_EQ(Query(*db, QString("PRAGMA ") + pragma),
                  Query(plain, QString("PRAGMA ") + pragma))
            << pragma;
}

// A file at version 0 that already has CONFIG and SPEEDTEST must not trip the step that makes
// them, and its row is kept.
TEST_F(CoreDBTest, AVersionZeroFileThatHasTablesAlreadyStillUpgrades) {
    {
        TPlainDB old(DBFile());
        TDBLock lock(old);
        old.ExecSQL("CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE "
                    "VARIANT); INSERT INTO CONFIG VALUES ('Kept', 1);"
                    "CREATE TABLE SPEEDTEST (TIMESTAMP DATETIME PRIMARY KEY NOT NULL, PING "
                    "INTEGER NOT NULL, AVG_IN INTEGER NOT NULL, AVG_OUT INTEGER NOT NULL, MAX_IN "
                    "INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL, IP_ADDRESS TEXT, LOCATION TEXT, "
                    "ISP_NAME TEXT)");
    }
    auto db = OpenDB();
    EXPECT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
    EXPECT_EQ(UserVersion(*db), 8);
    EXPECT_EQ(Query(*db, "SELECT * FROM CONFIG"), "Kept|1");
}

// Files a newer program may leave: written after a current file was made.
struct TNewerFile {
    // Also used as the name of each parameterized test.
    const char* name;
    // Run by a plain connection on a file made at version 8.
    const char* sql;
    const char* reason; // empty: the file is used
};

// A non-empty reason is a prefix that the fallback reason, and the error of a restore, must start
// with; some entries also raise user_version to 9.
const TNewerFile kNewerFiles[] = {
    {"HigherVersion", "CREATE TABLE FUTURE (X); PRAGMA user_version = 9", ""},
    {"HigherVersionWithoutAColumn", "ALTER TABLE GATEWAY DROP COLUMN NAME; PRAGMA user_version = 9",
     "table GATEWAY has no column NAME (database version 9, this program's version 8)"},
    {"HigherVersionWithAColumnWritesLeaveOut",
     "ALTER TABLE USER ADD COLUMN UID INTEGER NOT NULL DEFAULT 0; PRAGMA writable_schema = ON; "
     "UPDATE sqlite_master SET sql = replace(sql, 'DEFAULT 0', '') WHERE name = 'USER'; PRAGMA "
     "user_version = 9",
     "table USER has a column UID that this program does not fill (database version 9"},
    {"UnknownCheck",
     "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'DATA_OUT BIGINT "
     "NOT NULL,', 'DATA_OUT BIGINT NOT NULL CHECK (DATA_OUT < 0),') WHERE name = 'USAGE'",
     "table USAGE has constraints this program does not know (database version 8, this "
     "program's version 8)"},
    {"UnknownUniqueIndex", "CREATE UNIQUE INDEX IDX_ADAPTER_KIND ON ADAPTER(KIND)",
     "index IDX_ADAPTER_KIND has constraints"},
    {"UnknownTrigger",
     "CREATE TRIGGER SEEN BEFORE UPDATE OF LAST_SEEN ON ADAPTER BEGIN SELECT RAISE(ABORT, "
     "'no'); END",
     "trigger SEEN has constraints"},
    {"TableOfItsOwn", "CREATE TABLE NOTES (TEXT NOT NULL CHECK (TEXT <> ''))", ""},
    // Tables a database tool rebuilt, or SQLite's own commands rewrote, in other words.
    {"ColumnRenamedAndBack",
     "ALTER TABLE USAGE RENAME COLUMN DATA_IN TO D; ALTER TABLE USAGE RENAME COLUMN D TO DATA_IN",
     ""},
    {"TableRenamedAndBack", "ALTER TABLE HOUR RENAME TO H; ALTER TABLE H RENAME TO HOUR", ""},
    {"RebuiltInOtherWords",
     "CREATE TABLE \"G2\" (\"HWADDR\" char(12), [ENABLED] boolean not null default 0 check "
     "(\"ENABLED\" in (0,1)), `LAST_SEEN` datetime not null, \"NAME\" text, primary key "
     "(\"HWADDR\")); INSERT INTO G2 SELECT * FROM GATEWAY; DROP TABLE GATEWAY; ALTER TABLE G2 "
     "RENAME TO GATEWAY",
     ""},
    {"UniqueKeyInTheTable",
     "PRAGMA legacy_alter_table = ON; CREATE TABLE U2 (ID INTEGER PRIMARY KEY NOT NULL, NAME "
     "TEXT NOT NULL UNIQUE); INSERT INTO U2 SELECT * FROM USER; DROP TABLE USER; ALTER TABLE U2 "
     "RENAME TO USER",
     ""},
    {"ExtraColumnWithADefault", "ALTER TABLE GATEWAY ADD COLUMN ZONE TEXT NOT NULL DEFAULT 'home'",
     ""},
    // What this version relies on is gone, or writes that leave a column out fail.
    {"ColumnMissing", "ALTER TABLE GATEWAY DROP COLUMN NAME", "table GATEWAY has no column NAME"},
    {"ColumnThatWritesLeaveOut",
     "CREATE TABLE G2 (HWADDR CHAR(12) PRIMARY KEY, ENABLED BOOLEAN NOT NULL CHECK (ENABLED IN "
     "(0, 1)) DEFAULT 0, LAST_SEEN DATETIME NOT NULL, NAME TEXT, ZONE TEXT NOT NULL); DROP TABLE "
     "GATEWAY; ALTER TABLE G2 RENAME TO GATEWAY",
     "table GATEWAY has a column ZONE that this program does not fill"},
    {"UniqueKeyDropped", "DROP INDEX IDX_USAGE_UNIQUE", "table USAGE lacks the unique key"},
    {"NamesWithoutCase",
     "PRAGMA legacy_alter_table = ON; CREATE TABLE U2 (ID INTEGER PRIMARY KEY NOT NULL, NAME "
     "TEXT NOT NULL COLLATE NOCASE); INSERT INTO U2 SELECT * FROM USER; DROP TABLE USER; ALTER "
     "TABLE U2 RENAME TO USER; CREATE "
     "UNIQUE INDEX IDX_USER_NAME ON USER(NAME)",
     "index IDX_USER_NAME has constraints this program does not know"},
    {"ReferenceDropped",
     "CREATE TABLE P2 (PEER_ID INTEGER NOT NULL, DAY DATE NOT NULL, HOUR INTEGER DEFAULT 0 NOT "
     "NULL CHECK (HOUR BETWEEN 0 AND 23), DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT NULL); "
     "DROP TABLE PEER_USAGE; ALTER TABLE P2 RENAME TO PEER_USAGE; CREATE UNIQUE INDEX "
     "IDX_PEER_USAGE_UNIQUE ON PEER_USAGE(PEER_ID, DAY, HOUR)",
     "table PEER_USAGE has constraints this program does not know"},
    {"CheckThatRefusesAStatus",
     "CREATE TABLE H2 (WEEK_DAY INTEGER NOT NULL CHECK (WEEK_DAY BETWEEN 0 AND 6), HOUR_DAY "
     "INTEGER NOT NULL CHECK (HOUR_DAY BETWEEN 0 AND 23), STATUS CHAR(1) NOT NULL CHECK (STATUS "
     "IN ('P', 'N')), PRIMARY KEY (WEEK_DAY, HOUR_DAY)); DROP VIEW USAGE_WITH_STATUS; DROP VIEW "
     "PROCESS_USAGE_WITH_STATUS; DROP TABLE HOUR; ALTER TABLE H2 RENAME TO HOUR",
     "table HOUR has constraints this program does not know"},
    {"TableMissing", "DROP TABLE DOWNTIME", "table DOWNTIME is missing"},
};

// A newer program's file is used as it stands: usage goes into it, its schema and version
// stay as that program left them.
TEST_F(CoreDBTest, ANewerFileIsUsedWithoutASchemaChange) {
    // The newer program's changes: an extra table and index, a nullable column, a column with a
    // default, no Sunday hours, and version 9.
    MakeFile(DBFile(), 8);
    TPlainDB file(DBFile());
    {
        TDBLock lock(file);
        file.ExecSQL("CREATE TABLE FUTURE (X NOT NULL); CREATE INDEX IDX_FUTURE ON FUTURE(X); "
                     "ALTER TABLE USAGE ADD COLUMN PACKETS INTEGER; ALTER TABLE GATEWAY ADD "
                     "COLUMN ZONE TEXT NOT NULL DEFAULT 'home'; DELETE FROM HOUR WHERE WEEK_DAY "
                     "= 0; PRAGMA user_version = 9");
    }
    // Captured before opening, so the schema can be compared after the database is closed.
    const QString schema = Query(file, kSchemaQuery);
    {
        auto db = OpenDB();
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
        EXPECT_TRUE(notices.isEmpty());
        TDBLock lock(*db);
        // The upsert adds 1 and 2 to the sample row's 100 and 200; the second insert makes a new
        // row with 7 and 8.
        db->ExecSQL("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                    "(1, 1, '2024-01-01', 10, 1, 2) ON CONFLICT(ADAPTER_ID, USER_ID, DAY, HOUR) "
                    "DO UPDATE SET DATA_IN = DATA_IN + excluded.DATA_IN, DATA_OUT = DATA_OUT + "
                    "excluded.DATA_OUT; INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, "
                    "DATA_IN, DATA_OUT) VALUES (1, 1, '2024-01-02', 0, 7, 8)");
        const TUsageTotals totals =
            db->GetUsage(hsIgnoreHour, {}, {}, EncodeDate(2024, 1, 1), EncodeDate(2024, 1, 2));
        // 101 + 7 = 108 in and 202 + 8 = 210 out: both rows are counted.
        EXPECT_EQ(totals.DataIn, 108);
        EXPECT_EQ(totals.DataOut, 210);
    }
    // The file keeps version 9 and its schema, and still has 168 − 24 = 144 hours, since opening a
    // newer file does not put back missing hours.
    EXPECT_EQ(UserVersion(file), 9);
    EXPECT_EQ(Query(file, kSchemaQuery), schema);
    EXPECT_EQ(Query(file, "SELECT count(*) FROM HOUR"), "144");
    EXPECT_EQ(Query(file, "SELECT DAY, HOUR, DATA_IN, DATA_OUT FROM USAGE ORDER BY DAY"),
              "2024-01-01|10|101|202|2024-01-02|0|7|8");
}

// The fixture, given each entry of kNewerFiles in turn.
class CoreDBNewerTest : public CoreDBTest, public testing::WithParamInterface<TNewerFile> {};

TEST_P(CoreDBNewerTest, IsRefusedForWritingAndLeftUntouched) {
    MakeFile(DBFile(), 8);
    {
        TPlainDB newer(DBFile());
        TDBLock lock(newer);
        newer.ExecSQL(GetParam().sql);
    }
    // A fixed modification time that includes nanoseconds, so any write to the file would show as
    // a change.
    const timespec old[2] = {{1577836800, 123456789}, {1577836800, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(DBFile()).constData(), old, 0), 0);
    QFile file(DBFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file's bytes before opening, to prove that a refused file is never written.
    const QByteArray bytes = file.readAll();
    file.close();

    auto db = OpenDB();
    const QString reason = GetParam().reason;
    // An accepted file takes the writes this version makes: DATA_IN becomes 100 + 1, the gateway
    // row leaves NAME out, and the repeated user name is ignored.
    if (reason.isEmpty()) {
        EXPECT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
        EXPECT_TRUE(notices.isEmpty());
        // The rows stay, and this version's writes go through.
        TDBLock lock(*db);
        db->ExecSQL("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                    "(1, 1, '2024-01-01', 10, 1, 1) ON CONFLICT(ADAPTER_ID, USER_ID, DAY, HOUR) "
                    "DO UPDATE SET DATA_IN = DATA_IN + excluded.DATA_IN; INSERT OR REPLACE INTO "
                    "GATEWAY (HWADDR, ENABLED, LAST_SEEN) VALUES ('001122334455', 1, "
                    "'2024-01-01'); INSERT OR IGNORE INTO USER (NAME) VALUES ('alice')");
        EXPECT_EQ(Query(*db, "SELECT DATA_IN FROM USAGE"), "101");
        EXPECT_EQ(Query(*db, "SELECT count(*) FROM USER"), "1");
        return;
    }
    // A refused file gives a memory database; the notice names the file by its native path.
    ExpectEmptyMemoryDatabase(*db);
    EXPECT_TRUE(db->FallbackReason().startsWith(reason)) << db->FallbackReason().toStdString();
    EXPECT_TRUE(notices.value(0).contains(QDir::toNativeSeparators(DBFile())));
    // These writes go only to the memory database.
    AddSampleRows(*db, 8);
    db.reset();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The contents, the modification time and the directory listing all stay as they were, so no
    // journal or other file was left behind.
    EXPECT_TRUE(file.readAll() == bytes) << "the file's bytes are kept";
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(DBFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, old[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, old[1].tv_nsec);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{TVelquarDB::kFileName});
}

// Each instance is named after its entry.
INSTANTIATE_TEST_SUITE_P(Files, CoreDBNewerTest, testing::ValuesIn(kNewerFiles),
                         [](const auto& param) { return std::string(param.param.name); });

// A version 5 file that already has a PEER table, so the later step that makes PEER fails.
TEST_F(CoreDBTest, AFailedStepLeavesTheFileAtItsVersion) {
    MakeFile(DBFile(), 5);
    {
        TPlainDB old(DBFile());
        TDBLock lock(old);
        old.ExecSQL("CREATE TABLE PEER (X)");
    }
    auto db = OpenDB();
    ExpectEmptyMemoryDatabase(*db);
    // The reason carries SQLite's error text for the failed step.
    EXPECT_TRUE(db->FallbackReason().startsWith("SQL error or missing database: table PEER"));
    TPlainDB file(DBFile());
    // The file stays at version 5 and neither PEER_USAGE nor the GRAPH_DOCK column is there, so
    // the failed upgrade left no step of its own behind.
    EXPECT_EQ(UserVersion(file), 5);
    EXPECT_EQ(Query(file, "SELECT count(*) FROM sqlite_master WHERE name = 'PEER_USAGE'"), "0");
    EXPECT_EQ(Query(file, "SELECT count(*) FROM pragma_table_info('ADAPTER') WHERE name = "
                          "'GRAPH_DOCK'"),
              "0");
}

// 8192 bytes of text that SQLite does not take as a database; opening falls back and leaves the
// file at its size.
TEST_F(CoreDBTest, AFileThatIsNoDatabaseFallsBackToMemory) {
    QFile file(DBFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8192, 'x'));
    file.close();
    auto db = OpenDB();
    ExpectEmptyMemoryDatabase(*db);
    EXPECT_EQ(QFileInfo(DBFile()).size(), 8192) << "the file is not touched";
}

// A plain file stands where a directory would have to be made, so the directory cannot be created.
TEST_F(CoreDBTest, ADirectoryThatCannotBeMadeFallsBackToMemory) {
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TVelquarDB db(dir.filePath("blocker/Velquar"));
    ExpectEmptyMemoryDatabase(db);
}

// Holds an exclusive lock on the file from another connection and thread.
class TFileLocker {
public:
    // A second connection takes an exclusive transaction on its own thread and holds it until
    // Release. The constructor waits until the lock is held, which also keeps the local promise
    // alive for as long as the thread uses it.
    explicit TFileLocker(const QString& fileName) : fDB(fileName) {
        std::promise<void> locked;
        fThread = std::thread([&] {
            TDBLock lock(fDB);
            fDB.ExecSQL("BEGIN EXCLUSIVE");
            locked.set_value();
            fRelease.get_future().wait();
            fDB.ExecSQL("COMMIT");
        });
        locked.get_future().wait();
    }
    ~TFileLocker() { Release(); }
    void Release() {
        // Once joined, later calls do nothing, so the destructor can follow an explicit Release.
        if (!fThread.joinable())
            return;
        fRelease.set_value();
        fThread.join();
    }

private:
    TPlainDB fDB;
    std::promise<void> fRelease;
    std::thread fThread;
};

TEST_F(CoreDBTest, ABusyFileIsTriedAgain) {
    // Makes the file first, so the locker has a database to lock.
    OpenDB().reset();
    TFileLocker locker(DBFile());
    // The lock goes away after 300 ms, while opening is still trying again.
    auto releaser = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        locker.Release();
    });
    auto db = OpenDB({100, 20});
    releaser.get();
    EXPECT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
    EXPECT_TRUE(notices.isEmpty());
}

TEST_F(CoreDBTest, AFileBusyThroughEveryAttemptFallsBackToMemory) {
    OpenDB().reset();
    TFileLocker locker(DBFile());
    // The lock is held until the locker is destroyed, so every attempt finds the file busy.
    auto db = OpenDB({50, 2});
    ExpectEmptyMemoryDatabase(*db);
    EXPECT_TRUE(db->FallbackReason().startsWith("The database file is locked"));
}

// Deleting a user removes its usage rows, and deleting an adapter removes both its usage and
// process usage rows.
TEST_F(CoreDBTest, DeletesCascadeAndEmptyTextsAreRefused) {
    auto db = OpenDB();
    AddSampleRows(*db, 8);
    {
        TDBLock lock(*db);
        db->ExecSQL("INSERT INTO USER (ID, NAME) VALUES (2, 'bob');"
                    "INSERT INTO USAGE VALUES (2, 1, 2, '2024-01-02', 0, 1, 1);"
                    "DELETE FROM USER WHERE ID = 2");
    }
    EXPECT_EQ(Query(*db, "SELECT ID FROM USAGE ORDER BY ID"), "1");
    {
        TDBLock lock(*db);
        db->ExecSQL("DELETE FROM ADAPTER WHERE ID = 1");
    }
    EXPECT_EQ(Query(*db, "SELECT (SELECT count(*) FROM USAGE) + (SELECT count(*) FROM "
                         "PROCESS_USAGE)"),
              "0");

    TDBLock lock(*db);
    // The empty description breaks a constraint: plain INSERT raises, while INSERT OR IGNORE skips
    // the row; either way no process row is added.
    for (const char* verb : {"INSERT", "INSERT OR IGNORE"}) {
        SCOPED_TRACE(verb);
        db->Prepare(QString(verb) + " INTO PROCESS (FILE_NAME, FILE_DESC) VALUES (:NAME, :DESC)");
        db->BindTextByName("NAME", "/usr/bin/y");
        db->BindTextByName("DESC", "");
        if (QString(verb) == "INSERT")
            ExpectRaises([&] { db->Execute(); }, "Abort due to constraint violation");
        else
            db->Execute();
        db->CloseStatement();
    }
    db->GetTable("SELECT count(*) FROM PROCESS WHERE FILE_NAME = '/usr/bin/y'");
    EXPECT_EQ(db->GetTableCell(1), "0");
    db->FreeTable();
}

// Each test starts with the sample rows and holds the database lock throughout; the helpers below
// lock again while that lock is held.
class CoreDBBackupTest : public CoreDBTest {
protected:
    void SetUp() override {
        CoreDBTest::SetUp();
        db = OpenDB();
        AddSampleRows(*db, 8);
        db->Lock();
    }
    void TearDown() override {
        db->Unlock();
        CoreDBTest::TearDown();
    }
    QString UsageRows() { return Query(*db, "SELECT ID FROM USAGE ORDER BY ID"); }
    void AddUsageRow(int id) {
        TDBLock lock(*db);
        db->ExecSQL(QString("INSERT INTO USAGE VALUES (%1, 1, 1, '2024-02-01', %1, 1, 1)").arg(id));
    }
    QStringList Leftovers() const {
        // Restore temporaries and journals, none of which may be left after a restore, whether it
        // succeeds or fails.
        return QDir(dir.path()).entryList({"*.restore-*", "*-journal"}, QDir::Files);
    }

    std::unique_ptr<TVelquarDB> db;
};

TEST_F(CoreDBBackupTest, ABackupWithVacuumHoldsTheSameRows) {
    QString copy = dir.filePath("copy.DB");
    // The backup keeps the version, the schema text, the usage rows and every hour status.
    db->BackupTo(copy, true);
    TPlainDB backup(copy);
    EXPECT_EQ(UserVersion(backup), 8);
    EXPECT_EQ(Query(backup, kSchemaQuery), Query(*db, kSchemaQuery));
    EXPECT_EQ(Query(backup, "SELECT * FROM USAGE"), Query(*db, "SELECT * FROM USAGE"));
    EXPECT_EQ(Query(backup, "SELECT group_concat(STATUS, '') FROM HOUR"),
              Query(*db, "SELECT group_concat(STATUS, '') FROM HOUR"));
}

TEST_F(CoreDBBackupTest, ABackupOntoTheLiveFileIsRefused) {
    // The path reaches the live file by another spelling; the backup is refused and the data
    // stays.
    ExpectRaises([&] { db->BackupTo(dir.filePath("./Velquar.DB"), false); },
                 "Library used incorrectly");
    EXPECT_EQ(UsageRows(), "1");
}

TEST_F(CoreDBBackupTest, RestoreBringsBackTheSavedRows) {
    QString copy = dir.filePath("copy.DB");
    db->BackupTo(copy, true);
    AddUsageRow(2);
    EXPECT_EQ(UsageRows(), "1|2");
    // After restoring, the custom function and collation work again, foreign keys are on, and
    // later writes reach the file on disk, which keeps mode 0600 and leaves no temporaries.
    db->RestoreFrom(copy);
    EXPECT_EQ(UsageRows(), "1");
    EXPECT_EQ(Query(*db, "SELECT uupper('x'), 'a' = 'A' COLLATE USERNOCASE"), "X|1");
    EXPECT_EQ(Query(*db, "PRAGMA foreign_keys"), "1");
    AddUsageRow(3);
    TPlainDB file(DBFile());
    EXPECT_EQ(Query(file, "SELECT ID FROM USAGE ORDER BY ID"), "1|3") << "the file is live";
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(DBFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
}

TEST_F(CoreDBBackupTest, RestoreUpgradesAnOlderCopy) {
    QString old = dir.filePath("old.DB");
    // A version 3 copy is upgraded as part of the restore.
    MakeFile(old, 3);
    db->RestoreFrom(old);
    EXPECT_EQ(UserVersion(*db), 8);
    EXPECT_EQ(Query(*db, "SELECT FILE_NAME, EXCLUDED FROM PROCESS_USAGE_WITH_STATUS"),
              "/usr/bin/x|0");
}

// Files that must not replace the live database, written by the test body.
struct TBadSource {
    const char* name;
    std::function<void(const QString&)> make;
};

TEST_F(CoreDBBackupTest, RestoreFromABadFileKeepsTheLiveData) {
    // Each maker writes a file that must not replace the live database: none at all, random bytes,
    // another program's database, an empty file, pages overwritten after the first 4096 bytes, or
    // a version 5 file whose upgrade fails.
    const TBadSource sources[] = {
        {"missing",
         [](const QString&) {
         }},
        {"garbage",
         [](const QString& f) {
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(QByteArray(4096, '\x5a'));
         }},
        {"foreign",
         [](const QString& f) {
             TPlainDB other(f);
             TDBLock lock(other);
             other.ExecSQL("CREATE TABLE RECIPES (NAME TEXT); PRAGMA user_version = 3");
         }},
        {"empty",
         [](const QString& f) {
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         }},
        {"corrupt",
         [](const QString& f) {
             MakeFile(f, 8);
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.seek(4096));
             file.write(QByteArray(file.size() - 4096, '\xff'));
         }},
        {"failing upgrade",
         [](const QString& f) {
             MakeFile(f, 5);
             TPlainDB old(f);
             TDBLock lock(old);
             old.ExecSQL("CREATE TABLE PEER (X)");
         }},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        QString fileName = dir.filePath(QString("source-%1.DB").arg(source.name));
        source.make(fileName);
        // Every failure raises ESQLiteException and leaves the rows, version and functions of the
        // live database as they were, with no temporaries.
        EXPECT_THROW(db->RestoreFrom(fileName), ESQLiteException);
        EXPECT_EQ(UsageRows(), "1");
        EXPECT_EQ(UserVersion(*db), 8);
        EXPECT_EQ(Query(*db, "SELECT uupper('x')"), "X");
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
    }
    // Writes still reach the file after all the refused restores.
    AddUsageRow(2);
    TPlainDB file(DBFile());
    EXPECT_EQ(Query(file, "SELECT ID FROM USAGE ORDER BY ID"), "1|2");
}

// A copy is restored where the same file would be opened, and refused for the same reason.
class CoreDBRestoreNewerTest : public CoreDBBackupTest,
                               public testing::WithParamInterface<TNewerFile> {};

TEST_P(CoreDBRestoreNewerTest, IsRestoredWhereItWouldBeOpened) {
    // Without users, whose rows a column added without a default would leave invalid.
    const QString source = dir.filePath("source.DB");
    TPlainDB file(source);
    {
        TDBLock lock(file);
        file.InTransaction([&] { UpgradeSchema(file, 8); });
        file.ExecSQL("INSERT INTO CONFIG VALUES ('Restored', 1)");
        file.ExecSQL(GetParam().sql);
    }
    const int version = UserVersion(file);
    const QString reason = GetParam().reason;
    // An accepted copy replaces the live data as it stands, keeping its own version, which may be
    // 9.
    if (reason.isEmpty()) {
        db->RestoreFrom(source);
        EXPECT_EQ(Query(*db, "SELECT * FROM CONFIG"), "Restored|1");
        EXPECT_EQ(UsageRows(), "");
        EXPECT_EQ(UserVersion(*db), version);
    } else {
        // A refused copy raises the same reason that opening it would give.
        ExpectRaises([&] { db->RestoreFrom(source); }, reason);
        EXPECT_EQ(UsageRows(), "1");
        EXPECT_EQ(UserVersion(*db), 8);
    }
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Files, CoreDBRestoreNewerTest, testing::ValuesIn(kNewerFiles),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(CoreDBTest, AnInMemoryDatabaseCannotBeRestored) {
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Falls back to memory, and a memory database refuses a restore without making a file named
    // ":memory:".
    TVelquarDB db(dir.filePath("blocker/Velquar"));
    MakeFile(dir.filePath("copy.DB"), 8);
    TDBLock lock(db);
    ExpectRaises([&] { db.RestoreFrom(dir.filePath("copy.DB")); }, "Library used incorrectly");
    EXPECT_FALSE(QFile::exists(":memory:"));
}

TEST_F(CoreDBTest, TheInstanceLivesInTheConfigurationDirectory) {
    // With HOME redirected, Instance makes its file under the temporary directory and gives back
    // the same object on each call; HOME is put back after FreeInstance.
    QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(dir.path()));
    TVelquarDB& db = TVelquarDB::Instance();
    EXPECT_EQ(&db, &TVelquarDB::Instance());
    EXPECT_EQ(db.FileName(), dir.path() + "/.config/Harrowgleam/Velquar/Velquar.DB");
    EXPECT_EQ(UserVersion(db), 8);
    TVelquarDB::FreeInstance();
    qputenv("HOME", oldHome);
    EXPECT_TRUE(QFile::exists(dir.path() + "/.config/Harrowgleam/Velquar/Velquar.DB"));

    // An injected instance is what Instance returns until FreeInstance.
    auto injected = std::make_unique<TVelquarDB>(dir.filePath("injected"));
    TVelquarDB* expected = injected.get();
    TVelquarDB::SetInstanceForTesting(std::move(injected));
    EXPECT_EQ(&TVelquarDB::Instance(), expected);
    TVelquarDB::FreeInstance();
}

} // namespace
