// The usage queries answer from the in-memory daily totals and from the database together;
// every answer must equal what the plain queries over the usage view give, over a generated
// database with a peak-hour grid that differs by week day, unmetered and missing hours, an
// inactive adapter and two users, and after every kind of change to what the view reads.
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "TestNames.h"
#include "UsageGenerator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace {

// Fixed "today" for every test. SetUp pins the clock to 10:30 on this day. The generated data ends
// two days later, so some rows lie in the future. The literal dates used by the changes below
// (February, early March) are past days relative to it.
const QDate kToday(2024, 3, 15);

// One combination of hour filter, user name and adapter name. It is passed unchanged both to the
// usage queries under test and to FilterLines and BindNameFilters for the reference SQL; an empty
// name is passed as it is.
struct TCachedQuery {
    THourStatus Filter;
    QString User;
    QString Adapter;
};

// Label appended to every failed expectation, naming the filter by its numeric value together with
// both names.
std::string Describe(const TCachedQuery& q) {
    return "filter " + std::to_string(q.Filter) + " user '" + q.User.toStdString() + "' adapter '" +
           q.Adapter.toStdString() + "'";
}

// Query set shared by all tests: each hour filter alone, each name filter alone, a combination,
// the adapter switched off in SetUpTestSuite, and the name 'nobody', which the UserRenamed change
// later gives to user1. It is built once, on the first call.
const std::vector<TCachedQuery>& Queries() {
    static const std::vector<TCachedQuery> queries = {
        {hsIgnoreHour, {}, {}},      {hsOnPeakHour, {}, {}},       {hsOffPeakHour, {}, {}},
        {hsIgnoreHour, "user1", {}}, {hsIgnoreHour, {}, "eth1"},   {hsOnPeakHour, "user0", "eth0"},
        {hsIgnoreHour, {}, "eth2"},  {hsIgnoreHour, "nobody", {}},
    };
    return queries;
}

