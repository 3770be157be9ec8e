/*
 * Tests the quota calculations against a real usage database. The cases cover which hourly USAGE
 * rows each period kind, peak split and traffic direction count, and how Check turns usage and
 * allowance into percentage text and a threshold result. They also cover how allowances scale with
 * unit and volume base, and the period ranges, texts and descriptions. The QuotaTest fixture
 * installs a fixed clock, settings and a file-backed database before each test and restores them
 * afterwards. Tests add usage rows, set the definition through Define and then read results back
 * from Quota().
 */
#include "Core.DB.h"
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Lang.h"
#include "Core.Quota.h"
#include "Core.Settings.h"
#include "FixedSettingsSources.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <limits>

namespace {

// Binary gigabyte: the size of quGB while VolumeMult is 0, as the allowance test confirms.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// A real usage database file as the process-wide database, the clock at Wednesday
// 17 January 2024 10:30, weeks from Monday, billing months from the 1st, a 24-hour window
// and the notice threshold at 75 percent.
class QuotaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        SetClockForTesting([] { return QDateTime(QDate(2024, 1, 17), QTime(10, 30)); });
        // Snapshot taken before any change so TearDown can restore every setting, not just the
        // ones altered here.
        saved = TSettings::Instance().Snapshot();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.WeekStartsOn = 1;
            s.MonthStartsOn = 1;
            s.SlidingWindowHours = 24;
            s.QuotaNotifyThreshold = 75;
            // VolumeMult 0 selects binary multiples (1024); 1 selects decimal multiples (1000).
            s.Hidden.VolumeMult = 0;
        });
        auto db = std::make_unique<TVelquarDB>(dir.path());
        // A database that fell back to memory would not exercise the file, so the test stops and
        // prints the reason.
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
        TVelquarDB::SetInstanceForTesting(std::move(db));
        // Every AddUsage row refers to adapter 1 and user 1, so both must exist first.
        Exec("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', "
             "1); INSERT INTO USER (ID, NAME) VALUES (1, 'alice')");
    }
    void TearDown() override {
        // The quota object is freed before the database instance is cleared; then the clock and
        // settings are put back, so no state leaks into the next test.
        TQuota::FreeInstance();
        TVelquarDB::SetInstanceForTesting(nullptr);
        SetClockForTesting(nullptr);
        TSettings::Instance().Modify([this](TSettingsValues& s) { s = saved; });
    }

    static void Exec(const QString& sql) {
        TDBLock lock(TVelquarDB::Instance());
        TVelquarDB::Instance().ExecSQL(sql);
    }
    // DATA_IN counts as downloads and DATA_OUT as uploads: DailyDownloads is 1 + 10 = 11 and
    // DailyUploads is 2 + 20 = 22.
    static void AddUsage(const QString& day, int hour, uint64_t in, uint64_t out) {
        Exec(QString("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                     "VALUES (1, 1, '%1', %2, %3, %4)")
                 .arg(day)
                 .arg(hour)
                 .arg(in)
                 .arg(out));
    }
    // Sets all six quota settings so no test inherits an earlier definition; offPeak defaults to
    // 0, which matters only with on/off-peak hours.
    static void Define(TQuotaKind kind, TQuotaHours hours, TQuotaTraffic traffic, TQuotaUnit unit,
                       uint32_t onPeak, uint32_t offPeak = 0) {
        Quota().SetKind(kind);
        Quota().SetHours(hours);
        Quota().SetTraffic(traffic);
        Quota().SetQuotaUnit(unit);
        Quota().SetOnPeakAllowance(onPeak);
        Quota().SetOffPeakAllowance(offPeak);
    }

    QTemporaryDir dir;
    TSettingsValues saved;
};

struct TUsageCase {
    const char* Name;
    TQuotaKind Kind;
    TQuotaHours Hours;
    TQuotaTraffic Traffic;
    uint64_t Used;
    uint64_t UsedOffPeak;
};

class QuotaUsageTest : public QuotaTest, public ::testing::WithParamInterface<TUsageCase> {};

