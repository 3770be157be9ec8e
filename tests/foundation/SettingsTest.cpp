/*
 * Tests how TSettings loads and saves its values through the CONFIG table of a real on-disk usage
 * database and an in-memory secret store. The SettingsStore fixture fixes the clock and builds
 * TSettingsSources whose dark-theme flag, secret store and notice list tests can change between
 * loads. Loaded builds a fresh TSettings, loads it, waits for the secret-store worker and takes a
 * snapshot. Defaults and Unusual are the two expected value sets, compared whole with operator==.
 * Tests cover defaults, colour schemes, round trips, stored SQL forms, range repair, failed saves
 * and loads, the move of SmtpPass into the secret store, and snapshots taken while another thread
 * modifies.
 */
#include "Core.Color.h"
#include "Core.DB.h"
#include "Core.DateTime.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "OSUtil.Linux.h"

#include "PromptingSecretStore.h"
#include "TestNames.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Every date-derived default in Defaults comes from this clock, so Defaults and the fixture must
// use the same value.
const QDateTime kNow(QDate(2024, 5, 20), QTime(10, 30, 15));

// A real usage database in a temporary directory, an in-memory secret store, a screen of
// 144 by 120 pixels per inch, and a clock standing at kNow.
class SettingsStore : public ::testing::Test {
protected:
    // The clock is replaced before any TSettings reads it. The InMemory check makes sure the
    // database really is on disk rather than a fallback, and reports the fallback reason if it is
    // not.
    void SetUp() override {
        SetClockForTesting([] { return kNow; });
        ASSERT_TRUE(dir.isValid());
        db = std::make_unique<TVelquarDB>(dir.path());
        ASSERT_FALSE(db->InMemory()) << db->FallbackReason().toStdString();
    }
    // The clock and the language are process-wide and are changed by tests, so both are reset for
    // the next test.
    void TearDown() override {
        SetClockForTesting(nullptr);
        TLanguage::Instance().SetLanguage("English");
    }

    // The lambdas read `dark` and `notices` when called, so changing `dark` between loads changes
    // what the next Load sees. All instances share `secrets`.
    TSettingsSources Sources() {
        TSettingsSources sources;
        sources.IsDarkTheme = [this] {
            return dark;
        };
        sources.FirstDayOfWeek = [] {
            return 1;
        };
        sources.PixelsPerInch = [] {
            return QPointF(144, 120);
        };
        sources.Secrets = secrets;
        sources.Notice = [this](const QString& text) {
            notices << text;
        };
        return sources;
    }
    TSettingsValues Loaded() {
        // A fresh TSettings each time, so nothing from an earlier instance leaks into the values
        // read back.
        TSettings settings(Sources());
        settings.Load(*db);
        Settle(settings);
        return settings.Snapshot();
    }
    // Lets the settings take in what the secret store answered; after a save, lets the store
    // take the password before another instance reads it.
    static void Settle(const TSettings& settings) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !settings.SecretStoreBusy(); }, 5000));
    }
    void Exec(const QString& sql) {
        TDBLock lock(*db);
        db->ExecSQL(sql);
    }
    // The stored value's type and text, "null" and "" for a NULL value, "" "" for no row.
    std::pair<QString, QString> Stored(const QString& key) {
        TDBLock lock(*db);
        std::pair<QString, QString> result;
        // typeof gives SQLite's storage class, such as "integer", "text" or "null". CAST turns
        // NULL into an empty string. The key is bound as a parameter.
        db->WithStatement("SELECT typeof(PARAM_VALUE), CAST(PARAM_VALUE AS TEXT) FROM CONFIG "
                          "WHERE PARAM_NAME = ?",
                          [&] {
                              db->BindText(1, key);
                              if (db->Next())
                                  result = {db->FieldAsString(0), db->FieldAsString(1)};
                          });
        return result;
    }
    void Store(const QString& key, const QString& sqlValue) {
        // `sqlValue` is spliced in as a SQL literal, so a text must carry its own quotes, as in
        // "'Ocean'", while numbers go in bare.
        Exec(QStringLiteral("INSERT OR REPLACE INTO CONFIG VALUES ('%1', %2)").arg(key, sqlValue));
    }

    QTemporaryDir dir;
    std::unique_ptr<TVelquarDB> db;
    std::shared_ptr<TMemorySecretStore> secrets = std::make_shared<TMemorySecretStore>();
    QStringList notices;
    bool dark = false;
};

