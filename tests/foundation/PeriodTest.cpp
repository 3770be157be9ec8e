/*
 * Tests how TSettingsValues::GetPeriod turns a period kind and a reference date into a from/to
 * range and a caption. Weeks start on a configurable weekday and months on a configurable day. The
 * PeriodTest fixture pins the clock to Monday 20 May 2024 10:30 and the default locale to US
 * English in SetUp, and undoes both in TearDown, so yesterday, date zero and captions are fixed.
 * Parameterised tables cover the boundaries, and a walk test checks that consecutive billing
 * months join with no gaps. Fixed-scale rate conversion and the built-in colour scheme list are
 * tested at the end.
 */
#include "Core.DateTime.h"
#include "Core.Settings.h"
#include "TestNames.h"

#include <gtest/gtest.h>

namespace {

// Today is Monday 20 May 2024, 10:30, and captions are written in US English.
class PeriodTest : public ::testing::Test {
protected:
    // The current default locale is saved before it is replaced so that TearDown can put it back.
    void SetUp() override {
        fSavedLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Every read of "now" inside GetPeriod goes through this lambda until TearDown clears it
        // with nullptr.
        SetClockForTesting([] { return QDateTime(QDate(2024, 5, 20), QTime(10, 30)); });
    }
    void TearDown() override {
        SetClockForTesting(nullptr);
        QLocale::setDefault(fSavedLocale);
    }

    // Only the two start fields change; every other setting keeps the value TSettingsValues is
    // constructed with.
    static TSettingsValues Starts(int weekStartsOn, int monthStartsOn) {
        TSettingsValues values;
        values.WeekStartsOn = weekStartsOn;
        values.MonthStartsOn = monthStartsOn;
        return values;
    }

private:
    QLocale fSavedLocale;
};

struct PeriodCase {
    TPeriodKind kind;
    int weekStartsOn;
    int monthStartsOn;
    QDate date;
    QDate from;
    QDate to;
};

// Feeds both NamedBy, which names each generated test, and PrintTo. Kind, both start days and the
// date together make each name unique within a suite.
std::string PeriodName(const PeriodCase& c) {
    return "kind " + std::to_string(int(c.kind)) + " week " + std::to_string(c.weekStartsOn) +
           " month " + std::to_string(c.monthStartsOn) + " on " +
           c.date.toString(Qt::ISODate).toStdString();
}

// Lets gtest print a failing PeriodCase as readable text instead of raw bytes.
void PrintTo(const PeriodCase& c, std::ostream* os) {
    *os << PeriodName(c);
}

class PeriodTable : public PeriodTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodTable, FirstAndLastDay) {
    const PeriodCase& c = GetParam();
    // The -1 values show it if GetPeriod leaves an output unwritten.
    TDateTime from = -1;
    TDateTime to = -1;
    Starts(c.weekStartsOn, c.monthStartsOn).GetPeriod(c.kind, from, to, ToDateTime(c.date));
    EXPECT_EQ(ToQDate(from), c.from);
    EXPECT_EQ(ToQDate(to), c.to);
    // from must carry no time of day.
    EXPECT_EQ(from, DateOf(from)) << "periods start at midnight";
}

QDate D(int y, int m, int d) {
    return QDate(y, m, d);
}