// Each test works on its own copy of the generated file in a fresh temporary directory, with clock
// and settings pinned in SetUp and restored in TearDown, so a change made by one test never
// reaches another.
class UsageCacheTest : public ::testing::Test {
public:
    // The generated database is made once and copied for each test.
    static void SetUpTestSuite() {
        // The source directory lives for the whole suite; TearDownTestSuite releases it.
        source = std::make_unique<QTemporaryDir>();
        TVelquarDB db(source->path());
        TUsageGenerator generator;
        generator.Days = 60;
        generator.Adapters = 3;
        generator.Users = 2;
        // The last generated day lies past kToday, so the future ranges below find rows for the
        // first two days.
        generator.LastDay = ToDateTime(kToday.addDays(2));
        generator.MaxBytes = 1000000;
        generator.Fill(db);
        TDBLock lock(db);
        // These edits shape what USAGE_WITH_STATUS reads: one inactive adapter, a different status
        // for all of week day 0 and for some single hours, and a hole in the hour grid for week
        // day 3 at noon.
        db.ExecSQL("UPDATE ADAPTER SET ACTIVE = 0 WHERE NAME = 'eth2';"
                   "UPDATE HOUR SET STATUS = 'N' WHERE WEEK_DAY = 0;"
                   "UPDATE HOUR SET STATUS = 'I' WHERE HOUR_DAY IN (3, 4) OR (WEEK_DAY = 6 AND "
                   "HOUR_DAY = 20);"
                   "DELETE FROM HOUR WHERE WEEK_DAY = 3 AND HOUR_DAY = 12;");
    }
    static void TearDownTestSuite() { source.reset(); }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Copying the finished file keeps each test independent without generating 60 days again.
        ASSERT_TRUE(QFile::copy(QDir(source->path()).filePath(TVelquarDB::kFileName),
                                dir.filePath(TVelquarDB::kFileName)));
        SetClockForTesting([] { return QDateTime(kToday, QTime(10, 30)); });
        // The snapshot lets TearDown restore every setting, including SlidingWindowHours, which is
        // set here and again by LastHoursTest.
        settings = TSettings::Instance().Snapshot();
        TSettings::Instance().Modify([](TSettingsValues& s) { s.SlidingWindowHours = 30; });
        db = std::make_unique<TVelquarDB>(dir.path());
        // Makes sure the tests run against the file and not an in-memory fallback; the message
        // shows why a fallback was taken.
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
    }
    void TearDown() override {
        db.reset();
        // The clock hook is cleared and the settings are written back, so later suites see neither
        // the pinned time nor the changed window.
        SetClockForTesting(nullptr);
        TSettings::Instance().Modify([this](TSettingsValues& s) { s = settings; });
    }

    void Exec(const QString& sql) {
        // Every statement runs under the connection lock; the change lambdas use this helper.
        TDBLock lock(*db);
        db->ExecSQL(sql);
    }

    // The plain query over the view, as the usage queries read it without any cache.
    TUsageTotals Reference(const TCachedQuery& q, TDateTime from, TDateTime to) {
        // COALESCE turns an empty match into zeros and day 0.
        // DailyTotalsEqualThePlainQueryOfEachDay reads a DayLo of 0 as "no rows on this day".
        TUsageTotals totals;
        TDBLock lock(*db);
        // FilterLines text continues the WHERE clause after a newline. BindNameFilters must bind
        // the parameters those lines use.
        db->WithStatement(
            "SELECT COALESCE(SUM(DATA_IN), 0), COALESCE(SUM(DATA_OUT), 0), COALESCE(MIN(DAY), "
            "0) AS DAY_LO, COALESCE(MAX(DAY), 0) AS DAY_HI FROM USAGE_WITH_STATUS WHERE DAY "
            "BETWEEN :DAY_LO AND :DAY_HI\n" +
                FilterLines(q.Filter, q.User, q.Adapter),
            [&] {
                db->BindDateByName("DAY_LO", from);
                db->BindDateByName("DAY_HI", to);
                BindNameFilters(*db, q.User, q.Adapter);
                // An aggregate without GROUP BY always returns exactly one row, so Next must
                // succeed even when nothing matches.
                ASSERT_TRUE(db->Next());
                totals.DataIn = db->FieldAsInt64(0);
                totals.DataOut = db->FieldAsInt64(1);
                totals.DayLo = db->FieldAsDateByName("DAY_LO");
                totals.DayHi = db->FieldAsDateByName("DAY_HI");
            });
        // The requested bounds are echoed back, so GetUsage must report exactly the same bounds.
        totals.DateFrom = from;
        totals.DateTo = to;
        return totals;
    }

    static void ExpectEqual(const TUsageTotals& actual, const TUsageTotals& expected,
                            const std::string& what) {
        // Plain EXPECTs are used so that every field that differs is reported, not only the first.
        EXPECT_EQ(actual.DataIn, expected.DataIn) << what;
        EXPECT_EQ(actual.DataOut, expected.DataOut) << what;
        EXPECT_EQ(actual.DayLo, expected.DayLo) << what;
        EXPECT_EQ(actual.DayHi, expected.DayHi) << what;
        EXPECT_EQ(actual.DateFrom, expected.DateFrom) << what;
        EXPECT_EQ(actual.DateTo, expected.DateTo) << what;
    }

    // Ranges before today, across today, from today on and in the future.
    void ExpectAllRangesMatch(const std::string& when) {
        const TDateTime today = ToDateTime(kToday);
        // The ranges are: from day 0, fully past, across today, today alone, future past the last
        // generated day, yesterday, and a reversed range. BETWEEN matches nothing for the reversed
        // one, so the reference gives 0, 0, 0, 0 with DateFrom today-10 and DateTo today-20.
        const std::vector<std::pair<TDateTime, TDateTime>> ranges = {{0, today},
                                                                     {today - 40, today - 10},
                                                                     {today - 5, today + 5},
                                                                     {today, today},
                                                                     {today + 1, today + 30},
                                                                     {today - 1, today - 1},
                                                                     {today - 10, today - 20}};
        // Eight queries times seven ranges gives 56 comparisons per call, each labelled with the
        // moment, the query and the day numbers.
        for (const TCachedQuery& q : Queries())
            for (const auto& [from, to] : ranges)
                ExpectEqual(db->GetUsage(q.Filter, q.User, q.Adapter, from, to),
                            Reference(q, from, to),
                            when + ", " + Describe(q) + ", days " + std::to_string(from) + ".." +
                                std::to_string(to));
    }

    static inline std::unique_ptr<QTemporaryDir> source;
    QTemporaryDir dir;
    TSettingsValues settings;
    std::unique_ptr<TVelquarDB> db;
};

TEST_F(UsageCacheTest, TotalsEqualThePlainQueries) {
    // The second read runs on whatever state the first one left behind, and it must still equal
    // the plain queries.
    ExpectAllRangesMatch("first read");
    ExpectAllRangesMatch("second read");
}