// Every default of the key table on a light desktop, today being kNow.
TSettingsValues Defaults() {
    TSettingsValues v;
    v.MenuBar = false;
    v.UseDock = true;
    v.TaskBar = true;
    v.Transparent = true;
    v.TaskWidth = 180;
    v.TaskHeight = 75;
    v.TaskAnchor = 2;
    v.IgnoreColor = RGBToColor(180, 180, 220);
    v.OnPeakColor = RGBToColor(250, 220, 110);
    v.OffPeakColor = RGBToColor(150, 220, 100);
    v.GraphOpacity = 50;
    v.GraphTitleBar = true;
    v.AlwaysOnTop = true;
    v.DisplayOrder = 1;
    v.LineType = 1;
    v.FixedScaleUnit = 3;
    v.DisplayUnit = 1;
    v.FontName = "default";
    v.ColorScheme = "Citrus";
    v.BackColor = RGBToColor(128, 128, 128);
    v.RecvColor = RGBToColor(255, 165, 0);
    v.SendColor = RGBToColor(154, 205, 50);
    v.TextColor = RGBToColor(255, 255, 255);
    v.EnableGradient = true;
    // Derived from BackColor, so it must follow the BackColor assignment.
    v.GradientColor = DeriveGradientColor(v.BackColor);
    v.GraphLineStep = 1;
    v.WeekStartsOn = 1;
    v.MonthStartsOn = 1;
    v.GeneralRightPane = 5;
    v.SlidingWindowHours = 24;
    // Date-only fields default to midnight of kNow's date; QuotaNextNotify uses the full time.
    v.CustomDateFrom = ToDateTime(kNow.date());
    v.CustomDateTo = ToDateTime(kNow.date());
    v.GraphToolbar = true;
    v.DisplayFormat = 2;
    v.AutoSpeedTestMinutes = 60;
    v.UpdateLastAutoCheck = static_cast<int32_t>(ToDateTime(kNow.date()));
    v.QuotaNotifyThreshold = 75;
    v.QuotaReminderType = 1;
    v.QuotaNextNotify = ToDateTime(kNow);
    v.NotifyHours = 2;
    v.SmtpAuto = true;
    v.Hidden.ThousandSeparator = true;
    v.Hidden.MeanSamples = 5;
    v.Hidden.SmoothGraph = true;
    v.Hidden.OriginAxis = true;
    v.Hidden.GraphDataPeriod = 1;
    return v;
}