// weekStartsOn runs from 1 for Monday to 7 for Sunday. 15 January 2024 is a Monday. With 7 the
// week of the 17th starts on Sunday the 14th. With 3, Tuesday the 16th still belongs to the week
// from Wednesday the 10th. The last row is a week that crosses the year boundary.
INSTANTIATE_TEST_SUITE_P(
    Weeks, PeriodTable,
    ::testing::Values(PeriodCase{pkWeek, 1, 1, D(2024, 1, 17), D(2024, 1, 15), D(2024, 1, 21)},
                      PeriodCase{pkWeek, 1, 1, D(2024, 1, 15), D(2024, 1, 15), D(2024, 1, 21)},
                      PeriodCase{pkWeek, 1, 1, D(2024, 1, 21), D(2024, 1, 15), D(2024, 1, 21)},
                      PeriodCase{pkWeek, 7, 1, D(2024, 1, 17), D(2024, 1, 14), D(2024, 1, 20)},
                      PeriodCase{pkWeek, 7, 1, D(2024, 1, 21), D(2024, 1, 21), D(2024, 1, 27)},
                      PeriodCase{pkWeek, 3, 1, D(2024, 1, 16), D(2024, 1, 10), D(2024, 1, 16)},
                      PeriodCase{pkWeek, 3, 1, D(2024, 1, 17), D(2024, 1, 17), D(2024, 1, 23)},
                      PeriodCase{pkWeek, 6, 1, D(2023, 12, 29), D(2023, 12, 23), D(2023, 12, 29)},
                      PeriodCase{pkWeek, 1, 1, D(2025, 1, 1), D(2024, 12, 30), D(2025, 1, 5)}),
    NamedBy(PeriodName));

// A start day beyond the month's length is moved back to that month's last day, and a period ends
// the day before the next start. With day 31, the April 2024 start becomes 30 April, so 10 April
// lies in the period from 31 March to 29 April. With day 29 in 2023, the February start becomes
// the 28th, so 27 February closes the period from 29 January.
INSTANTIATE_TEST_SUITE_P(
    Months, PeriodTable,
    ::testing::Values(
        // Calendar months.
        PeriodCase{pkMonth, 1, 1, D(2024, 2, 15), D(2024, 2, 1), D(2024, 2, 29)},
        PeriodCase{pkMonth, 1, 1, D(2023, 2, 15), D(2023, 2, 1), D(2023, 2, 28)},
        PeriodCase{pkMonth, 1, 1, D(2024, 12, 31), D(2024, 12, 1), D(2024, 12, 31)},
        PeriodCase{pkMonth, 1, 1, D(2024, 1, 1), D(2024, 1, 1), D(2024, 1, 31)},
        // Billing day 31.
        PeriodCase{pkMonth, 1, 31, D(2024, 4, 10), D(2024, 3, 31), D(2024, 4, 29)},
        PeriodCase{pkMonth, 1, 31, D(2024, 4, 30), D(2024, 4, 30), D(2024, 5, 30)},
        PeriodCase{pkMonth, 1, 31, D(2024, 2, 29), D(2024, 2, 29), D(2024, 3, 30)},
        PeriodCase{pkMonth, 1, 31, D(2024, 3, 30), D(2024, 2, 29), D(2024, 3, 30)},
        PeriodCase{pkMonth, 1, 31, D(2023, 1, 31), D(2023, 1, 31), D(2023, 2, 27)},
        PeriodCase{pkMonth, 1, 31, D(2023, 2, 28), D(2023, 2, 28), D(2023, 3, 30)},
        PeriodCase{pkMonth, 1, 31, D(2024, 12, 31), D(2024, 12, 31), D(2025, 1, 30)},
        PeriodCase{pkMonth, 1, 31, D(2025, 1, 15), D(2024, 12, 31), D(2025, 1, 30)},
        // Billing day 30.
        PeriodCase{pkMonth, 1, 30, D(2024, 3, 15), D(2024, 2, 29), D(2024, 3, 29)},
        PeriodCase{pkMonth, 1, 30, D(2023, 3, 1), D(2023, 2, 28), D(2023, 3, 29)},
        // Billing day 29.
        PeriodCase{pkMonth, 1, 29, D(2023, 2, 27), D(2023, 1, 29), D(2023, 2, 27)},
        PeriodCase{pkMonth, 1, 29, D(2023, 2, 28), D(2023, 2, 28), D(2023, 3, 28)},
        PeriodCase{pkMonth, 1, 29, D(2024, 2, 28), D(2024, 1, 29), D(2024, 2, 28)},
        PeriodCase{pkMonth, 1, 29, D(2024, 2, 29), D(2024, 2, 29), D(2024, 3, 28)}),
    NamedBy(PeriodName));