TEST_F(UsageCacheTest, DailyTotalsEqualThePlainQueryOfEachDay) {
    const TDateTime today = ToDateTime(kToday);
    for (const TCachedQuery& q : Queries()) {
        // The range reaches beyond the generated days on both sides, so empty days occur at both
        // ends.
        const std::vector<TUsageTotals> days =
            db->GetDailyUsage(q.Filter, q.User, q.Adapter, today - 100, today + 10);
        auto day = days.begin();
        // Walks every day and advances through the returned list only on days where the reference
        // finds rows. This means the list must be in day order and hold no empty days.
        for (TDateTime d = today - 100; d <= today + 10; d += 1) {
            const TUsageTotals expected = Reference(q, d, d);
            if (expected.DayLo == 0)
                continue;
            // Stops this test if GetDailyUsage returned fewer entries than there are days with
            // rows.
            ASSERT_NE(day, days.end()) << Describe(q);
            ExpectEqual(*day, expected, Describe(q) + " day " + std::to_string(d));
            ++day;
        }
        // Catches extra entries after the last day with rows.
        EXPECT_EQ(day, days.end()) << Describe(q);
    }
}

// A named edit applied between two full comparisons; its Name also names the test instance.
struct TChange {
    const char* Name;
    std::function<void(UsageCacheTest&)> Apply;
};

class UsageCacheChangeTest : public UsageCacheTest,
                             public ::testing::WithParamInterface<TChange> {};

TEST_P(UsageCacheChangeTest, AnswersFollowTheChange) {
    // The first pass lets any cached state form, so the pass after the change checks that this
    // state follows the edit.
    ExpectAllRangesMatch("before");
    GetParam().Apply(*this);
    ExpectAllRangesMatch(std::string("after ") + GetParam().Name);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UsageCacheChangeTest,
    ::testing::Values(
        TChange{"PastRowUpdated",
                [](UsageCacheTest& test) {
                    // A single past day, well before kToday.
                    test.Exec("UPDATE USAGE SET DATA_IN = DATA_IN + 7 WHERE DAY = '2024-02-01'");
                }},
        TChange{"PastDayDeleted",
                [](UsageCacheTest& test) {
                    // Removes whole past days from the start of the data.
                    test.Exec("DELETE FROM USAGE WHERE DAY < '2024-01-25'");
                }},
        TChange{"EverythingDeleted",
                [](UsageCacheTest& test) {
                    // Empties the table, so every answer must drop to zeros and day 0.
                    test.Exec("DELETE FROM USAGE");
                }},
        TChange{"PastHourAdded",
                [](UsageCacheTest& test) {
                    // Deletes an hour and then inserts it again for adapter 1 and user 1, with the
                    // new values 5 and 6.
                    test.Exec("DELETE FROM USAGE WHERE DAY = '2024-02-02' AND HOUR = 23;"
                              "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                              "DATA_OUT) VALUES (1, 1, '2024-02-02', 23, 5, 6)");
                }},
        TChange{"PastHourSavedTwice",
                [](UsageCacheTest& test) {
                    // The ON CONFLICT target needs a unique index on these four columns. On the
                    // second run the row conflicts, so 100 and 200 are added again rather than
                    // inserted as a second row.
                    for (int save = 0; save < 2; ++save)
                        test.Exec("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, "
                                  "DATA_OUT) VALUES (1, 1, '2024-02-03', 5, 100, 200) ON "
                                  "CONFLICT(ADAPTER_ID, USER_ID, DAY, HOUR) DO UPDATE SET DATA_IN "
                                  "= DATA_IN + excluded.DATA_IN, DATA_OUT = DATA_OUT + "
                                  "excluded.DATA_OUT");
                }},
        TChange{"TodaySaved",
                [](UsageCacheTest& test) {
                    // Changes today, which lies inside the pinned sliding window.
                    test.Exec("UPDATE USAGE SET DATA_OUT = DATA_OUT + 9 WHERE DAY = '2024-03-15'");
                }},
        TChange{"AdapterSwitchedOff",
                [](UsageCacheTest& test) {
                    // eth1 is one of the adapter filters in Queries.
                    test.Exec("UPDATE ADAPTER SET ACTIVE = 0 WHERE NAME = 'eth1'");
                }},
        TChange{"UserRenamed",
                [](UsageCacheTest& test) {
                    // After the rename, the 'user1' query matches nothing and the 'nobody' query
                    // matches what user1 had.
                    test.Exec("UPDATE USER SET NAME = 'nobody' WHERE NAME = 'user1'");
                }},
        TChange{"PeakHoursChanged",
                [](UsageCacheTest& test) {
                    // A change to the hour grid changes the peak split on every day with that week
                    // day, without touching USAGE.
                    test.Exec("UPDATE HOUR SET STATUS = 'P' WHERE WEEK_DAY = 0 AND HOUR_DAY = 7");
                }},
        TChange{"ChangeRolledBack",
                [](UsageCacheTest& test) {
                    // The lock is held across the whole transaction; ExpectAllRangesMatch inside
                    // takes TDBLock again while this one is held.
                    TDBLock lock(*test.db);
                    test.db->BeginTransaction();
                    test.db->ExecSQL("UPDATE USAGE SET DATA_IN = 0 WHERE DAY < '2024-03-01'");
                    // Answers inside the transaction must include the uncommitted zeros. After
                    // Rollback, the "after" pass must see the old values again.
                    test.ExpectAllRangesMatch("inside the transaction");
                    test.db->Rollback();
                }},
        TChange{"ClockMovedBack",
                [](UsageCacheTest& test) {
                    // Today is 2024-03-12 at 09:00 while the write is made, then the clock returns
                    // to the usual moment before the check.
                    SetClockForTesting([] { return QDateTime(kToday.addDays(-3), QTime(9, 0)); });
                    test.Exec("UPDATE USAGE SET DATA_IN = DATA_IN + 1 WHERE DAY = '2024-03-12'");
                    SetClockForTesting([] { return QDateTime(kToday, QTime(10, 30)); });
                }},
        TChange{"AdapterDeleted",
                [](UsageCacheTest& test) {
                    // eth0 appears in the combined query of Queries.
                    test.Exec("DELETE FROM ADAPTER WHERE NAME = 'eth0'");
                }},
        TChange{"RowReplacedOnAnotherDay",
                [](UsageCacheTest& test) {
                    // INSERT OR REPLACE with an existing ID drops the old row and writes one on a
                    // much earlier day. One day loses an hour and a day earlier than the rest of
                    // the data gains one.
                    test.Exec("INSERT OR REPLACE INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, "
                              "DATA_IN, DATA_OUT) SELECT ID, ADAPTER_ID, USER_ID, '2023-12-31', "
                              "5, 70, 80 FROM USAGE WHERE DAY = '2024-02-10' AND HOUR = 15 AND "
                              "ADAPTER_ID = 1 AND USER_ID = 1");
                }},
        TChange{"OtherConnectionWrote",
                [](UsageCacheTest& test) {
                    // A second connection on the same file makes a write that the tested
                    // connection never issued.
                    TVelquarDB other(test.dir.path());
                    TDBLock lock(other);
                    other.ExecSQL("UPDATE USAGE SET DATA_IN = 1 WHERE DAY = '2024-01-20'");
                }}),
    [](const ::testing::TestParamInfo<TChange>& param) { return param.param.Name; });