// A valid value other than the default in every field.
TSettingsValues Unusual() {
    TSettingsValues v;
    // Brace initialisation is positional, so reordering Hidden's members would change what these
    // values mean.
    v.Hidden = {false, 17, 3, false, 1, false, 60, "/var/log/vq.csv", "10.0.0.0-10.0.0.255"};
    v.DisplayFormat = 3;
    v.VolumeUnit = 5;
    v.DisplayUnit = 0;
    v.DisplayOrder = 0;
    v.BackColor = RGBToColor(1, 2, 3);
    v.RecvColor = RGBToColor(4, 5, 6);
    v.SendColor = RGBToColor(7, 8, 9);
    v.TextColor = 0x80000008; // a system colour
    v.LeftToRight = true;
    v.MinuteTicks = true;
    v.LineType = 3;
    v.LogScale = true;
    v.FixedScale = true;
    v.FixedScaleUnit = 1;
    // Larger than the highest signed 32-bit value, to show unsigned fields keep their full value;
    // StoredForms checks the stored integer.
    v.FixedScaleValue = 4000000000u;
    v.BackImageFileName = "/home/u/Pictures/sky.png";
    v.EnableBackImage = true;
    v.EnableGradient = false;
    v.GradientColor = RGBToColor(10, 11, 12);
    v.GraphLineStep = 3;
    v.FontName = "DejaVu Sans";
    v.FontSize = -11;
    v.UseDock = false;
    v.MenuBar = true;
    v.TaskBar = false;
    v.TaskMonitor = "HDMI-1";
    v.Transparent = false;
    v.TaskWidth = 300;
    v.TaskHeight = 90;
    v.TaskAnchor = 7;
    v.AlwaysOnTop = false;
    v.GraphHotkey = 0x6041;
    v.UsageHotkey = 0xE055;
    v.GraphTitleBar = false;
    v.DisplayAnibars = true;
    v.GraphOpacity = 80;
    v.ClickThrough = true;
    v.EnableOpacity = true;
    v.GraphIconShow = true;
    v.GraphIconKind = 5;
    v.ColorScheme = "Ocean";
    v.IgnoreColor = RGBToColor(13, 14, 15);
    v.SmtpAuto = false;
    v.SmtpAddr = "me@example.invalid";
    v.SmtpPass = "pä$$ wörd";
    v.SmtpHost = "mail.example.invalid:2525";
    v.SmtpUser = "me";
    v.SmtpConn = 2;
    v.GraphToolbar = false;
    v.EnableUptime = true;
    v.MonthStartsOn = 31;
    v.ShowUsageChart = true;
    v.EnablePeerSync = true;
    v.NotificationEnabled = true;
    v.NotifyCondition = 2;
    v.NotifyComparison = 1;
    v.NotifyHours = 1;
    v.NotifyActions = 0x1F;
    v.NotifyExecFile = "/usr/local/bin/alert";
    v.NotifyShutdown = 3;
    v.NotifyTimeValue = 90;
    v.NotifyTimeUnit = 2;
    // The largest unsigned 32-bit value.
    v.NotifySizeValue = 4294967295u;
    v.NotifySizeUnit = 2;
    v.OffPeakColor = RGBToColor(16, 17, 18);
    v.OnPeakColor = RGBToColor(19, 20, 21);
    v.QuotaNextNotify = EncodeDate(2024, 6, 1) + EncodeTime(8, 9, 10);
    v.QuotaNotifyEnabled = true;
    v.QuotaNotifyThreshold = 90;
    v.QuotaReminderType = 0;
    v.SlidingWindowHours = 6;
    v.TrackMode = 1;
    v.TrayClick = 10;
    v.TrayHover = 6;
    v.UserPass = "00ab12:9f8e";
    v.GeneralLeftPane = 6;
    v.GeneralRightPane = 4;
    v.WeekStartsOn = 7;
    v.NetSelection = 1;
    v.CustomDateFrom = EncodeDate(2023, 1, 2);
    v.CustomDateTo = EncodeDate(2023, 12, 30);
    v.EnableAutoSpeedTest = true;
    v.AutoSpeedTestMinutes = 1440;
    v.EnableUpdateAutoCheck = true;
    v.UpdateLastAutoCheck = 45000;
    v.QuotaKind = 3;
    v.QuotaHours = 1;
    v.QuotaTraffic = 2;
    v.QuotaUnit = 2;
    v.QuotaOnPeakAllowance = 500;
    v.QuotaOffPeakAllowance = 3000000000u;
    return v;
}

TEST_F(SettingsStore, EmptyTableGivesEveryDefault) {
    // With no rows at all, loading must give exactly the defaults, including the date fields
    // computed from kNow.
    EXPECT_TRUE(Loaded() == Defaults());
}

TEST_F(SettingsStore, NullValuesGiveTheirDefaults) {
    TSettings settings(Sources());
    // Every key is saved first and then set to NULL. Every field returns to its default except
    // SmtpPass, which has no CONFIG row and comes back from the secret store.
    settings.Modify([](TSettingsValues& v) { v = Unusual(); });
    settings.Save(*db);
    Settle(settings);
    Exec("UPDATE CONFIG SET PARAM_VALUE = NULL");
    TSettingsValues expected = Defaults();
    expected.SmtpPass = Unusual().SmtpPass;
    EXPECT_TRUE(Loaded() == expected);
}

TEST_F(SettingsStore, DarkDesktopDefaultsToSunset) {
    // On a dark desktop, DarkMode is set and the Sunset colours are used. The gradient is derived
    // from black rather than from Sunset's back colour.
    dark = true;
    TSettingsValues loaded = Loaded();
    const TColorScheme& sunset = *FindColorScheme("Sunset");
    EXPECT_TRUE(loaded.DarkMode);
    EXPECT_EQ(loaded.ColorScheme, "Sunset");
    EXPECT_EQ(loaded.BackColor, sunset.BackColor);
    EXPECT_EQ(loaded.RecvColor, sunset.RecvColor);
    EXPECT_EQ(loaded.SendColor, sunset.SendColor);
    EXPECT_EQ(loaded.TextColor, sunset.TextColor);
    EXPECT_EQ(loaded.GradientColor, DeriveGradientColor(RGBToColor(0, 0, 0)));
}

