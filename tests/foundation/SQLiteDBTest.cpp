/*
 * Tests the SQLite wrapper through TPlainDB on a new file in a temporary directory. It covers the
 * reentrant per-thread lock that every checked call requires, binding and reading by position and
 * by name, date and time text formats, and error texts. It also covers statement lifetimes (the
 * single open statement, kept statements and GetTable results), transactions, the user version,
 * custom collations and functions, and new-file permissions. SetUp opens the database, takes one
 * lock level and creates table T, and TearDown releases one level, so each test must end holding
 * exactly one level. RoundTrip writes one bound value and reads it back through the single open
 * statement.
 */
#include "Core.DateTime.h"
#include "TestDB.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sys/stat.h>

namespace {

class SQLiteDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        db = std::make_unique<TPlainDB>(dir.filePath("test.db"));
        // The lock is taken before ExecSQL because every checked operation raises without it. NAME
        // UNIQUE gives the constraint tests a failure to trigger. The untyped VALUE column stores
        // whatever is bound.
        db->Lock();
        db->ExecSQL("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME TEXT UNIQUE, VALUE)");
    }
    // Balances the single Lock in SetUp. A test that unlocks must lock again before it ends.
    void TearDown() override { db->Unlock(); }

    // Stores one value through the bind and reads it back through the body.
    template <class Bind, class Read> void RoundTrip(Bind bind, Read read) {
        // Empties T so the SELECT below sees exactly one row.
        db->ExecSQL("DELETE FROM T");
        db->Prepare("INSERT INTO T (VALUE) VALUES (:VALUE)");
        bind();
        db->Execute();
        // A failed step is raised at CloseStatement, so closing here reports an insert error
        // before the read starts.
        db->CloseStatement();
        db->Prepare("SELECT VALUE FROM T");
        // An ASSERT inside this void helper returns only from RoundTrip, not from the test, and
        // the read body is then skipped.
        ASSERT_TRUE(db->Next());
        read();
        db->CloseStatement();
    }

    QTemporaryDir dir;
    std::unique_ptr<TPlainDB> db;
};

// The statement is prepared while locked, then the lock is dropped. Every listed call, including
// CloseStatement and FreeTable, must raise the locking error.
TEST_F(SQLiteDBTest, EveryCheckedOperationRequiresTheLock) {
    db->Prepare("SELECT 1 AS ONE");
    db->Unlock();
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"Prepare",
         [&] {
             db->Prepare("SELECT 1");
         }},
        {"Next",
         [&] {
             db->Next();
         }},
        {"Execute",
         [&] {
             db->Execute();
         }},
        {"Reset",
         [&] {
             db->Reset();
         }},
        {"BindInteger",
         [&] {
             db->BindInteger(1, 1);
         }},
        {"FieldAsInteger",
         [&] {
             db->FieldAsInteger(0);
         }},
        {"FieldAsStringByName",
         [&] {
             db->FieldAsStringByName("ONE");
         }},
        {"ExecSQL",
         [&] {
             db->ExecSQL("SELECT 1");
         }},
        {"GetTable",
         [&] {
             db->GetTable("SELECT 1");
         }},
        {"FreeTable",
         [&] {
             db->FreeTable();
         }},
        {"GetUserVersion",
         [&] {
             db->GetUserVersion();
         }},
        {"SetUserVersion",
         [&] {
             db->SetUserVersion(1);
         }},
        {"Changes",
         [&] {
             db->Changes();
         }},
        {"BeginTransaction",
         [&] {
             db->BeginTransaction();
         }},
        {"Commit",
         [&] {
             db->Commit();
         }},
        {"Rollback",
         [&] {
             db->Rollback();
         }},
        {"CloseStatement",
         [&] {
             db->CloseStatement();
         }},
    };
    // SCOPED_TRACE adds the operation's name to any failure inside the loop.
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        ExpectRaises(operation, "Database access requires locking");
    }
    db->Lock();
    // After locking again, the statement is still prepared but not stepped, so a read by name
    // gives 0. The lookup ignores case, since "one" matches ONE.
    EXPECT_EQ(db->FieldAsIntegerByName("one"), 0) << "no row was stepped";
    db->CloseStatement();
}