// Today peak (hour 10) and off-peak (hour 3); Monday of this week; yesterday 11:00, within
// the last 24 hours; earlier this month; last year.
TEST_P(QuotaUsageTest, CountsThePeriodHoursAndTraffic) {
    AddUsage("2024-01-17", 10, 1, 2);
    AddUsage("2024-01-17", 3, 10, 20);
    AddUsage("2024-01-15", 12, 100, 200);
    // 11:00 yesterday is after 10:30 yesterday, so this row is inside the 24-hour window but
    // outside Daily.
    AddUsage("2024-01-16", 11, 100000, 200000);
    AddUsage("2024-01-02", 12, 1000, 2000);
    AddUsage("2023-12-31", 12, 10000, 20000);
    const TUsageCase& c = GetParam();
    Define(c.Kind, c.Hours, c.Traffic, quMB, 1);
    // Seeded with 99 so a GetUsage that left an output untouched fails instead of passing on a
    // zero.
    uint64_t used = 99, usedOffPeak = 99;
    Quota().GetUsage(used, usedOffPeak);
    EXPECT_EQ(used, c.Used);
    EXPECT_EQ(usedOffPeak, c.UsedOffPeak);
}

// Hour 3 is off-peak; hours 10 to 12 are peak. Weekly is today 33 + Monday 300 + yesterday 300000
// = 300333, and Monthly adds January 2's 3000. LastHours is 33 + 300000 = 300033.
// WeeklySplitDownloads takes peak 1 + 100 + 100000 = 101101 less Monday's uploads, giving 100101,
// with off-peak 10.
INSTANTIATE_TEST_SUITE_P(
    Usage, QuotaUsageTest,
    ::testing::Values(
        TUsageCase{"Daily", qkDaily, qhFlatRate, qtAll, 33, 0},
        TUsageCase{"DailyDownloads", qkDaily, qhFlatRate, qtDownloads, 11, 0},
        TUsageCase{"DailyUploads", qkDaily, qhFlatRate, qtUploads, 22, 0},
        TUsageCase{"Weekly", qkWeekly, qhFlatRate, qtAll, 300333, 0},
        TUsageCase{"Monthly", qkMonthly, qhFlatRate, qtAll, 303333, 0},
        TUsageCase{"LastHours", qkLastHours, qhFlatRate, qtAll, 300033, 0},
        TUsageCase{"DailySplit", qkDaily, qhOnOffPeak, qtAll, 3, 30},
        TUsageCase{"WeeklySplitDownloads", qkWeekly, qhOnOffPeak, qtDownloads, 100101, 10},
        TUsageCase{"LastHoursSplitUploads", qkLastHours, qhOnOffPeak, qtUploads, 200002, 20}),
    [](const auto& test) { return std::string(test.param.Name); });

struct TCheckCase {
    const char* Name;
    TQuotaHours Hours;
    uint32_t OnPeak;
    uint32_t OffPeak;
    uint64_t PeakBytes;
    uint64_t OffPeakBytes;
    const char* Text;
    bool Reached;
};

class QuotaCheckTest : public QuotaTest, public ::testing::WithParamInterface<TCheckCase> {};

// Both rows fall on January 10, inside the monthly period; hour 10 is peak and hour 3 is off-peak,
// so flat-rate cases add them.
TEST_P(QuotaCheckTest, PercentagesTextAndThreshold) {
    const TCheckCase& c = GetParam();
    AddUsage("2024-01-10", 10, c.PeakBytes, 0);
    AddUsage("2024-01-10", 3, c.OffPeakBytes, 0);
    Define(qkMonthly, c.Hours, qtAll, quGB, c.OnPeak, c.OffPeak);
    QString text;
    EXPECT_EQ(Quota().Check(text), c.Reached);
    EXPECT_EQ(text, c.Text);
}