// A change of past days reads only those days again, also while the cache is still being
// filled slice by slice; the answers stay those of the plain queries.
TEST_F(UsageCacheTest, PastChangesReadOnlyTheirDays) {
    // The cache is driven directly, so the test can fill it one slice at a time and read
    // PatchedDays.
    TUsageDayCache cache;
    // Lists every day the cache yields over a range wide enough to hold all data, as day, in and
    // out.
    const auto days = [&](const TCachedQuery& q) {
        std::vector<std::tuple<int32_t, int64_t, int64_t>> result;
        TDBLock lock(*db);
        cache.ForEachDay(*db, q.Filter, q.User, q.Adapter, 0, 1000000, [&](const TDayUsage& d) {
            result.emplace_back(d.Day, d.DataIn, d.DataOut);
        });
        return result;
    };
    const auto expectPlain = [&](const std::string& when) {
        for (const TCachedQuery& q : Queries()) {
            std::vector<std::tuple<int32_t, int64_t, int64_t>> expected;
            {
                TDBLock lock(*db);
                // The reference groups by day in day order. "WHERE 1" gives the appended filter
                // lines a clause to continue.
                db->WithStatement(
                    "SELECT DAY, SUM(DATA_IN), SUM(DATA_OUT) FROM "
                    "USAGE_WITH_STATUS WHERE 1\n" +
                        FilterLines(q.Filter, q.User, q.Adapter) + "GROUP BY DAY ORDER BY DAY",
                    [&] {
                        BindNameFilters(*db, q.User, q.Adapter);
                        while (db->Next())
                            expected.emplace_back(int32_t(db->FieldAsDate(0)), db->FieldAsInt64(1),
                                                  db->FieldAsInt64(2));
                    });
            }
            EXPECT_EQ(days(q), expected) << when << ", " << Describe(q);
        }
    };
    {
        TDBLock lock(*db);
        // BuildStep returns false while slices remain; the test needs at least one slice still
        // unread.
        ASSERT_FALSE(cache.BuildStep(*db)) << "the test needs more than one slice";
    }
    // Of the two edited days, only one lies in the slice already read, so only that one counts as
    // read again.
    Exec("UPDATE USAGE SET DATA_IN = DATA_IN + 11 WHERE DAY IN ('2024-01-20', '2024-03-10')");
    expectPlain("changed while filling");
    EXPECT_EQ(cache.PatchedDays(), 1u) << "only the day of the read slice is read again";
    // One day is changed and another loses part of its hours. Once the cache is full, both are
    // read again, taking the count from 1 to 3.
    Exec("UPDATE USAGE SET DATA_OUT = DATA_OUT + 3 WHERE DAY = '2024-02-05';"
         "DELETE FROM USAGE WHERE DAY = '2024-02-06' AND HOUR > 12");
    expectPlain("changed when filled");
    EXPECT_EQ(cache.PatchedDays(), 3u);
}