// The second Unlock has no level left to release. The next checked call reports the imbalance
// instead of the missing lock.
TEST_F(SQLiteDBTest, AnExtraUnlockIsReportedAsUnbalanced) {
    db->Unlock();
    db->Unlock();
    ExpectRaises([&] { db->ExecSQL("SELECT 1"); }, "Database locking is not balanced");
    // The extra Unlock released nothing: this Lock holds the mutex the tear-down releases.
    db->Lock();
}

// Three Unlocks against one held level produce a single report. After that report the lock acts as
// held once. The extra Lock and Unlock pair nests on top, and TearDown releases the last level.
TEST_F(SQLiteDBTest, StrayUnlocksAreReportedOnceAndNeverUnbalanceTheLockForGood) {
    db->Unlock();
    db->Unlock();
    db->Unlock();
    db->Lock();
    ExpectRaises([&] { db->ExecSQL("SELECT 1"); }, "Database locking is not balanced");
    EXPECT_NO_THROW(db->ExecSQL("SELECT 1"));
    db->Lock();
    EXPECT_NO_THROW(db->ExecSQL("SELECT 1"));
    db->Unlock();
}

// Another thread's lock does not satisfy this thread's checks, and a third thread must block until
// the holder releases.
TEST_F(SQLiteDBTest, ALockHeldByAnotherThreadDoesNotCoverThisOne) {
    std::promise<void> locked, release;
    std::thread holder([&] {
        db->Lock();
        locked.set_value();
        release.get_future().wait();
        db->Unlock();
    });
    // The holder's Lock cannot succeed until this thread releases the level taken in SetUp.
    db->Unlock();
    locked.get_future().wait();
    ExpectRaises([&] { db->ExecSQL("SELECT 1"); }, "Database access requires locking");
    auto waiter = std::async(std::launch::async, [&] {
        TDBLock lock(*db);
        db->ExecSQL("SELECT 1");
    });
    // A timeout means the async task is still blocked after 100 ms, waiting behind the holder.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Lock must wait while another thread holds it";
    release.set_value();
    holder.join();
    // get() rethrows anything the waiter raised, so its ExecSQL must succeed once the holder lets
    // go.
    waiter.get();
    // Takes back the level that TearDown releases.
    db->Lock();
}

// A nested Lock on the same thread does not block. After one Unlock, the SetUp level still covers
// the next ExecSQL.
TEST_F(SQLiteDBTest, TheLockIsReentrant) {
    db->Lock();
    db->ExecSQL("SELECT 1");
    db->Unlock();
    db->ExecSQL("SELECT 1");
}

// With EmptyStringAsNull set, an empty string is stored as NULL. Reading gives empty text in both
// cases.
TEST_F(SQLiteDBTest, EmptyTextIsNullOnlyWhenAsked) {
    for (bool asNull : {false, true}) {
        db->EmptyStringAsNull = asNull;
        RoundTrip([&] { db->BindTextByName("VALUE", ""); },
                  [&] {
                      EXPECT_EQ(db->FieldIsNull(0), asNull);
                      EXPECT_EQ(db->FieldAsString(0), "");
                  });
    }
}