// pkYesterday ignores the date passed in and uses the pinned clock, so 2020-06-01 still gives 19
// May 2024.
INSTANTIATE_TEST_SUITE_P(
    DaysAndYears, PeriodTable,
    ::testing::Values(PeriodCase{pkDay, 1, 1, D(2024, 2, 29), D(2024, 2, 29), D(2024, 2, 29)},
                      PeriodCase{pkYesterday, 1, 1, D(2020, 6, 1), D(2024, 5, 19), D(2024, 5, 19)},
                      PeriodCase{pkYear, 1, 1, D(2024, 7, 4), D(2024, 1, 1), D(2024, 12, 31)},
                      PeriodCase{pkYear, 1, 1, D(2023, 12, 31), D(2023, 1, 1), D(2023, 12, 31)},
                      PeriodCase{pkYear, 1, 1, D(2024, 1, 1), D(2024, 1, 1), D(2024, 12, 31)}),
    NamedBy(PeriodName));

// For each start day, the walk starts from the period containing 1 January 2023. It then
// repeatedly asks for the period of the day after the previous end, up to 2026. from is a midnight
// and must equal previousTo + 1, so month ends are the midnight of their last day. to - from
// between 26 and 30 therefore means 27 to 31 calendar days.
TEST_F(PeriodTest, WalkingMonthsGivesAdjacentPeriodsThatHoldTheirDays) {
    for (int monthStartsOn : {1, 15, 28, 29, 30, 31}) {
        TSettingsValues values = Starts(1, monthStartsOn);
        TDateTime from = 0;
        TDateTime to = 0;
        TDateTime day = EncodeDate(2023, 1, 1);
        values.GetPeriod(pkMonth, from, to, day);
        while (to < EncodeDate(2026, 1, 1)) {
            TDateTime previousTo = to;
            values.GetPeriod(pkMonth, from, to, previousTo + 1);
            ASSERT_EQ(from, previousTo + 1) << "month starts on " << monthStartsOn;
            ASSERT_GE(to - from, 26) << "month starts on " << monthStartsOn;
            ASSERT_LE(to - from, 30) << "month starts on " << monthStartsOn;
        }
    }
}

// Date 0 stands for today, the pinned 20 May 2024. For every kind, the range and caption must
// equal those of an explicit call with that date. Non-default start days make the comparison cover
// the start settings too.
TEST_F(PeriodTest, DateZeroIsToday) {
    TSettingsValues values = Starts(3, 17);
    for (TPeriodKind kind : {pkDay, pkYesterday, pkWeek, pkMonth, pkYear}) {
        TDateTime from0 = 0, to0 = 0, from = 0, to = 0;
        QString caption0 = values.GetPeriod(kind, from0, to0, 0);
        QString caption = values.GetPeriod(kind, from, to, EncodeDate(2024, 5, 20));
        EXPECT_EQ(from0, from) << int(kind);
        EXPECT_EQ(to0, to) << int(kind);
        EXPECT_EQ(caption0, caption) << int(kind);
    }
}

// Unlike month ends, a year's to value is the last millisecond of 31 December, not its midnight.
TEST_F(PeriodTest, YearEndsAtTheLastMillisecond) {
    TDateTime from = 0;
    TDateTime to = 0;
    Starts(1, 1).GetPeriod(pkYear, from, to, EncodeDate(2024, 3, 1));
    EXPECT_EQ(ToQDateTime(to), QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)));
}