TEST_F(SettingsStore, StoredSchemeGivesItsColoursAndStoredColoursWin) {
    // A stored scheme gives its colours and a gradient derived from its back colour. A stored
    // colour row then overrides the scheme's colour.
    Store("ColorScheme", "'Ocean'");
    const TColorScheme& ocean = *FindColorScheme("Ocean");
    TSettingsValues loaded = Loaded();
    EXPECT_EQ(loaded.BackColor, ocean.BackColor);
    EXPECT_EQ(loaded.RecvColor, ocean.RecvColor);
    EXPECT_EQ(loaded.GradientColor, DeriveGradientColor(ocean.BackColor));
    Store("RecvColor", QString::number(RGBToColor(9, 9, 9)));
    EXPECT_EQ(Loaded().RecvColor, RGBToColor(9, 9, 9));
}

TEST_F(SettingsStore, UnknownSchemeFallsBackAndLoadingGoesOn) {
    // An unknown scheme name falls back to Citrus, and keys after it, such as CustomRanges, still
    // load.
    Store("ColorScheme", "'Mauve'");
    Store("CustomRanges", "'10.1.1.1-10.1.1.9'");
    TSettingsValues loaded = Loaded();
    EXPECT_EQ(loaded.ColorScheme, "Citrus");
    EXPECT_EQ(loaded.BackColor, FindColorScheme("Citrus")->BackColor);
    EXPECT_EQ(loaded.Hidden.CustomRanges, "10.1.1.1-10.1.1.9");
}

TEST_F(SettingsStore, RoundTripKeepsEveryField) {
    // DarkMode is not restored from the database; it follows `dark` at each load.
    TSettings saved(Sources());
    saved.Modify([](TSettingsValues& v) { v = Unusual(); });
    saved.Save(*db);
    Settle(saved);
    TSettingsValues expected = Unusual();
    expected.DarkMode = dark;
    EXPECT_TRUE(Loaded() == expected);
    dark = true;
    expected.DarkMode = true;
    EXPECT_TRUE(Loaded() == expected) << "DarkMode follows the desktop, not the database";
}

TEST_F(SettingsStore, SaveWritesEveryKeyOnceInTableOrder) {
    // ORDER BY rowid gives the order rows were inserted, since the table starts empty. The list is
    // the key table without SmtpPass: 101 names, 102 keys in all.
    TSettings settings(Sources());
    settings.Modify([](TSettingsValues& v) { v = Unusual(); });
    settings.Save(*db);
    QStringList keys;
    {
        TDBLock lock(*db);
        db->WithStatement("SELECT PARAM_NAME FROM CONFIG ORDER BY rowid", [&] {
            while (db->Next())
                keys << db->FieldAsString(0);
        });
    }
    const QStringList expected =
        QString(
            "CurrLang DarkMode MenuBar UseDock TaskBar TaskMonitor Transparent TaskWidth "
            "TaskHeight "
            "TaskAnchor IgnoreColor OnPeakColor OffPeakColor GraphHotkey UsageHotkey ClickThrough "
            "GraphOpacity GraphTitleBar EnableOpacity DisplayAnibars AlwaysOnTop GraphIconShow "
            "GraphIconKind DisplayOrder LineType LeftToRight LogScale MinuteTicks FixedScale "
            "FixedScaleUnit FixedScaleValue DisplayUnit FontName FontSize ColorScheme BackColor "
            "RecvColor SendColor TextColor EnableGradient GradientColor EnableBackImage "
            "BackImageFileName GraphLineStep WeekStartsOn MonthStartsOn ShowUsageChart "
            "GeneralLeftPane GeneralRightPane SlidingWindowHours CustomDateFrom CustomDateTo "
            "TrackMode TrayClick TrayHover GraphToolbar EnableUptime EnablePeerSync NetSelection "
            "DisplayFormat VolumeUnit UserPass EnableAutoSpeedTest AutoSpeedTestMinutes "
            "EnableUpdateAutoCheck UpdateLastAutoCheck QuotaKind QuotaHours QuotaTraffic QuotaUnit "
            "QuotaOnPeakAllowance QuotaOffPeakAllowance QuotaNotifyEnabled QuotaNotifyThreshold "
            "QuotaReminderType QuotaNextNotify NotificationEnabled NotifyCondition "
            "NotifyComparison "
            "NotifySizeUnit NotifySizeValue NotifyTimeUnit NotifyTimeValue NotifyHours "
            "NotifyActions "
            "NotifyExecFile NotifyShutdown SmtpHost SmtpAddr SmtpUser SmtpAuto SmtpConn "
            "ThousandSeparator NumberOfDecimals VolumeMult MeanSamples SmoothGraph OriginAxis "
            "GraphDataFile GraphDataPeriod CustomRanges")
            .split(' ');
    EXPECT_EQ(expected.size() + 1, 102) << "the key table less SmtpPass";
    EXPECT_EQ(keys, expected);
}