// A true boolean is stored as 1, and 1 << 40 checks the full 64-bit path. A NULL reads as 0 for
// date and date-time and as false for boolean.
TEST_F(SQLiteDBTest, ValuesReadBackAsBound) {
    RoundTrip([&] { db->BindBooleanByName("VALUE", true); },
              [&] { EXPECT_EQ(db->FieldAsInteger(0), 1); });
    RoundTrip([&] { db->BindInt64ByName("VALUE", 1LL << 40); },
              [&] { EXPECT_EQ(db->FieldAsInt64ByName("value"), 1LL << 40); });
    RoundTrip([&] { db->BindDoubleByName("VALUE", 2.5); },
              [&] { EXPECT_EQ(db->FieldAsDouble(0), 2.5); });
    RoundTrip([&] { db->BindTextByName("VALUE", QString::fromUtf8("Grüße ✓")); },
              [&] { EXPECT_EQ(db->FieldAsString(0), QString::fromUtf8("Grüße ✓")); });
    RoundTrip([&] { db->BindNull(1); },
              [&] {
                  EXPECT_TRUE(db->FieldIsNullByName("VALUE"));
                  EXPECT_EQ(db->FieldAsDateTime(0), 0);
                  EXPECT_EQ(db->FieldAsDate(0), 0);
                  EXPECT_FALSE(db->FieldAsBoolean(0));
              });
}

// The text form keeps whole seconds, so the 400 ms are lost: FieldAsDateTime returns the moment
// minus 400 ms. Date 0 is stored as the text of day zero, 1899-12-30, and a time alone is stored
// as HH:MM:SS.
TEST_F(SQLiteDBTest, AMomentReadsBackToTheSecond) {
    const TDateTime moment = EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 400);
    RoundTrip([&] { db->BindDateTimeByName("VALUE", moment); },
              [&] {
                  EXPECT_EQ(db->FieldAsString(0), "2024-02-29 13:05:09");
                  EXPECT_NEAR(db->FieldAsDateTime(0), moment - EncodeTime(0, 0, 0, 400), 1e-9);
                  EXPECT_EQ(db->FieldAsDate(0), EncodeDate(2024, 2, 29));
                  EXPECT_NEAR(db->FieldAsTime(0), EncodeTime(13, 5, 9), 1e-9);
              });
    RoundTrip([&] { db->BindDateByName("VALUE", 0); },
              [&] { EXPECT_EQ(db->FieldAsString(0), "1899-12-30") << "date 0 is bound as text"; });
    RoundTrip([&] { db->BindTimeByName("VALUE", EncodeTime(7, 0, 3)); },
              [&] {
                  EXPECT_EQ(db->FieldAsString(0), "07:00:03");
                  EXPECT_NEAR(db->FieldAsTime(0), EncodeTime(7, 0, 3), 1e-9);
              });
}

