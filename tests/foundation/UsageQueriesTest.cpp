/*
 * Checks TVelquarDB's usage queries against a database file in a temporary folder. SetUp fixes the
 * test clock and the week, month and window settings, then inserts adapters and users with fixed
 * IDs. Each test adds USAGE rows through AddUsage, may edit HOUR rows with raw SQL to make an hour
 * off-peak ('N'), ignored ('I') or missing, and then calls the query under test. TearDown clears
 * the clock and restores the settings snapshot, so no test leaves state behind.
 */
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A real database file with two users, an active adapter "eth0", an active adapter named
// with an apostrophe and an inactive one, and the clock at Wednesday 17 January 2024 10:30.
class UsageQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Every query then sees 10:30 on Wednesday 17 January 2024; with WeekStartsOn 1 that week
        // runs from Monday 15 to Sunday 21 January.
        SetClock(QDateTime(QDate(2024, 1, 17), QTime(10, 30)));
        // Kept so TearDown can put back any setting a test changes, such as SlidingWindowHours in
        // the last-hours test.
        settings = TSettings::Instance().Snapshot();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.WeekStartsOn = 1;
            s.MonthStartsOn = 1;
            s.SlidingWindowHours = 24;
        });
        db = std::make_unique<TVelquarDB>(dir.path());
        // A database that fell back to memory fails the test here and prints the reason.
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
        // IDs are fixed because AddUsage refers to them by number; quotes in names are doubled for
        // SQL, and adapter 4, of kind 3, serves the process test.
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
             "(1, 'eth0', 0, 'Wired', 1), (2, 'o''brien net', 0, 'Other', 1), "
             "(3, 'off0', 0, 'Inactive', 0), (4, 'apps', 3, 'Applications', 1);"
             "INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'o''neil')");
    }
    void TearDown() override {
        SetClockForTesting(nullptr);
        TSettings::Instance().Modify([this](TSettingsValues& s) { s = settings; });
    }

    static void SetClock(const QDateTime& now) {
        SetClockForTesting([now] { return now; });
    }
    // Holds the database lock for the call; one string may carry several statements separated by
    // semicolons, and each of them runs.
    void Exec(const QString& sql) {
        TDBLock lock(*db);
        db->ExecSQL(sql);
    }
    // The day goes in as quoted 'YYYY-MM-DD' text; all values are formatted into the statement,
    // not bound.
    void AddUsage(int adapter, int user, const QString& day, int hour, int64_t in, int64_t out) {
        Exec(QString("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                     "VALUES (%1, %2, '%3', %4, %5, %6)")
                 .arg(adapter)
                 .arg(user)
                 .arg(day)
                 .arg(hour)
                 .arg(in)
                 .arg(out));
    }
    // Empty user and adapter names leave that filter off, as the EveryHour case shows by summing
    // both users' rows.
    TUsageTotals JanuaryUsage(THourStatus filter, const QString& user = {},
                              const QString& adapter = {}) {
        return db->GetUsage(filter, user, adapter, EncodeDate(2024, 1, 1), EncodeDate(2024, 1, 31));
    }

    QTemporaryDir dir;
    TSettingsValues settings;
    std::unique_ptr<TVelquarDB> db;
};

// With usage only in February, the sums and DayLo/DayHi are 0, while DateFrom and DateTo still
// echo the range asked.
TEST_F(UsageQueriesTest, ARangeWithoutUsageGivesZerosAndTheRangeAsked) {
    AddUsage(1, 1, "2024-02-05", 10, 7, 7);
    TUsageTotals totals = JanuaryUsage(hsIgnoreHour);
    EXPECT_EQ(totals.DataIn, 0);
    EXPECT_EQ(totals.DataOut, 0);
    EXPECT_EQ(totals.DayLo, 0);
    EXPECT_EQ(totals.DayHi, 0);
    EXPECT_EQ(totals.DateFrom, EncodeDate(2024, 1, 1));
    EXPECT_EQ(totals.DateTo, EncodeDate(2024, 1, 31));
}

// One row of the filter table: Name becomes the test's suffix, an empty User or Adapter means any,
// and In/Out are the expected sums.
struct TFilterCase {
    const char* Name;
    THourStatus Filter;
    const char* User;
    const char* Adapter;
    int64_t In;
    int64_t Out;
};

class UsageFilterTest : public UsageQueriesTest,
                        public ::testing::WithParamInterface<TFilterCase> {};

// Peak hour 10, off-peak hour 3, hour 12 of 10 January (a Wednesday) ignored; the inactive
// adapter's usage and the usage of an hour without a HOUR row never count.
TEST_P(UsageFilterTest, CountsTheMatchingRowsOnly) {
    AddUsage(1, 1, "2024-01-10", 10, 1, 2);
    AddUsage(1, 1, "2024-01-10", 3, 10, 20);
    AddUsage(1, 1, "2024-01-10", 12, 100, 200);
    AddUsage(2, 2, "2024-01-11", 10, 1000, 2000);
    AddUsage(3, 1, "2024-01-11", 10, 10000, 20000);
    AddUsage(1, 2, "2024-01-12", 11, 100000, 200000);
    // Wednesday's hour 12 becomes ignored and Friday 12 January's hour 11 loses its HOUR row, so
    // the 100 and 100000 rows drop out even under hsIgnoreHour; WEEK_DAY counts Sunday as 0.
    Exec("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 3 AND HOUR_DAY = 12;"
         "DELETE FROM HOUR WHERE WEEK_DAY = 5 AND HOUR_DAY = 11");
    const TFilterCase& c = GetParam();
    // Traced: EveryHour 1+10+1000 = 1011 with adapter 3 left out; Peak 1+1000; OffPeak 10; alice
    // 1+10; o'neil only 1000, since that user's 12 January row has no hour; o'neil on eth0
    // therefore 0.
    TUsageTotals totals = JanuaryUsage(c.Filter, c.User, c.Adapter);
    EXPECT_EQ(totals.DataIn, c.In);
    EXPECT_EQ(totals.DataOut, c.Out);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, UsageFilterTest,
    ::testing::Values(TFilterCase{"EveryHour", hsIgnoreHour, "", "", 1011, 2022},
                      TFilterCase{"Peak", hsOnPeakHour, "", "", 1001, 2002},
                      TFilterCase{"OffPeak", hsOffPeakHour, "", "", 10, 20},
                      TFilterCase{"User", hsIgnoreHour, "alice", "", 11, 22},
                      TFilterCase{"UserWithApostrophe", hsIgnoreHour, "o'neil", "", 1000, 2000},
                      TFilterCase{"AdapterWithApostrophe", hsIgnoreHour, "", "o'brien net", 1000,
                                  2000},
                      TFilterCase{"UserAndAdapter", hsOnPeakHour, "o'neil", "eth0", 0, 0},
                      TFilterCase{"InactiveAdapter", hsIgnoreHour, "", "off0", 0, 0}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(UsageQueriesTest, DayLoAndDayHiAreTheFirstAndLastDayWithData) {
    AddUsage(1, 1, "2024-01-09", 10, 1, 1);
    AddUsage(1, 1, "2024-01-20", 10, 1, 1);
    TUsageTotals totals = JanuaryUsage(hsIgnoreHour);
    EXPECT_EQ(totals.DayLo, EncodeDate(2024, 1, 9));
    EXPECT_EQ(totals.DayHi, EncodeDate(2024, 1, 20));
}

// Sunday 14 and Monday 22 fall outside the Monday-to-Sunday week, while hour 23 of Sunday 21 is
// inside: 10 + 100 = 110.
TEST_F(UsageQueriesTest, WeekUsageOnAWednesdayCoversMondayToSunday) {
    AddUsage(1, 1, "2024-01-14", 10, 1, 0);
    AddUsage(1, 1, "2024-01-15", 10, 10, 0);
    AddUsage(1, 1, "2024-01-21", 23, 100, 0);
    AddUsage(1, 1, "2024-01-22", 10, 1000, 0);
    QString caption;
    TUsageTotals totals = db->GetWeekUsage(caption, hsIgnoreHour);
    EXPECT_EQ(totals.DataIn, 110);
    EXPECT_EQ(totals.DateFrom, EncodeDate(2024, 1, 15));
    EXPECT_EQ(totals.DateTo, EncodeDate(2024, 1, 21));
    EXPECT_EQ(caption, FormatDateTime("mmmm, dd yyyy", EncodeDate(2024, 1, 15)) + " - " +
                           FormatDateTime("mmmm, dd yyyy", EncodeDate(2024, 1, 21)));
}

// Day takes 100, month 10+100, year 10+100+1000 including February; all time, 1+10+100 = 111,
// stops at today and leaves the February row out.
TEST_F(UsageQueriesTest, PeriodQueriesCoverThePeriodHoldingToday) {
    AddUsage(1, 1, "2023-12-31", 10, 1, 0);
    AddUsage(1, 1, "2024-01-01", 10, 10, 0);
    AddUsage(1, 1, "2024-01-17", 9, 100, 0);
    AddUsage(1, 1, "2024-02-01", 10, 1000, 0);
    using TQuery =
        TUsageTotals (TVelquarDB::*)(QString&, THourStatus, const QString&, const QString&);
    // The four queries share one signature, so one loop calls each through a member pointer.
    const std::pair<TQuery, int64_t> cases[] = {
        {&TVelquarDB::GetDayUsage, 100},
        {&TVelquarDB::GetMonthUsage, 110},
        {&TVelquarDB::GetYearUsage, 1110},
        {&TVelquarDB::GetAllTimeUsage, 111},
    };
    for (const auto& [query, expected] : cases) {
        QString caption;
        EXPECT_EQ(((*db).*query)(caption, hsIgnoreHour, {}, {}).DataIn, expected);
        EXPECT_FALSE(caption.isEmpty());
    }
}

// All time starts at the first day with data, 3 March 2023, and the caption shows that day in the
// "ddddd" format.
TEST_F(UsageQueriesTest, AllTimeCaptionIsTheFirstDayWithData) {
    AddUsage(1, 1, "2023-03-03", 10, 1, 0);
    AddUsage(1, 1, "2024-01-02", 10, 1, 0);
    QString caption;
    TUsageTotals totals = db->GetAllTimeUsage(caption, hsIgnoreHour);
    EXPECT_EQ(totals.DayLo, EncodeDate(2023, 3, 3));
    EXPECT_EQ(caption, FormatDateTime("ddddd", EncodeDate(2023, 3, 3)));
}

// At 10:30 with a 24-hour window, only hours that began from 10:30 on 16 January count: hour 10 of
// the 16th began at 10:00 and is out, and hour 11 of the 17th has not begun, giving 10+100+1000 =
// 1110.
TEST_F(UsageQueriesTest, LastHoursCountsTheHoursThatBeganWithinTheWindow) {
    AddUsage(1, 1, "2024-01-16", 10, 1, 0);
    AddUsage(1, 1, "2024-01-16", 11, 10, 0);
    AddUsage(1, 1, "2024-01-17", 0, 100, 0);
    AddUsage(1, 1, "2024-01-17", 10, 1000, 0);
    AddUsage(1, 1, "2024-01-17", 11, 10000, 0);
    TUsageTotals totals = db->GetLastHoursUsage(hsIgnoreHour);
    EXPECT_EQ(totals.DataIn, 1110);
    EXPECT_EQ(totals.DayLo, EncodeDate(2024, 1, 16));
    EXPECT_EQ(totals.DayHi, EncodeDate(2024, 1, 17));
    // The sliding window has no date range, so DateFrom and DateTo stay 0.
    EXPECT_EQ(totals.DateFrom, 0);
    EXPECT_EQ(totals.DateTo, 0);
    // Of these rows, only the midnight hour is off-peak in the default hour table.
    EXPECT_EQ(db->GetLastHoursUsage(hsOffPeakHour).DataIn, 100);
    TSettings::Instance().Modify([](TSettingsValues& s) { s.SlidingWindowHours = 1; });
    // A 1-hour window starts at 9:30, so only hour 10 of 17 January, begun at 10:00, is left.
    EXPECT_EQ(db->GetLastHoursUsage(hsIgnoreHour).DataIn, 1000);
}

TEST_F(UsageQueriesTest, ProcessUsageListsApplicationsLargestFirst) {
    AddUsage(4, 1, "2024-01-10", 10, 0, 0);
    AddUsage(4, 1, "2024-01-11", 2, 0, 0);
    // PROCESS_USAGE points at the two USAGE rows as IDs 1 and 2: big sums 300+1 in and 200 out,
    // mid 50/60, small 5/5; the list comes largest first, and the excluded process is still
    // listed.
    Exec("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, EXCLUDED) VALUES "
         "(1, '/usr/bin/small', 'Small', 0), (2, '/usr/bin/big', 'Big', 1), "
         "(3, '/usr/bin/mid', 'Mid', 0);"
         "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
         "(1, 1, 5, 5), (1, 2, 300, 200), (2, 2, 1, 0), (1, 3, 50, 60)");
    auto items =
        db->GetProcessUsage(hsIgnoreHour, {}, {}, EncodeDate(2024, 1, 1), EncodeDate(2024, 1, 31));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].FileName, "/usr/bin/big");
    EXPECT_EQ(items[0].FileDesc, "Big");
    EXPECT_EQ(items[0].DataIn, 301u);
    EXPECT_EQ(items[0].DataOut, 200u);
    EXPECT_TRUE(items[0].Excluded);
    EXPECT_EQ(items[1].FileName, "/usr/bin/mid");
    EXPECT_FALSE(items[1].Excluded);
    EXPECT_EQ(items[2].FileName, "/usr/bin/small");
    // On peak hours for alice on 'apps', usage 2 at hour 2 of 11 January drops out, leaving big
    // with 300; all three processes remain because each has usage 1.
    auto peak = db->GetProcessUsage(hsOnPeakHour, "alice", "apps", EncodeDate(2024, 1, 1),
                                    EncodeDate(2024, 1, 31));
    ASSERT_EQ(peak.size(), 3u);
    EXPECT_EQ(peak[0].DataIn, 300u);
}

TEST_F(UsageQueriesTest, HourStatusIsReadOncePerHourAndAgainAfterInvalidation) {
    // Hour 10 of Wednesday is made off-peak and read. Changing it to ignored is not seen until
    // InvalidateHourStatus; hour 11 is read afresh as peak, and a missing HOUR row (Sunday hour 3)
    // reads as ignored.
    Exec("UPDATE HOUR SET STATUS = 'N' WHERE WEEK_DAY = 3 AND HOUR_DAY = 10");
    EXPECT_EQ(db->CurrentHourStatus(), hsOffPeakHour);
    Exec("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 3 AND HOUR_DAY = 10");
    EXPECT_EQ(db->CurrentHourStatus(), hsOffPeakHour);
    db->InvalidateHourStatus();
    EXPECT_EQ(db->CurrentHourStatus(), hsIgnoreHour);
    SetClock(QDateTime(QDate(2024, 1, 17), QTime(11, 0)));
    EXPECT_EQ(db->CurrentHourStatus(), hsOnPeakHour);
    Exec("DELETE FROM HOUR WHERE WEEK_DAY = 0 AND HOUR_DAY = 3");
    SetClock(QDateTime(QDate(2024, 1, 21), QTime(3, 0)));
    EXPECT_EQ(db->CurrentHourStatus(), hsIgnoreHour);
}

TEST_F(UsageQueriesTest, TheHourStatusOfTheSameHourOnAnotherDayIsReadAgain) {
    Exec("UPDATE HOUR SET STATUS = 'N' WHERE WEEK_DAY = 3 AND HOUR_DAY = 10");
    EXPECT_EQ(db->CurrentHourStatus(), hsOffPeakHour);
    SetClock(QDateTime(QDate(2024, 1, 18), QTime(10, 30))); // resumed a day later
    EXPECT_EQ(db->CurrentHourStatus(), hsOnPeakHour);
}

// A failed read is not cached: the next call in the same hour reads again.
TEST_F(UsageQueriesTest, AFailedHourStatusReadIsTriedAgain) {
    // Wednesday's hour 10 is peak in the untouched table, and the retry returns that once the
    // table has its name back.
    Exec("ALTER TABLE HOUR RENAME TO HOUR_AWAY");
    EXPECT_THROW(db->CurrentHourStatus(), ESQLiteException);
    Exec("ALTER TABLE HOUR_AWAY RENAME TO HOUR");
    EXPECT_EQ(db->CurrentHourStatus(), hsOnPeakHour);
}

TEST_F(UsageQueriesTest, AFailingQueryRaisesAndReleasesTheLock) {
    // Dropping the view and renaming HOUR breaks both query paths; CheckLocked raising afterwards
    // shows that neither failed query kept the lock.
    Exec("DROP VIEW USAGE_WITH_STATUS; ALTER TABLE HOUR RENAME TO HOUR_AWAY");
    EXPECT_THROW(JanuaryUsage(hsIgnoreHour), ESQLiteException);
    EXPECT_THROW(db->GetLastHoursUsage(hsIgnoreHour), ESQLiteException);
    EXPECT_THROW(db->CheckLocked(), ESQLiteException);
}

} // namespace