TEST_F(SettingsStore, StoredForms) {
    // Dates are stored as "yyyy-MM-dd" text and date-times with seconds. Booleans are stored as
    // integer 1, large unsigned values and negatives as integers kept whole, an empty text as
    // NULL, and the language by its name.
    TSettings settings(Sources());
    settings.Modify([](TSettingsValues& v) {
        v = Unusual();
        v.CustomDateFrom = EncodeDate(2024, 2, 29);
        v.QuotaNextNotify = EncodeDate(2024, 3, 1) + EncodeTime(7, 5, 3);
        v.TaskMonitor.clear();
    });
    settings.Save(*db);
    using Row = std::pair<QString, QString>;
    EXPECT_EQ(Stored("CustomDateFrom").second, "2024-02-29");
    EXPECT_EQ(Stored("QuotaNextNotify").second, "2024-03-01 07:05:03");
    EXPECT_EQ(Stored("MenuBar"), Row("integer", "1"));
    EXPECT_EQ(Stored("FixedScaleValue"), Row("integer", "4000000000"));
    EXPECT_EQ(Stored("FontSize"), Row("integer", "-11"));
    EXPECT_EQ(Stored("TaskMonitor"), Row("null", ""));
    EXPECT_EQ(Stored("CurrLang").second, "English");
}

TEST_F(SettingsStore, TextsSurviveNumericAffinity) {
    // Each text looks like a number, which numeric affinity would convert. Loading must give back
    // exactly the characters saved, in each text field.
    for (const char* text : {"007", " 12 ", "1e5", "0x10", "-0", "3.50", "+4", "12abc"}) {
        TSettings settings(Sources());
        settings.Modify([&](TSettingsValues& v) {
            v.FontName = text;
            v.UserPass = text;
            v.Hidden.GraphDataFile = text;
        });
        settings.Save(*db);
        TSettingsValues loaded = Loaded();
        EXPECT_EQ(loaded.FontName.toStdString(), text);
        EXPECT_EQ(loaded.UserPass.toStdString(), text);
        EXPECT_EQ(loaded.Hidden.GraphDataFile.toStdString(), text);
    }
}

TEST_F(SettingsStore, TextsWrittenByAnEarlierVersionStillRead) {
    // Quoted SQL texts, the form of an earlier version, still read as a font name and as a date.
    Store("FontName", "'Noto Sans'");
    Store("CustomDateTo", "'2022-07-08'");
    TSettingsValues loaded = Loaded();
    EXPECT_EQ(loaded.FontName, "Noto Sans");
    EXPECT_EQ(loaded.CustomDateTo, EncodeDate(2022, 7, 8));
}

// One stored SQL literal for a key, and the value the field must have after loading it.
struct RepairCase {
    const char* key;
    const char* stored;
    int64_t expected;
};

// Used by gtest to show the case in failure output.
void PrintTo(const RepairCase& c, std::ostream* os) {
    *os << c.key << " = " << c.stored;
}

class StoredValueRepair : public SettingsStore, public ::testing::WithParamInterface<RepairCase> {
protected:
    // The field of the key, read as a number.
    static int64_t Field(const TSettingsValues& v, const QString& key) {
        // `at` throws for a key not listed here, which fails the test instead of comparing a wrong
        // field.
        const std::map<QString, int64_t> fields = {
            {"WeekStartsOn", v.WeekStartsOn},
            {"MonthStartsOn", v.MonthStartsOn},
            {"GraphDataPeriod", v.Hidden.GraphDataPeriod},
            {"MeanSamples", v.Hidden.MeanSamples},
            {"NumberOfDecimals", v.Hidden.NumberOfDecimals},
            {"AutoSpeedTestMinutes", v.AutoSpeedTestMinutes},
            {"DisplayUnit", v.DisplayUnit},
            {"DisplayFormat", v.DisplayFormat},
            {"VolumeUnit", v.VolumeUnit},
            {"FixedScaleUnit", v.FixedScaleUnit},
            {"LineType", v.LineType},
            {"GraphIconKind", v.GraphIconKind},
            {"TrayClick", v.TrayClick},
            {"NotifyActions", v.NotifyActions},
            {"VolumeMult", v.Hidden.VolumeMult},
            {"SmtpConn", v.SmtpConn},
            {"QuotaKind", v.QuotaKind},
            {"TaskAnchor", v.TaskAnchor},
        };
        return fields.at(key);
    }
};

TEST_P(StoredValueRepair, LoadRepairsValuesOutsideTheirRange) {
    Store(GetParam().key, GetParam().stored);
    EXPECT_EQ(Field(Loaded(), GetParam().key), GetParam().expected);
}

// Values below the range load as its minimum, values above as its maximum, and values inside are
// kept: WeekStartsOn 0 gives 1 and 8 gives 7. NumberOfDecimals 4294967301 is 2^32 + 5 and gives
// 17, not 5, so the clamp sees the full stored value and not its low 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Ranges, StoredValueRepair,
    ::testing::Values(
        RepairCase{"WeekStartsOn", "0", 1}, RepairCase{"WeekStartsOn", "8", 7},
        RepairCase{"WeekStartsOn", "-3", 1}, RepairCase{"WeekStartsOn", "7", 7},
        RepairCase{"MonthStartsOn", "0", 1}, RepairCase{"MonthStartsOn", "32", 31},
        RepairCase{"MonthStartsOn", "29", 29}, RepairCase{"GraphDataPeriod", "0", 1},
        RepairCase{"GraphDataPeriod", "86400", 3600}, RepairCase{"AutoSpeedTestMinutes", "0", 5},
        RepairCase{"AutoSpeedTestMinutes", "1441", 1440}, RepairCase{"NumberOfDecimals", "-3", 0},
        RepairCase{"NumberOfDecimals", "17", 17}, RepairCase{"NumberOfDecimals", "18", 17},
        RepairCase{"NumberOfDecimals", "2000000000", 17},
        RepairCase{"NumberOfDecimals", "4294967301", 17}),
    NamedBy([](const RepairCase& c) { return std::string(c.key) + "_" + c.stored; }));

// MeanSamples has no range: every reader takes any value, its low 32 bits as stored.
INSTANTIATE_TEST_SUITE_P(
    Unbounded, StoredValueRepair,
    ::testing::Values(RepairCase{"MeanSamples", "0", 0}, RepairCase{"MeanSamples", "60", 60},
                      RepairCase{"MeanSamples", "120", 120},
                      RepairCase{"MeanSamples", "-1", 4294967295},
                      RepairCase{"MeanSamples", "4294967301", 5}),
    NamedBy([](const RepairCase& c) { return std::string(c.key) + "_" + c.stored; }));

// A value that is not one of the field's members loads as another value. DisplayUnit 2,
// DisplayFormat 256, FixedScaleUnit 4 and LineType 9 load as their defaults from Defaults.
// NotifyActions 255 loads as 31, and TaskAnchor 200 is kept.
INSTANTIATE_TEST_SUITE_P(
    Members, StoredValueRepair,
    ::testing::Values(RepairCase{"DisplayUnit", "2", 1}, RepairCase{"DisplayUnit", "0", 0},
                      RepairCase{"DisplayFormat", "256", 2}, RepairCase{"DisplayFormat", "3", 3},
                      RepairCase{"VolumeUnit", "6", 0}, RepairCase{"VolumeUnit", "-1", 0},
                      RepairCase{"FixedScaleUnit", "4", 3}, RepairCase{"LineType", "9", 1},
                      RepairCase{"GraphIconKind", "6", 0}, RepairCase{"TrayClick", "11", 0},
                      RepairCase{"TrayClick", "10", 10}, RepairCase{"NotifyActions", "255", 31},
                      RepairCase{"VolumeMult", "2", 0}, RepairCase{"SmtpConn", "3", 0},
                      RepairCase{"QuotaKind", "4", 0}, RepairCase{"TaskAnchor", "200", 200}),
    NamedBy([](const RepairCase& c) { return std::string(c.key) + "_" + c.stored; }));