// The background fill and queries of the user-interface thread share the connection.
TEST_F(UsageCacheTest, WarmedInTheBackground) {
    // Starts the background fill, so the queries below run while it may still be working.
    db->WarmUsageCache();
    Exec("UPDATE USAGE SET DATA_IN = DATA_IN + 5 WHERE DAY = '2024-01-22'");
    ExpectAllRangesMatch("while warming");
    // Polls every 5 ms with no time limit until the fill reports ready.
    while (!db->UsageCacheReady())
        QThread::msleep(5);
    Exec("UPDATE USAGE SET DATA_IN = DATA_IN + 5 WHERE DAY = '2024-03-01'");
    ExpectAllRangesMatch("after warming");
}

// The last hours' total reads only the days that can hold them; it must still count exactly
// the hours whose start lies within the window.
class LastHoursTest : public UsageCacheTest,
                      public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LastHoursTest, EqualsTheWholeTableCondition) {
    const int hours = std::get<0>(GetParam());
    const int minute = std::get<1>(GetParam());
    SetClockForTesting([minute] { return QDateTime(kToday, QTime(10, 0).addSecs(minute * 60)); });
    TSettings::Instance().Modify([hours](TSettingsValues& s) { s.SlidingWindowHours = hours; });
    for (const TCachedQuery& q : Queries()) {
        TUsageTotals expected;
        TDBLock lock(*db);
        // An hour counts when its start, day plus hour, lies 0 to HOURS hours before NOW,
        // inclusive. With a window of 1 at 10:00, hours 9 and 10 count. At 10:30, hour 9 is 1.5
        // hours back, so only hour 10 counts. Later hours give negative values and are left out.
        db->WithStatement(
            "SELECT COALESCE(SUM(DATA_IN), 0), COALESCE(SUM(DATA_OUT), 0), COALESCE(MIN(DAY), "
            "0) AS DAY_LO, COALESCE(MAX(DAY), 0) AS DAY_HI FROM USAGE_WITH_STATUS WHERE "
            "(julianday(:NOW) - julianday(datetime(day, '+' || hour || ' hour'))) * 24 BETWEEN "
            "0 AND :HOURS\n" +
                FilterLines(q.Filter, q.User, q.Adapter),
            [&] {
                // Now() returns the clock pinned just above.
                db->BindDateTimeByName("NOW", Now());
                db->BindDoubleByName("HOURS", hours);
                BindNameFilters(*db, q.User, q.Adapter);
                ASSERT_TRUE(db->Next());
                expected.DataIn = db->FieldAsInt64(0);
                expected.DataOut = db->FieldAsInt64(1);
                expected.DayLo = db->FieldAsDateByName("DAY_LO");
                expected.DayHi = db->FieldAsDateByName("DAY_HI");
            });
        ExpectEqual(db->GetLastHoursUsage(q.Filter, q.User, q.Adapter), expected, Describe(q));
    }
}

// Windows of 0, 1, 24, 49 and 960 hours, each taken on the hour and at half past, give ten cases.
INSTANTIATE_TEST_SUITE_P(WindowsAndMoments, LastHoursTest,
                         ::testing::Combine(::testing::Values(0, 1, 24, 49, 24 * 40),
                                            ::testing::Values(0, 30)),
                         NamedBy([](const std::tuple<int, int>& c) {
                             // Gives readable instance names such as 49_hours_at_minute_30.
                             return std::to_string(std::get<0>(c)) + "_hours_at_minute_" +
                                    std::to_string(std::get<1>(c));
                         }));

} // namespace