// Fields are read at fixed character positions, so the separators are not checked: '/' and 'T' are
// accepted. "2024-3-01x" shifts the fields and gives 0. Impossible dates, hour 24, a missing
// seconds field, non-digits and year 0 also give 0. Milliseconds must be exactly three digits.
TEST(SQLiteDates, ParsingByFixedPositions) {
    const auto dateTime = &TSQLiteDB::SQLToDateTime;
    const auto time = &TSQLiteDB::SQLToTime;
    struct Case {
        // A function pointer lets a single table cover both parsers.
        TDateTime (*parse)(const QString&);
        const char* text;
        TDateTime expected;
    };
    const Case cases[] = {
        {dateTime, "2024-03-01 10:20:30", EncodeDate(2024, 3, 1) + EncodeTime(10, 20, 30)},
        {dateTime, "2024-03-01", EncodeDate(2024, 3, 1)},
        {dateTime, "2024/03/01", EncodeDate(2024, 3, 1)},
        {dateTime, "2024-03-01T10:20:30", EncodeDate(2024, 3, 1) + EncodeTime(10, 20, 30)},
        {dateTime, "2024-02-30", 0},
        {dateTime, "2023-02-29", 0},
        {dateTime, "2024-03-01 10:20", 0},
        {dateTime, "2024-03-01 24:00:00", 0},
        {dateTime, "2024-3-01x", 0},
        {dateTime, "20x4-03-01", 0},
        {dateTime, "0000-01-01", 0},
        {dateTime, "", 0},
        {time, "23:59:58", EncodeTime(23, 59, 58)},
        {time, "01:02:03.250", EncodeTime(1, 2, 3, 250)},
        {time, "01-02-03", EncodeTime(1, 2, 3)},
        {time, "24:00:00", 0},
        {time, "12:60:00", 0},
        {time, "1:02:03", 0},
        {time, "01:02:03.25", 0},
        {time, "ab:02:03", 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.parse(c.text), c.expected, 1e-9) << c.text;
}

// TimeToSQL drops the date and truncates milliseconds: 23:59:59.999 stays 23:59:59 instead of
// rounding up to the next day.
TEST(SQLiteDates, Formatting) {
    TDateTime moment = EncodeDate(2007, 1, 2) + EncodeTime(3, 4, 5);
    EXPECT_EQ(TSQLiteDB::DateToSQL(moment, false), "2007-01-02");
    EXPECT_EQ(TSQLiteDB::DateToSQL(moment, true), "2007-01-02 03:04:05");
    EXPECT_EQ(TSQLiteDB::TimeToSQL(moment), "03:04:05");
    EXPECT_EQ(TSQLiteDB::TimeToSQL(EncodeTime(23, 59, 59, 999)), "23:59:59");
}

// Known result codes map to fixed texts. Codes in gaps, such as 24 and 26, and codes outside the
// range, such as 99, 102 and -1, give "Unknown DB error (n)" with the code included.
TEST(SQLiteErrors, FixedTextPerResultCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "Successful result"},
        {5, "The database file is locked"},
        {19, "Abort due to constraint violation"},
        {23, "Authorization denied"},
        {24, "Unknown DB error (24)"},
        {26, "Unknown DB error (26)"},
        {99, "Unknown DB error (99)"},
        {100, "sqlite_step() has another row ready"},
        {101, "sqlite_step() has finished executing"},
        {102, "Unknown DB error (102)"},
        {-1, "Unknown DB error (-1)"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(TSQLiteDB::ErrorString(code), text) << code;
}

// A raised message is ErrorString's text, a colon, then SQLite's own message. The insert statement
// stays usable after the failed Execute, so rebinding "b" succeeds. After CloseStatement, binding
// has no statement and is reported as misuse.
TEST_F(SQLiteDBTest, ErrorsCarryTheCodeTextAndSQLitesMessage) {
    db->ExecSQL("INSERT INTO T (NAME) VALUES ('a')");
    db->Prepare("INSERT INTO T (NAME) VALUES (:NAME)");
    ExpectRaises([&] { db->BindTextByName("MISSING", "x"); },
                 "Unknown DB error (25): column index out of range");
    db->BindTextByName("NAME", "a");
    ExpectRaises([&] { db->Execute(); },
                 "Abort due to constraint violation: UNIQUE constraint failed: T.NAME");
    db->BindTextByName("NAME", "b");
    db->Execute();
    db->CloseStatement();
    ExpectRaises([&] { db->ExecSQL("SELECT * FROM NOWHERE"); },
                 "SQL error or missing database: no such table: NOWHERE");
    ExpectRaises([&] { db->Prepare("SELEKT"); }, "SQL error or missing database: near");
    ExpectRaises([&] { db->BindInteger(1, 1); }, "Library used incorrectly");
}

// abs() of the minimum 64-bit integer overflows. Next returns false without raising, and the error
// is raised only at CloseStatement. The next Prepare works normally, and X, absent from its
// columns, reads as 0.
TEST_F(SQLiteDBTest, AFailedStepSurfacesAtCloseStatement) {
    db->Prepare("SELECT abs(-9223372036854775807 - 1) AS X");
    EXPECT_FALSE(db->Next());
    ExpectRaises([&] { db->CloseStatement(); }, "SQL error or missing database: integer overflow");
    db->Prepare("SELECT 7 AS Y");
    ASSERT_TRUE(db->Next());
    EXPECT_EQ(db->FieldAsIntegerByName("Y"), 7);
    EXPECT_EQ(db->FieldAsIntegerByName("X"), 0) << "the failed statement's columns are gone";
    db->CloseStatement();
}

// The second Prepare discards the first statement, so column A is unknown: it reads as 0, counts
// as NULL, and positions past the last column read as empty text.
TEST_F(SQLiteDBTest, PreparingAgainReplacesTheOpenStatement) {
    db->Prepare("SELECT 1 AS A, 2 AS B");
    db->Prepare("SELECT 3 AS B");
    ASSERT_TRUE(db->Next());
    EXPECT_EQ(db->FieldAsIntegerByName("B"), 3);
    EXPECT_EQ(db->FieldAsIntegerByName("A"), 0);
    EXPECT_TRUE(db->FieldIsNullByName("A"));
    EXPECT_EQ(db->FieldAsString(5), "") << "a position beyond the columns reads as NULL";
    db->CloseStatement();
}

// Parameter 2 stays bound across both Execute calls; only parameter 1 is rebound. GetTable lays
// cells out row by row with the header row first, so with 2 columns cell 2 is the first NAME.
// Indexes out of range, and any index after FreeTable, give "".
TEST_F(SQLiteDBTest, ExecuteKeepsValuesThatAreNotBoundAgain) {
    db->Prepare("INSERT INTO T (NAME, VALUE) VALUES (?, ?)");
    db->BindInteger(2, 42);
    for (const char* name : {"x", "y"}) {
        db->BindText(1, name);
        db->Execute();
        EXPECT_EQ(db->Changes(), 1);
    }
    db->CloseStatement();
    db->GetTable("SELECT NAME, VALUE FROM T ORDER BY NAME");
    const char* expected[] = {"NAME", "VALUE", "x", "42", "y", "42"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(db->GetTableCell(i), expected[i]) << i;
    EXPECT_EQ(db->GetTableCell(6), "");
    EXPECT_EQ(db->GetTableCell(-1), "");
    db->FreeTable();
    EXPECT_EQ(db->GetTableCell(0), "");
}

// A new file reports user version 0.
TEST_F(SQLiteDBTest, UserVersion) {
    EXPECT_EQ(db->GetUserVersion(), 0);
    db->SetUserVersion(8);
    EXPECT_EQ(db->GetUserVersion(), 8);
}

// The body raises at the second insert, so the rollback also removes 'kept?'. group_concat then
// yields exactly "kept", the first cell after the one header cell.
TEST_F(SQLiteDBTest, ATransactionRollsBackWhenItsBodyRaises) {
    ExpectRaises(
        [&] {
            db->InTransaction([&] {
                db->ExecSQL("INSERT INTO T (NAME) VALUES ('kept?')");
                db->ExecSQL("INSERT INTO NOWHERE VALUES (1)");
            });
        },
        "SQL error or missing database: no such table");
    db->InTransaction([&] { db->ExecSQL("INSERT INTO T (NAME) VALUES ('kept')"); });
    db->GetTable("SELECT group_concat(NAME) FROM T");
    EXPECT_EQ(db->GetTableCell(1), "kept");
    db->FreeTable();
}

TEST_F(SQLiteDBTest, WithStatementClosesAfterAnError) {
    // The body's own exception reaches the caller unchanged, and the statement is closed anyway,
    // so the following Next has no statement to step.
    EXPECT_THROW(db->WithStatement("SELECT 1", [] { throw std::runtime_error("body"); }),
                 std::runtime_error);
    ExpectRaises([&] { db->Next(); }, "Library used incorrectly");
}

// Inserts the name, and the value when given, through one kept statement.
void AddKept(TSQLiteDB& db, const char* name, std::optional<int> value = std::nullopt) {
    // VALUE is bound only when given. An omitted value reads back as NULL, which shows that
    // earlier runs' bindings are not kept.
    db.WithKeptStatement("INSERT INTO T (NAME, VALUE) VALUES (:NAME, :VALUE)", [&] {
        db.BindTextByName("NAME", name);
        if (value)
            db.BindIntegerByName("VALUE", *value);
        db.Execute();
    });
}

QString KeptNames(TSQLiteDB& db) {
    QString names;
    // Joins "name=value" pairs in name order with commas. ifnull prints an unbound VALUE as
    // "null", and the ALL_ alias is read by name.
    db.WithKeptStatement("SELECT group_concat(NAME || '=' || ifnull(VALUE, 'null')) AS ALL_ "
                         "FROM (SELECT NAME, VALUE FROM T ORDER BY NAME)",
                         [&] {
                             if (db.Next())
                                 names = db.FieldAsStringByName("ALL_");
                         });
    return names;
}

// Each call runs the kept statement again against the current rows. A failed run, here a duplicate
// 'a', does not break later runs, and an ordinary Prepare and Next may run in between.
TEST_F(SQLiteDBTest, AKeptStatementStartsEachRunUnboundAndReadsTheDataOfNow) {
    AddKept(*db, "a", 1);
    EXPECT_EQ(KeptNames(*db), "a=1");
    AddKept(*db, "b");
    EXPECT_EQ(KeptNames(*db), "a=1,b=null") << "nothing of the previous run stays bound";
    ExpectRaises([&] { AddKept(*db, "a", 2); }, "Abort due to constraint violation");
    AddKept(*db, "c", 3);
    EXPECT_EQ(KeptNames(*db), "a=1,b=null,c=3") << "usable again after a failed run";
    db->Prepare("SELECT 5 AS FIVE");
    ASSERT_TRUE(db->Next());
    EXPECT_EQ(db->FieldAsIntegerByName("FIVE"), 5) << "other statements run between kept ones";
    db->CloseStatement();
}

// BackupTo copies the file, and RestoreFrom replaces the open database with that copy. Kept
// statements must not block the restore and must afterwards see the restored rows, where "after"
// is gone.
TEST_F(SQLiteDBTest, KeptStatementsLetTheConnectionCloseForARestore) {
    AddKept(*db, "before", 1);
    const QString copy = dir.filePath("copy.db");
    db->BackupTo(copy, false);
    AddKept(*db, "after", 2);
    EXPECT_EQ(KeptNames(*db), "after=2,before=1");
    db->RestoreFrom(copy);
    EXPECT_EQ(KeptNames(*db), "before=1") << "kept statements run on the restored file";
    AddKept(*db, "again", 3);
    EXPECT_EQ(KeptNames(*db), "again=3,before=1");
}

TEST_F(SQLiteDBTest, CollationsAndFunctions) {
    // The result has one row of six columns, so cells 0 to 5 are headers and 6 to 11 the values.
    // uupper maps ß to SS, ulower lowers Ä, and NULL passes through. USERNOCASE ignores case, USER
    // does not, and USER sorts 'abc' before 'abd'.
    db->GetTable("SELECT uupper('straße'), ulower('ÄB'), uupper(NULL) IS NULL, "
                 "'abc' = 'ABC' COLLATE USERNOCASE, 'abc' = 'ABC' COLLATE USER, "
                 "'abc' < 'abd' COLLATE USER");
    EXPECT_EQ(db->GetTableCell(6), QString::fromUtf8("STRASSE"));
    EXPECT_EQ(db->GetTableCell(7), QString::fromUtf8("äb"));
    EXPECT_EQ(db->GetTableCell(8), "1");
    EXPECT_EQ(db->GetTableCell(9), "1");
    EXPECT_EQ(db->GetTableCell(10), "0");
    EXPECT_EQ(db->GetTableCell(11), "1");
    db->FreeTable();
}

// The file that SetUp created must be readable and writable only by its owner.
TEST_F(SQLiteDBTest, ANewFileIsPrivate) {
    struct stat info {};
    ASSERT_EQ(stat(dir.filePath("test.db").toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace
