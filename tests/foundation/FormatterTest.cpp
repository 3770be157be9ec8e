/*
 * Tests the formatter's text for byte amounts, transfer rates, durations and dates. The fixture
 * fixes an English (US) locale and the English dictionary, then writes a default display row into
 * the settings singleton. Each parameterised case calls Use with its own row before calling the
 * formatter. Locale, language, settings and the test clock are all process-wide, so TearDown puts
 * the locale, language and clock back for later tests.
 */
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "TestNames.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <climits>

namespace {

// Binary multiples used to build byte counts; even 1024 * TiB (2^50) stays well inside uint64_t.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = KiB * KiB;
constexpr uint64_t GiB = MiB * KiB;
constexpr uint64_t TiB = GiB * KiB;

// Display settings as a table row sets them: volume unit, rate format, rate unit, decimals,
// separators, size of a kilo.
TDisplaySettings Display(uint8_t volumeUnit, uint8_t displayFormat, uint8_t displayUnit,
                         int32_t decimals, bool separators, uint8_t volumeMult) {
    // Aggregate initialisation, so the arguments must follow the declaration order of the
    // TDisplaySettings fields.
    return {volumeUnit, displayFormat, displayUnit, decimals, separators, volumeMult};
}

// Volume unit 0 scales automatically, rate format 0 picks its unit automatically, and rate unit 1
// shows bits. Decimals 0 means one decimal below 10 and none from 10 on. Separators are on, and
// volume mult 0 means a kilo of 1024.
const TDisplaySettings kDefaults = Display(0, 0, 1, 0, true, 0);

// Every formatter call reads the live settings: the fixture sets them there, in an English
// (United States) locale with the English dictionary.
class FormatterTest : public testing::Test {
protected:
    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        Language().SetLanguage(QStringLiteral("English"));
        Use(kDefaults);
    }
    void TearDown() override {
        QLocale::setDefault(QLocale::system());
        Language().SetLanguage(QStringLiteral("English"));
        // Tests that pin the clock do so in their own bodies; clearing it here lets later tests
        // read real time.
        SetClockForTesting(nullptr);
    }

    // Only the six display fields are written; every other setting keeps whatever an earlier test
    // left in the singleton.
    static void Use(const TDisplaySettings& display) {
        TSettings::Instance().Modify([&](TSettingsValues& values) {
            values.VolumeUnit = display.VolumeUnit;
            values.DisplayFormat = display.DisplayFormat;
            values.DisplayUnit = display.DisplayUnit;
            values.Hidden.NumberOfDecimals = display.NumberOfDecimals;
            values.Hidden.ThousandSeparator = display.ThousandSeparator;
            values.Hidden.VolumeMult = display.VolumeMult;
        });
    }

    const TFormatter& formatter = TFormatter::Instance();
};

// A volume case: the display row, the byte count, the expected text, an optional prefix placed
// before the amount with a space, and a minimum below which the result is empty. For example, 5
// bytes with minimum 6 gives "".
struct VolumeCase {
    TDisplaySettings display;
    uint64_t bytes;
    const char* expected;
    const char* prefix = "";
    uint64_t minimum = 0;
};

class FormatVolume : public FormatterTest, public testing::WithParamInterface<VolumeCase> {};

TEST_P(FormatVolume, WritesTheAmountAsTheSettingsAsk) {
    const VolumeCase& c = GetParam();
    Use(c.display);
    EXPECT_EQ(formatter.FormatVolume(c.bytes, QString::fromUtf8(c.prefix), c.minimum),
              QString::fromUtf8(c.expected));
}

// Automatic unit: plain bytes below 1024, then KB up to TB, divided by the configured kilo. With a
// kilo of 1000, 20 MiB (20,971,520 bytes) gives 20.97, shown as "21 MB", and 1024 bytes gives
// 1.024, shown as "1.0 KB". Volume mult 7 acts like 0 (2048 gives "2.0 KB"), negative decimals act
// like 0, and decimals never apply to plain bytes.
INSTANTIATE_TEST_SUITE_P(
    Automatic, FormatVolume,
    testing::Values(VolumeCase{kDefaults, 0, "0 bytes"}, VolumeCase{kDefaults, 1023, "1,023 bytes"},
                    VolumeCase{kDefaults, 1024, "1.0 KB"},
                    VolumeCase{kDefaults, 9728, "9.5 KB"}, // one decimal below 10
                    VolumeCase{kDefaults, 10 * KiB, "10 KB"},
                    VolumeCase{kDefaults, uint64_t(12.3 * MiB), "12 MB"},
                    VolumeCase{kDefaults, 5 * GiB / 2, "2.5 GB"},
                    VolumeCase{kDefaults, TiB, "1.0 TB"},
                    VolumeCase{kDefaults, 1024 * TiB, "1,024 TB"}, // no unit above TB
                    VolumeCase{kDefaults, UINT64_MAX, "16,777,216 TB"},
                    VolumeCase{Display(0, 0, 1, 0, false, 0), 1023, "1023 bytes"},
                    VolumeCase{Display(0, 0, 1, 0, false, 0), 1024 * TiB, "1024 TB"},
                    // a kilo of 1000 divides, but the unit still changes at 1024
                    VolumeCase{Display(0, 0, 1, 0, true, 1), 1000, "1,000 bytes"},
                    VolumeCase{Display(0, 0, 1, 0, true, 1), 1024, "1.0 KB"},
                    VolumeCase{Display(0, 0, 1, 0, true, 1), 20 * MiB, "21 MB"},
                    VolumeCase{Display(0, 0, 1, 0, true, 7), 2048, "2.0 KB"},
                    VolumeCase{Display(0, 0, 1, 2, false, 0), uint64_t(12.3456 * MiB), "12.35 MB"},
                    VolumeCase{Display(0, 0, 1, 3, true, 0), 1023, "1,023 bytes"},
                    VolumeCase{Display(0, 0, 1, -2, true, 0), 9728, "9.5 KB"}),
    NamedBy(&VolumeCase::expected));

// Volume units 1 to 5 fix GB, MB, KB, bytes and TB. Fixed units other than bytes show two decimals
// in these rows, bytes show a whole grouped number, and unit 6 gives empty text. For example, 2000
// MiB in KB is 2000 * 1024 = 2,048,000.00.
INSTANTIATE_TEST_SUITE_P(
    FixedUnits, FormatVolume,
    testing::Values(VolumeCase{Display(1, 0, 1, 3, true, 0), 3 * GiB / 2, "1.50 GB"},
                    VolumeCase{Display(2, 0, 1, 0, true, 0), 0, "0.00 MB"},
                    VolumeCase{Display(3, 0, 1, 0, true, 0), 2000 * MiB, "2,048,000.00 KB"},
                    VolumeCase{Display(3, 0, 1, 0, false, 0), 2000 * MiB, "2048000.00 KB"},
                    VolumeCase{Display(3, 0, 1, 0, true, 1), 1500, "1.50 KB"},
                    VolumeCase{Display(4, 0, 1, 0, true, 0), GiB, "1,073,741,824 bytes"},
                    VolumeCase{Display(4, 0, 1, 0, false, 0), GiB, "1073741824 bytes"},
                    VolumeCase{Display(5, 0, 1, 0, true, 0), TiB / 2, "0.50 TB"},
                    VolumeCase{Display(5, 0, 1, 0, true, 1), 1'000'000'000'000, "1.00 TB"},
                    VolumeCase{Display(6, 0, 1, 0, true, 0), GiB, ""}),
    NamedBy(&VolumeCase::expected));

// An amount below the minimum is empty even with a prefix, while an amount equal to the minimum (5
// with minimum 5) is shown.
INSTANTIATE_TEST_SUITE_P(PrefixAndMinimum, FormatVolume,
                         testing::Values(VolumeCase{kDefaults, 0, "", "▼", 1},
                                         VolumeCase{kDefaults, 5, "", "", 6},
                                         VolumeCase{kDefaults, 5, "▲ 5 bytes", "▲", 5},
                                         VolumeCase{kDefaults, 2048, "▼ 2.0 KB", "▼", 0}),
                         NamedBy(&VolumeCase::expected));