// Under flat rate, 6 GiB + 2 GiB of 10 GB gives 80%, which meets the 75 threshold. Halves go to
// the even percentage: 12.5 becomes 12 and 37.5 becomes 38. A zero allowance counts as 100% used.
// In split mode each share is shown, and either one reaching 75 sets the result.
INSTANTIATE_TEST_SUITE_P(
    Check, QuotaCheckTest,
    ::testing::Values(
        TCheckCase{"EightyPercent", qhFlatRate, 10, 0, 6 * kGiB, 2 * kGiB, "80%", true},
        TCheckCase{"OneEighthRoundsDown", qhFlatRate, 8, 0, kGiB, 0, "12%", false},
        TCheckCase{"ThreeEighthsRoundsUp", qhFlatRate, 8, 0, 3 * kGiB, 0, "38%", false},
        TCheckCase{"AtTheThreshold", qhFlatRate, 4, 0, 3 * kGiB, 0, "75%", true},
        TCheckCase{"NoAllowance", qhFlatRate, 0, 0, 0, 0, "100%", true},
        // 99.6 % would round up to a quota used up.
        TCheckCase{"ShortOfTheAllowanceStaysBelowAHundred", qhFlatRate, 1, 0, kGiB - kGiB / 256, 0,
                   "99%", true},
        TCheckCase{"UsedUpExactly", qhFlatRate, 1, 0, kGiB, 0, "100%", true},
        TCheckCase{"SplitOffPeakWithoutAllowance", qhOnOffPeak, 10, 0, kGiB, 0,
                   "10% peak / 100% off-peak", true},
        TCheckCase{"SplitBelow", qhOnOffPeak, 10, 4, kGiB, kGiB, "10% peak / 25% off-peak", false},
        TCheckCase{"SplitPeakReached", qhOnOffPeak, 1, 4, kGiB, 0, "100% peak / 0% off-peak",
                   true}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(QuotaTest, AllowanceFollowsTheVolumeBaseAndUnit) {
    const struct {
        uint8_t VolumeMult;
        TQuotaUnit Unit;
        uint32_t Allowance;
        uint64_t Bytes;
    } cases[] = {
        {0, quMB, 3, 3ull * 1024 * 1024},
        {0, quGB, 10, 10 * kGiB},
        {0, quTB, 2, 2 * kGiB * 1024},
        {1, quGB, 1, 1000000000ull},
        {1, quTB, 5, 5000000000000ull},
        {0, quTB, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max()},
    };
    // Each pass sets a new VolumeMult and unit. For example, 5 TB decimal is 5 × 1000^4 =
    // 5000000000000 bytes, and 4294967295 binary TB exceeds 2^64, so the expected value is the
    // uint64 maximum.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.VolumeMult) << " " << int(c.Unit));
        TSettings::Instance().Modify(
            [&](TSettingsValues& s) { s.Hidden.VolumeMult = c.VolumeMult; });
        Define(qkDaily, qhOnOffPeak, qtAll, c.Unit, c.Allowance, c.Allowance);
        uint64_t onPeak = 0, offPeak = 0;
        Quota().GetAllowance(onPeak, offPeak);
        EXPECT_EQ(onPeak, c.Bytes);
        EXPECT_EQ(offPeak, c.Bytes);
    }
}

TEST_F(QuotaTest, PeriodsFollowTheWeekAndMonthSettings) {
    // With the month starting on the 20th and today the 17th, the billing month runs from December
    // 20 to January 19. The week runs Monday the 15th to Sunday the 21st, and Daily and LastHours
    // both give today alone.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.MonthStartsOn = 20; });
    const struct {
        TQuotaKind Kind;
        TDateTime From;
        TDateTime To;
    } cases[] = {
        {qkDaily, EncodeDate(2024, 1, 17), EncodeDate(2024, 1, 17)},
        {qkLastHours, EncodeDate(2024, 1, 17), EncodeDate(2024, 1, 17)},
        {qkWeekly, EncodeDate(2024, 1, 15), EncodeDate(2024, 1, 21)},
        {qkMonthly, EncodeDate(2023, 12, 20), EncodeDate(2024, 1, 19)},
    };
    for (const auto& c : cases) {
        Quota().SetKind(c.Kind);
        TDateTime from = 0, to = 0;
        Quota().GetPeriod(from, to);
        EXPECT_EQ(from, c.From) << int(c.Kind);
        EXPECT_EQ(to, c.To) << int(c.Kind);
    }
}

TEST_F(QuotaTest, PeriodTexts) {
    auto range = [](TDateTime from, TDateTime to) {
        return FormatDateTime("mmm dd", from) + " - " + FormatDateTime("mmm dd", to);
    };
    // The fixture keeps MonthStartsOn at 1 here, so the monthly text spans January 1 to 31; the
    // LastHours text uses the 24-hour window.
    const std::pair<TQuotaKind, QString> cases[] = {
        {qkDaily, "Today"},
        {qkLastHours, "Last 24 hours"},
        {qkWeekly, range(EncodeDate(2024, 1, 15), EncodeDate(2024, 1, 21))},
        {qkMonthly, range(EncodeDate(2024, 1, 1), EncodeDate(2024, 1, 31))},
    };
    for (const auto& [kind, expected] : cases) {
        Quota().SetKind(kind);
        QString text;
        Quota().GetPeriodText(text);
        EXPECT_EQ(text, expected);
    }
}

TEST_F(QuotaTest, Descriptions) {
    // The window size appears in the kind text, so the LastHours description reads "Last 6 hours".
    TSettings::Instance().Modify([](TSettingsValues& s) { s.SlidingWindowHours = 6; });
    QString text;
    Define(qkMonthly, qhFlatRate, qtAll, quGB, 50);
    Quota().GetDescription(text);
    EXPECT_EQ(text, "Type: Monthly, Hours: Flat rate, Traffic: All traffic, 50 GB");
    // On/off-peak definitions show both allowances joined by a slash; flat rate shows only the
    // on-peak figure.
    Define(qkWeekly, qhOnOffPeak, qtDownloads, quMB, 10, 4000000000u);
    Quota().GetDescription(text);
    EXPECT_EQ(text, "Type: Weekly, Hours: On/Off-peak, Traffic: Downloads only, 10/4000000000 MB");
    Define(qkLastHours, qhFlatRate, qtUploads, quTB, 1);
    Quota().GetDescription(text);
    EXPECT_EQ(text, "Type: Last 6 hours, Hours: Flat rate, Traffic: Uploads only, 1 TB");
    Define(qkDaily, qhFlatRate, qtAll, quMB, 1);
    Quota().GetKindText(text);
    EXPECT_EQ(text, "Daily");
}

// The definition is the settings' six quota keys: saved and loaded with them, as integers.
TEST_F(QuotaTest, TheDefinitionIsStoredWithTheSettings) {
    // The allowance 4000000000 exceeds the signed 32-bit range, so the check below also proves it
    // is stored as a full integer.
    Define(qkLastHours, qhOnOffPeak, qtUploads, quTB, 4000000000u, 7);
    const TSettingsSources sources = FixedSettingsSources(std::make_shared<TMemorySecretStore>());
    TSettings store(sources);
    // Copies the live definition into a separate settings object, which writes it to the database.
    store.Modify([](TSettingsValues& s) { s = TSettings::Instance().Snapshot(); });
    store.Save(TVelquarDB::Instance());
    TSettings::Instance().Modify([](TSettingsValues& s) {
        // Zeroes the live definition so the values read back below can only have come from the
        // database.
        s.QuotaKind = s.QuotaHours = s.QuotaTraffic = s.QuotaUnit = 0;
        s.QuotaOnPeakAllowance = s.QuotaOffPeakAllowance = 0;
    });
    TSettings loaded(sources);
    loaded.Load(TVelquarDB::Instance());
    // Quota() reports what the instance settings hold, so copying the loaded values in is what the
    // checks below read.
    TSettings::Instance().Modify([&](TSettingsValues& s) { s = loaded.Snapshot(); });
    EXPECT_EQ(Quota().Kind(), qkLastHours);
    EXPECT_EQ(Quota().Hours(), qhOnOffPeak);
    EXPECT_EQ(Quota().Traffic(), qtUploads);
    EXPECT_EQ(Quota().QuotaUnit(), quTB);
    EXPECT_EQ(Quota().OnPeakAllowance(), 4000000000u);
    EXPECT_EQ(Quota().OffPeakAllowance(), 7u);
    TDBLock lock(TVelquarDB::Instance());
    // Sorting by name fixes the concatenation order; typeof shows each value is stored as an
    // integer. With the enum values defined here, qhOnOffPeak is 1, qkLastHours is 3, qtUploads is
    // 2 and quTB is 2.
    TVelquarDB::Instance().WithStatement(
        "SELECT group_concat(PARAM_NAME || '=' || typeof(PARAM_VALUE) || ':' || PARAM_VALUE, "
        "' ') FROM (SELECT * FROM CONFIG WHERE PARAM_NAME IN ('QuotaKind', 'QuotaHours', "
        "'QuotaTraffic', 'QuotaUnit', 'QuotaOnPeakAllowance', 'QuotaOffPeakAllowance') ORDER "
        "BY PARAM_NAME)",
        [] {
            ASSERT_TRUE(TVelquarDB::Instance().Next());
            EXPECT_EQ(TVelquarDB::Instance().FieldAsString(0),
                      "QuotaHours=integer:1 QuotaKind=integer:3 "
                      "QuotaOffPeakAllowance=integer:7 QuotaOnPeakAllowance=integer:4000000000 "
                      "QuotaTraffic=integer:2 QuotaUnit=integer:2");
        });
}

TEST_F(QuotaTest, ADatabaseErrorRaisesAndReleasesTheLock) {
    Define(qkMonthly, qhOnOffPeak, qtAll, quGB, 1, 1);
    // Removing the view and renaming the HOUR table makes the query inside Check fail.
    Exec("DROP VIEW USAGE_WITH_STATUS; ALTER TABLE HOUR RENAME TO HOUR_AWAY");
    QString text;
    EXPECT_THROW(Quota().Check(text), ESQLiteException);
    // CheckLocked throwing shows the failed Check left the database lock released.
    EXPECT_THROW(TVelquarDB::Instance().CheckLocked(), ESQLiteException);
}

} // namespace