TEST_F(SettingsStore, FailedSaveLeavesEveryStoredKey) {
    // The trigger refuses only CustomRanges, the last key written. Save throws, and every row from
    // the first save stays, including FontName and GraphOpacity, which come earlier in the order.
    TSettings settings(Sources());
    settings.Modify([](TSettingsValues& v) { v = Unusual(); });
    settings.Save(*db);
    Settle(settings);
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = 'CustomRanges' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    settings.Modify([](TSettingsValues& v) {
        v.FontName = "Changed";
        v.GraphOpacity = 10;
    });
    EXPECT_THROW(settings.Save(*db), ESQLiteException);
    Exec("DROP TRIGGER refuse");
    TSettingsValues expected = Unusual();
    EXPECT_TRUE(Loaded() == expected);
}

TEST_F(SettingsStore, FailedLoadKeepsTheSettings) {
    // Load fails once CONFIG is gone, and the values already in memory must be left as they were.
    TSettings settings(Sources());
    settings.Modify([](TSettingsValues& v) { v = Unusual(); });
    Exec("DROP TABLE CONFIG");
    EXPECT_THROW(settings.Load(*db), ESQLiteException);
    EXPECT_TRUE(settings.Snapshot() == Unusual());
}

TEST_F(SettingsStore, LanguageIsSelectedAndSavedBack) {
    // CurrLang selects the process language on load. Save writes the language current at that
    // moment, so the later switch to French is what gets stored.
    Store("CurrLang", "'German'");
    Loaded();
    EXPECT_EQ(TLanguage::Instance().LanguageName(), "German");
    TLanguage::Instance().SetLanguage("French");
    TSettings(Sources()).Save(*db);
    EXPECT_EQ(Stored("CurrLang").second, "French");
}

// --- SmtpPass and the secret store --------------------------------------------------------

TEST_F(SettingsStore, PasswordGoesToTheSecretStoreOnly) {
    // CONFIG never gets a SmtpPass row; the password lives only in the store. Saving an empty
    // password removes the store's item, and no notice is raised.
    TSettings settings(Sources());
    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "s3cret"; });
    settings.Save(*db);
    Settle(settings);
    EXPECT_EQ(Stored("SmtpPass").first, "");
    EXPECT_EQ(secrets->Items.value("SmtpPass"), "s3cret");
    EXPECT_EQ(Loaded().SmtpPass, "s3cret");

    settings.Modify([](TSettingsValues& v) { v.SmtpPass.clear(); });
    settings.Save(*db);
    Settle(settings);
    EXPECT_FALSE(secrets->Items.contains("SmtpPass")) << "an empty password removes the item";
    EXPECT_TRUE(notices.isEmpty());
}

TEST_F(SettingsStore, PasswordFromAnEarlierVersionMovesToTheSecretStore) {
    // Loading a plain row uses its password, writes it to the store and deletes the row, all
    // within Loaded, which waits for the worker.
    Store("SmtpPass", "'hunter2'");
    EXPECT_EQ(Loaded().SmtpPass, "hunter2");
    EXPECT_EQ(secrets->Items.value("SmtpPass"), "hunter2");
    EXPECT_EQ(Stored("SmtpPass").first, "") << "the row in the clear is gone";
}

TEST_F(SettingsStore, SecretStoreItemWinsOverAnOldRow) {
    // The store's item is used, and the stale row is deleted anyway.
    secrets->Items.insert("SmtpPass", "current");
    Store("SmtpPass", "'stale'");
    EXPECT_EQ(Loaded().SmtpPass, "current");
    EXPECT_EQ(Stored("SmtpPass").first, "");
}

TEST_F(SettingsStore, WithoutSecretStoreTheOldRowStaysAndServesTheSession) {
    // While the store is unavailable, the old row serves and stays as text. The next load with the
    // store back moves the password and deletes the row.
    secrets->Available = false;
    Store("SmtpPass", "'old'");
    EXPECT_EQ(Loaded().SmtpPass, "old");
    EXPECT_EQ(Stored("SmtpPass"), std::make_pair(QString("text"), QString("old")));
    secrets->Available = true;
    EXPECT_EQ(Loaded().SmtpPass, "old");
    EXPECT_EQ(Stored("SmtpPass").first, "") << "moved once the store accepted it";
}