// Exact halves round away from zero; values that only look like halves round by their
// exact binary value.
INSTANTIATE_TEST_SUITE_P(
    Halves, FormatVolume,
    testing::Values(VolumeCase{kDefaults, 10752, "11 KB"},                        // 10.5
                    VolumeCase{kDefaults, 12800, "13 KB"},                        // 12.5
                    VolumeCase{Display(0, 0, 1, 1, true, 0), 1280, "1.3 KB"},     // 1.25
                    VolumeCase{Display(0, 0, 1, 1, true, 0), 1792, "1.8 KB"},     // 1.75
                    VolumeCase{Display(2, 0, 1, 0, true, 0), MiB / 8, "0.13 MB"}, // 0.125
                    VolumeCase{Display(0, 0, 1, 1, true, 1), 1025, "1.0 KB"}),
    NamedBy(&VolumeCase::expected)); // 1.025 is below

// However many decimals are asked for, a number shows no more than the 17 a double carries.
INSTANTIATE_TEST_SUITE_P(
    HugeDecimals, FormatVolume,
    testing::Values(
        VolumeCase{Display(0, 0, 1, 17, false, 0), 1025, "1.00097656250000000 KB"},
        VolumeCase{Display(0, 0, 1, 18, false, 0), 1025, "1.00097656250000000 KB"},
        VolumeCase{Display(0, 0, 1, 100'000'000, false, 0), 1025, "1.00097656250000000 KB"},
        VolumeCase{Display(0, 0, 1, 2'000'000'000, true, 0), 1024 * TiB,
                   "1,024.00000000000000000 TB"},
        VolumeCase{Display(0, 0, 1, INT32_MAX, false, 0), 1025, "1.00097656250000000 KB"}),
    NamedBy(&VolumeCase::expected));

// A rate case: the display row, the rate in bytes per second, and the expected text.
struct SpeedCase {
    TDisplaySettings display;
    uint64_t bytesPerSecond;
    const char* expected;
};

class FormatSpeed : public FormatterTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(FormatSpeed, WritesTheRateInTheConfiguredUnit) {
    Use(GetParam().display);
    EXPECT_EQ(formatter.FormatSpeed(GetParam().bytesPerSecond),
              QString::fromUtf8(GetParam().expected));
}

// Bit rates are bytes × 8 / 1000 in kbit, Mbit and Gbit. For example, 100 B/s is 800 bit/s, shown
// as "0.8 kbit". 124,999 B/s is 999.992 kbit, which stays in kbit but rounds to "1,000", so the
// unit is chosen before rounding. Formats 1 to 3 fix kbit, Mbit and Gbit, format 4 gives "", and a
// kilo of 1000 leaves bits unchanged (1,250,000 B/s is 10 Mbit).
INSTANTIATE_TEST_SUITE_P(
    Bits, FormatSpeed,
    testing::Values(SpeedCase{kDefaults, 0, "0.0 kbit"}, SpeedCase{kDefaults, 100, "0.8 kbit"},
                    SpeedCase{kDefaults, 124'999, "1,000 kbit"},
                    SpeedCase{kDefaults, 125'000, "1.0 Mbit"},
                    SpeedCase{kDefaults, 125'000'000, "1.0 Gbit"},
                    SpeedCase{kDefaults, 125'000'000'000, "1,000 Gbit"}, // no larger unit
                    SpeedCase{Display(0, 1, 1, 0, true, 0), 125'000, "1,000 kbit"},
                    SpeedCase{Display(0, 2, 1, 0, true, 0), 125, "0.0 Mbit"},
                    SpeedCase{Display(0, 3, 1, 0, true, 0), 125'000, "0.0 Gbit"},
                    SpeedCase{Display(0, 3, 1, 2, true, 0), 187'500'000, "1.50 Gbit"},
                    SpeedCase{Display(0, 2, 1, 0, true, 1), 1'250'000, "10 Mbit"},
                    SpeedCase{Display(0, 4, 1, 0, true, 0), 125'000, ""}),
    NamedBy(&SpeedCase::expected));

// Byte rates step by 1024 from KB upward and never show plain bytes: 500 B/s is "0.5 KB". Volume
// mult 1 is ignored here. Format 7 and rate unit 2 both give "".
INSTANTIATE_TEST_SUITE_P(
    Bytes, FormatSpeed,
    testing::Values(SpeedCase{Display(0, 0, 0, 0, true, 0), 0, "0.0 KB"},
                    SpeedCase{Display(0, 0, 0, 0, true, 0), 500, "0.5 KB"}, // never plain bytes
                    SpeedCase{Display(0, 0, 0, 0, true, 0), 1000 * KiB, "1,000 KB"},
                    SpeedCase{Display(0, 0, 0, 0, true, 0), MiB, "1.0 MB"},
                    SpeedCase{Display(0, 0, 0, 0, true, 0), 3 * GiB, "3.0 GB"},
                    SpeedCase{Display(0, 0, 0, 0, true, 0), 2 * TiB, "2.0 TB"},
                    SpeedCase{Display(0, 0, 0, 0, true, 1), MiB, "1.0 MB"}, // rates keep 1024
                    SpeedCase{Display(0, 1, 0, 0, true, 0), MiB, "1,024 KB"},
                    SpeedCase{Display(0, 2, 0, 0, true, 0), 512 * KiB, "0.5 MB"},
                    SpeedCase{Display(0, 3, 0, 0, true, 0), MiB, "0.0 GB"},
                    SpeedCase{Display(0, 3, 0, 3, false, 0), 5 * GiB, "5.000 GB"},
                    SpeedCase{Display(0, 7, 0, 0, true, 0), MiB, ""},
                    SpeedCase{Display(0, 0, 2, 0, true, 0), MiB, ""}),
    NamedBy(&SpeedCase::expected));

// The first call gives empty text because 0 is below the minimum of 1. FormatBitSpeed takes bits
// and FormatByteSpeed takes bytes, and both ignore the rate unit setting: FormatByteSpeed gives KB
// even though the default row shows bits.
TEST_F(FormatterTest, RatePrefixAndMinimumWorkLikeAmounts) {
    EXPECT_EQ(formatter.FormatSpeed(0, QStringLiteral("▼"), 1), QString());
    EXPECT_EQ(formatter.FormatSpeed(125, QStringLiteral("▲"), 125), QStringLiteral("▲ 1.0 kbit"));
    EXPECT_EQ(formatter.FormatBitSpeed(1000), QStringLiteral("1.0 kbit"));
    EXPECT_EQ(formatter.FormatByteSpeed(1536), QStringLiteral("1.5 KB"));
}

// VolumeBase follows VolumeMult. With automatic decimals, NumberFormat picks one decimal below 10
// and none from 10 on; an explicit decimals setting overrides this, and Grouped mirrors
// ThousandSeparator.
TEST_F(FormatterTest, VolumeBaseAndNumberFormatFollowTheSettings) {
    EXPECT_EQ(formatter.VolumeBase(), 1024u);
    Use(Display(0, 0, 1, 0, true, 1));
    EXPECT_EQ(formatter.VolumeBase(), 1000u);
    EXPECT_EQ(formatter.NumberFormat(9.99).Decimals, 1);
    EXPECT_EQ(formatter.NumberFormat(10.0).Decimals, 0);
    EXPECT_TRUE(formatter.NumberFormat(10.0).Grouped);
    Use(Display(0, 0, 1, 4, false, 0));
    EXPECT_EQ(formatter.NumberFormat(123.0).Decimals, 4);
    EXPECT_FALSE(formatter.NumberFormat(123.0).Grouped);
}

// Groups are counted from the rightmost digit, and an empty string stays empty.
TEST_F(FormatterTest, ThousandSeparatorsGroupByThreesFromTheRight) {
    const std::pair<const char*, const char*> table[] = {
        {"", ""},
        {"1", "1"},
        {"123", "123"},
        {"1234", "1,234"},
        {"123456", "123,456"},
        {"1234567", "1,234,567"},
    };
    for (auto [digits, grouped] : table)
        EXPECT_EQ(formatter.InsertThousandSeparators(digits), QString::fromLatin1(grouped));
    // With separators off, the digits come back unchanged.
    Use(Display(0, 0, 1, 0, false, 0));
    EXPECT_EQ(formatter.InsertThousandSeparators("1234567"), QStringLiteral("1234567"));
}

// Below one hour the text is mm:ss; from one hour on it is h:mm:ss, with hours unbounded and
// padded to two digits. The sign goes in front. INT32_MIN is 2,147,483,648 s, which is 596,523 h
// plus 848 s (14 min 8 s), so the magnitude is taken without overflowing the negation.
TEST_F(FormatterTest, DurationsShowHoursOnlyFromOneHourOn) {
    const std::pair<int32_t, const char*> table[] = {
        {0, "00:00"},
        {59, "00:59"},
        {307, "05:07"},
        {3599, "59:59"},
        {3600, "01:00:00"},
        {360'000, "100:00:00"},
        {-65, "-01:05"},
        {-3600, "-01:00:00"},
        {INT32_MAX, "596523:14:07"},
        {INT32_MIN, "-596523:14:08"},
    };
    for (auto [seconds, text] : table)
        EXPECT_EQ(formatter.FormatDuration(seconds), QString::fromLatin1(text)) << seconds;
}

// The clock is pinned to noon, and TDateTime counts days with the time of day as the fraction.
// Today + 0.9999 is still today, today - 0.0001 falls in yesterday's last moments, and dates two
// days back or one day ahead show the short US date. Passing false always gives the plain date.
TEST_F(FormatterTest, RelativeDatesNameTodayAndYesterday) {
    QDateTime now(QDate(2026, 12, 14), QTime(12, 0));
    SetClockForTesting([now] { return now; });
    TDateTime today = Today();

    EXPECT_EQ(formatter.FormatDate(today + 0.9999, true), QStringLiteral("Today"));
    EXPECT_EQ(formatter.FormatDate(today - 1, true), QStringLiteral("Yesterday"));
    EXPECT_EQ(formatter.FormatDate(today - 0.0001, true), QStringLiteral("Yesterday"));
    EXPECT_EQ(formatter.FormatDate(today - 2, true), QStringLiteral("12/12/26"));
    EXPECT_EQ(formatter.FormatDate(today + 1, true), QStringLiteral("12/15/26"));
    EXPECT_EQ(formatter.FormatDate(today + 0.5, false), QStringLiteral("12/14/26"));

    // EncodeTime adds 9:05 as a fraction of a day, and the time uses the locale's short 12-hour
    // form.
    TDateTime morning = today + EncodeTime(9, 5, 0, 0);
    EXPECT_EQ(formatter.FormatDateAndTime(morning, true), QStringLiteral("Today 9:05 AM"));
    EXPECT_EQ(formatter.FormatDateAndTime(morning, false), QStringLiteral("12/14/26 9:05 AM"));
}

// Under German, the group separator is "." and the decimal mark is ",". The unit word "Bytes" and
// the words for today and yesterday are translated, and the short date follows the German order.
TEST_F(FormatterTest, UnitsAndWordsAreTranslatedAndNumbersFollowTheLocale) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    Language().SetLanguage(QStringLiteral("German"));
    QDateTime now(QDate(2026, 12, 14), QTime(12, 0));
    SetClockForTesting([now] { return now; });

    EXPECT_EQ(formatter.FormatVolume(1023), QStringLiteral("1.023 Bytes"));
    EXPECT_EQ(formatter.FormatVolume(1536), QStringLiteral("1,5 KB"));
    EXPECT_EQ(formatter.FormatVolume(1024 * TiB), QStringLiteral("1.024 TB"));
    EXPECT_EQ(formatter.FormatSpeed(125'000), QStringLiteral("1,0 Mbit"));
    EXPECT_EQ(formatter.FormatDate(Today(), true), QStringLiteral("Heute"));
    EXPECT_EQ(formatter.FormatDate(Today() - 1, true), QStringLiteral("Gestern"));
    EXPECT_EQ(formatter.FormatDate(Today(), false), QStringLiteral("14.12.26"));
}

} // namespace