// Every row uses 17 January 2024. With month start 20, that day lies in the period beginning 20
// December 2023, so the month caption names December 2023. Yesterday ignores the date and shows 19
// May.
TEST_F(PeriodTest, Captions) {
    struct {
        TPeriodKind kind;
        int monthStartsOn;
        const char* caption;
    } const cases[] = {
        {pkDay, 1, "1/17/24"},
        {pkYesterday, 1, "5/19/24"},
        {pkWeek, 1, "January, 15 2024 - January, 21 2024"},
        {pkMonth, 1, "January 2024"},
        {pkMonth, 20, "December 2023"},
        {pkYear, 1, "2024"},
    };
    for (const auto& c : cases) {
        TDateTime from = 0;
        TDateTime to = 0;
        QString caption =
            Starts(1, c.monthStartsOn).GetPeriod(c.kind, from, to, EncodeDate(2024, 1, 17));
        EXPECT_EQ(caption.toStdString(), c.caption);
    }
}

// For a kind value that GetPeriod does not handle, both outputs are reset to 0 even though they
// held 5.
TEST_F(PeriodTest, UnknownKindGivesNothing) {
    TDateTime from = 5;
    TDateTime to = 5;
    EXPECT_TRUE(Starts(1, 1).GetPeriod(TPeriodKind(5), from, to).isEmpty());
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 0);
}

// The rows fit this scheme. Units 0 and 1 are 1024-based byte multiples, and units 2 and 3 are
// 1000-based bit multiples, whose byte rate is divided by 8. Display unit 1 reports bits (byte
// rate times 8). Unit 4 gives 0 for both rates. With FixedScale off, only the display rate drops
// to 0.
TEST(FixedScale, RatesByUnit) {
    struct {
        bool fixedScale;
        uint8_t unit;
        uint8_t displayUnit;
        int64_t displayRate;
        int64_t byteRate;
    } const cases[] = {
        {true, 0, 0, 10 * 1024, 10 * 1024},
        {true, 1, 1, 10LL * 1024 * 1024 * 8, 10 * 1024 * 1024},
        {true, 2, 1, 10 * 1000, 10 * 125},
        {true, 3, 0, 10 * 1000 * 1000 / 8, 10 * 1000 * 1000 / 8},
        {false, 1, 1, 0, 10 * 1024 * 1024},
        {true, 4, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TSettingsValues values;
        values.FixedScale = c.fixedScale;
        values.FixedScaleValue = 10;
        values.FixedScaleUnit = c.unit;
        values.DisplayUnit = c.displayUnit;
        EXPECT_EQ(values.FixedScaleDisplayRate(), c.displayRate) << int(c.unit);
        EXPECT_EQ(values.FixedScaleByteRate(), c.byteRate) << int(c.unit);
    }
}

// UINT32_MAX * 2^20 * 8 needs 55 bits, so the whole product must be computed in 64 bits.
TEST(FixedScale, LargestValueDoesNotOverflow) {
    TSettingsValues values;
    values.FixedScale = true;
    values.FixedScaleValue = UINT32_MAX;
    values.FixedScaleUnit = 1;
    values.DisplayUnit = 1;
    EXPECT_EQ(values.FixedScaleDisplayRate(), int64_t(UINT32_MAX) * 1048576 * 8);
}

// The list order is fixed, and FindColorScheme matches names case-sensitively: "ocean" finds
// nothing.
TEST(ColorSchemes, SevenInOrderAndFoundByExactName) {
    QStringList names;
    for (const auto& named : ColorSchemes())
        names << named.Name;
    EXPECT_EQ(names, QStringList({"Citrus", "Springtime", "Retro", "Frost", "Cranberry", "Ocean",
                                  "Sunset"}));
    const TColorScheme* ocean = FindColorScheme("Ocean");
    ASSERT_NE(ocean, nullptr);
    EXPECT_EQ(ocean->RecvColor, 0xC4BE19u); // RGB 25, 190, 196 as $00BBGGRR
    EXPECT_EQ(ocean->BackColor, 0x6C403Fu);
    EXPECT_EQ(FindColorScheme("ocean"), nullptr);
}

} // namespace