TEST_F(SettingsStore, WithoutSecretStoreThePasswordIsKeptForTheSessionAndTheUserTold) {
    // Two saves while the store is unavailable raise only one notice. The password stays in memory
    // and never in CONFIG, and the first save once the store is back writes it.
    secrets->Available = false;
    TSettings settings(Sources());
    settings.Load(*db);
    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "typed"; });
    settings.Save(*db);
    settings.Save(*db);
    Settle(settings);
    EXPECT_EQ(settings.SmtpPass, "typed");
    EXPECT_EQ(Stored("SmtpPass").first, "") << "never in the clear";
    ASSERT_EQ(notices.size(), 1) << "told once";
    EXPECT_TRUE(notices[0].contains("The secret store is not available"));

    secrets->Available = true;
    settings.Save(*db);
    Settle(settings);
    EXPECT_EQ(secrets->Items.value("SmtpPass"), "typed");
}

TEST_F(SettingsStore, AnUnchangedPasswordUnknownToTheStoreIsNeverWrittenOver) {
    // The item exists, but the store fails at load, so the field stays empty. Saving that
    // unchanged empty field must not remove the item; only a password changed afterwards is
    // written.
    secrets->Items.insert("SmtpPass", "kept");
    secrets->Available = false; // locked at autostart
    TSettings settings(Sources());
    settings.Load(*db);
    Settle(settings);
    EXPECT_EQ(settings.SmtpPass, "");
    secrets->Available = true;
    settings.Save(*db);
    Settle(settings);
    EXPECT_EQ(secrets->Items.value("SmtpPass"), "kept") << "the empty field removed it";
    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "new"; });
    settings.Save(*db);
    Settle(settings);
    EXPECT_EQ(secrets->Items.value("SmtpPass"), "new");
}

TEST_F(SettingsStore, AStoreWaitingAtAPromptNeverHoldsUpLoadOrSave) {
    // The prompting store with a 1000 ms time-out. Load gives the old row's value at once, and
    // Save does not wait. After settling, both calls gave up (2 calls), the row stays, and a
    // single notice reports the time-out.
    Store("SmtpPass", "'old'");
    TSettingsSources sources = Sources();
    auto prompting = std::make_shared<PromptingSecretStore>();
    sources.Secrets = prompting;
    sources.SecretStoreTimeoutMs = 1000;
    TSettings settings(sources);
    Language(); // made once per process, not part of what is timed
    QElapsedTimer timer;
    timer.start();
    settings.Load(*db);
    EXPECT_EQ(settings.SmtpPass, "old") << "the old row serves until the store answers";
    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "typed"; });
    settings.Save(*db);
    EXPECT_LT(timer.elapsed(), 500) << "the caller waited for the store";

    Settle(settings);
    EXPECT_EQ(prompting->Calls.load(), 2) << "each call was given up after its time-out";
    EXPECT_EQ(settings.SmtpPass, "typed");
    EXPECT_EQ(Stored("SmtpPass"), std::make_pair(QString("text"), QString("old")))
        << "the old row stays until the store accepted the password";
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains("did not answer in time"));
}

TEST_F(SettingsStore, ATypedPasswordWinsOverTheStoresLateAnswer) {
    // The password is typed before the load's read is answered. It must win over that later answer
    // and be the one written to the store.
    secrets->Items.insert("SmtpPass", "stored");
    TSettings settings(Sources());
    settings.Load(*db);
    settings.Modify([](TSettingsValues& v) { v.SmtpPass = "typed"; });
    settings.Save(*db);
    Settle(settings);
    EXPECT_EQ(settings.SmtpPass, "typed");
    EXPECT_EQ(secrets->Items.value("SmtpPass"), "typed");
}

// --- threads --------------------------------------------------------------------------------

TEST(SettingsThreads, SnapshotsNeverSeeHalfAChange) {
    // Each Modify sets both colours and FontName to i together. The reader, through both Snapshot
    // and Read, must never see them disagree. FontName starts at "0" to match the colours'
    // starting value.
    TSettings settings{TSettingsSources()};
    settings.FontName = "0";
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            TSettingsValues copy = settings.Snapshot();
            if (copy.RecvColor != copy.SendColor ||
                copy.FontName != QString::number(copy.RecvColor))
                ++torn;
            settings.Read([&](const TSettingsValues& v) {
                if (v.RecvColor != v.SendColor)
                    ++torn;
                return 0;
            });
        }
    });
    for (TColor i = 1; i < 20000; ++i)
        settings.Modify([i](TSettingsValues& v) {
            v.RecvColor = i;
            v.FontName = QString::number(i);
            v.SendColor = i;
        });
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
