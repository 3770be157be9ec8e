/*
 * Checks that classic date-format letters are turned into Qt patterns and that dates are formatted
 * through them. ToQtDateFormat maps a classic pattern for a given QLocale, and the tests render a
 * fixed moment with the result. FormatDateTime and TDateTimeFormat take their names from the
 * default QLocale, which the tests set and then restore through the scoped DefaultLocale helper.
 * The program language in Language() is switched separately, so the tests can show it has no
 * effect on month and day names, and it is set back to English afterwards.
 */
#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Lang.h"
#include "TestNames.h"

#include <gtest/gtest.h>

namespace {

// Both locales are shared by several tests; kUS is the locale every expected text in kFormatCases
// was written for.
const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);

// Each case pairs a classic pattern with the exact en_US text expected for the fixed moment.
struct FormatCase {
    const char* classic;
    const char* text; // 2024-03-05 14:07:09.045, formatted in en_US
};

// Each letter group of the classic set against the text Qt makes of the mapped format.
const FormatCase kFormatCases[] = {
    {"d", "5"},
    {"dd", "05"},
    {"ddd", "Tue"},
    {"dddd", "Tuesday"},
    {"m", "3"},
    {"mm", "03"},
    {"mmm", "Mar"},
    {"mmmm", "March"},
    {"MMMM", "March"},
    {"yy", "24"},
    {"yyyy", "2024"},
    {"YYYY", "2024"},
    {"h:n:s", "14:7:9"},
    {"hh:nn:ss", "14:07:09"},
    {"hh:mm", "14:07"},
    {"h mm", "14 07"},
    {"hh dd mm", "14 05 03"},
    {"zzz", "045"},
    {"h am/pm", "2 pm"},
    {"h AM/PM", "2 PM"},
    {"h a/p", "2 pm"},
    {"yyyy-mm-dd hh:nn:ss", "2024-03-05 14:07:09"},
    {"mmmm, dd yyyy", "March, 05 2024"},
    {"mmmm yyyy", "March 2024"},
    {"mm/dd/yyyy", "03/05/2024"},
    {"\"at\" hh", "at 14"},
    {"'Week' d", "Week 5"},
    {"'it''s'", "its"},
    {"\"unclosed", "unclosed"},
    {"x", "x"},
    {"Quix", "Quix"},
    {"Bet", "Be2:07 PM"},
    {"ddddd", "3/5/24"},
};

class ClassicFormat : public ::testing::TestWithParam<FormatCase> {};

// Makes gtest print the classic pattern for a case instead of the struct's raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.classic;
}

TEST_P(ClassicFormat, FormatsLikeTheClassicLetters) {
    // Worked values: 5 March 2024 falls on a Tuesday, which gives "Tue". Hour 14 is 2 on a 12-hour
    // clock, which gives "2 pm". The 45 ms shows as "045" under zzz.
    QDateTime moment(QDate(2024, 3, 5), QTime(14, 7, 9, 45));
    QString qtFormat = ToQtDateFormat(QString::fromUtf8(GetParam().classic), kUS);
    // On failure the message also prints the mapped Qt pattern, so a wrong mapping can be told
    // apart from a wrong expectation.
    EXPECT_EQ(kUS.toString(moment, qtFormat).toStdString(), GetParam().text)
        << GetParam().classic << " -> " << qtFormat.toStdString();
}

// NamedBy gives each instance the classic pattern as its name.
INSTANTIATE_TEST_SUITE_P(Letters, ClassicFormat, ::testing::ValuesIn(kFormatCases),
                         NamedBy(&FormatCase::classic));

// In German, the named locale formats come back verbatim. The "/" separator becomes the locale's
// quoted "." and mm after dd becomes the month MM.
TEST(ClassicFormat, LocaleFormatsAndSeparatorComeFromTheLocale) {
    EXPECT_EQ(ToQtDateFormat("ddddd", kGerman), kGerman.dateFormat(QLocale::ShortFormat));
    EXPECT_EQ(ToQtDateFormat("dddddd", kGerman), kGerman.dateFormat(QLocale::LongFormat));
    EXPECT_EQ(ToQtDateFormat("t", kGerman), kGerman.timeFormat(QLocale::ShortFormat));
    EXPECT_EQ(ToQtDateFormat("tt", kGerman), kGerman.timeFormat(QLocale::LongFormat));
    EXPECT_EQ(ToQtDateFormat("dd/mm", kGerman), "dd'.'MM");
}

// The default locale is restored before the check, so a failing assertion cannot leave German in
// place for later tests.
TEST(ClassicFormat, FormatDateTimeUsesTheDefaultLocale) {
    QLocale saved;
    QLocale::setDefault(kGerman);
    QString text = FormatDateTime("mmmm yyyy", EncodeDate(2024, 3, 5));
    QLocale::setDefault(saved);
    EXPECT_EQ(text, "März 2024");
}

// Makes a locale the default for the life of the object.
class DefaultLocale {
public:
    // fSaved is built before this body runs, so it holds the previous default before setDefault
    // replaces it.
    explicit DefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(fSaved); }
    // Copying is deleted so the saved default is restored exactly once.
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

private:
    QLocale fSaved;
};

// Names of months and days come from the system's locale, whatever the program speaks.
TEST(ClassicFormat, NamesComeFromTheSystemLocaleNotTheProgramsLanguage) {
    const struct {
        const char* Language;
        QLocale Locale;
        const char* Text;
    } cases[] = {{"German", kUS, "Mon 14 Dec 2026"},
                 {"Japanese", kUS, "Mon 14 Dec 2026"},
                 {"English", kGerman, "Mo. 14 Dez. 2026"},
                 {"Japanese", kGerman, "Mo. 14 Dez. 2026"},
                 {"German", QLocale(QLocale::Japanese, QLocale::Japan), "月 14 12月 2026"}};
    // Each iteration sets the language and scopes its own default locale, which is restored at the
    // end of that iteration.
    for (const auto& c : cases) {
        Language().SetLanguage(QString::fromLatin1(c.Language));
        const DefaultLocale locale(c.Locale);
        EXPECT_EQ(FormatDateTime("ddd dd mmm yyyy", EncodeDate(2026, 12, 14)),
                  QString::fromUtf8(c.Text))
            << c.Language << " on " << c.Locale.name().toStdString();
    }
    // Runs even when an EXPECT above fails, since those failures are non-fatal, so later tests
    // start from English.
    Language().SetLanguage(QStringLiteral("English"));
}

struct MonthCase {
    const char* Name;
    QLocale::Language Language;
    QLocale::Country Country;
    // Month name with a year and no day, which the tests expect in the standalone form.
    const char* MonthYear; // "mmmm yyyy"
    // Month name with a day before it, which the tests expect in the form used inside a date.
    const char* DayMonth;  // "dd mmmm yyyy"
};

// A month with its year and no day takes the name that stands alone; with a day, the form
// that goes with it.
const MonthCase kMonthCases[] = {
    {"Russian", QLocale::Russian, QLocale::Russia, "декабрь 2026", "14 декабря 2026"},
    {"Polish", QLocale::Polish, QLocale::Poland, "grudzień 2026", "14 grudnia 2026"},
    {"Czech", QLocale::Czech, QLocale::CzechRepublic, "prosinec 2026", "14 prosince 2026"},
    {"Ukrainian", QLocale::Ukrainian, QLocale::Ukraine, "грудень 2026", "14 грудня 2026"},
    {"English", QLocale::English, QLocale::UnitedStates, "December 2026", "14 December 2026"},
    {"German", QLocale::German, QLocale::Germany, "Dezember 2026", "14 Dezember 2026"},
};

class MonthName : public ::testing::TestWithParam<MonthCase> {};

TEST_P(MonthName, StandsAloneWithoutADay) {
    const MonthCase& c = GetParam();
    // The locale is set before the language, and the language is forced to English to show that it
    // plays no part.
    const DefaultLocale locale(QLocale(c.Language, c.Country));
    Language().SetLanguage(QStringLiteral("English"));
    EXPECT_EQ(FormatDateTime("mmmm yyyy", EncodeDate(2026, 12, 14)),
              QString::fromUtf8(c.MonthYear));
    EXPECT_EQ(FormatDateTime("dd mmmm yyyy", EncodeDate(2026, 12, 14)),
              QString::fromUtf8(c.DayMonth));
    // A single TDateTimeFormat serves two dates. January must still come out as the current
    // locale's standalone name, so the name is looked up for each date and not fixed when the
    // format is built.
    const TDateTimeFormat monthly(QStringLiteral("mmmm yyyy"));
    EXPECT_EQ(monthly.Format(EncodeDate(2026, 12, 14)), QString::fromUtf8(c.MonthYear));
    EXPECT_EQ(monthly.Format(EncodeDate(2027, 1, 31)),
              QLocale().standaloneMonthName(1) + QStringLiteral(" 2027"));
}

TEST(MonthName, KeepsTheLiteralTextAroundIt) {
    const DefaultLocale locale(QLocale(QLocale::Russian, QLocale::Russia));
    // The pair inside 'it''s' leaves the apostrophe out. The double-quoted yyyy stays literal, and
    // the trailing '' adds nothing.
    EXPECT_EQ(FormatDateTime("'it''s' mmmm, \"yyyy\" yyyy''", EncodeDate(2026, 12, 14)),
              QStringLiteral("its декабрь, yyyy 2026"));
}

INSTANTIATE_TEST_SUITE_P(Locales, MonthName, ::testing::ValuesIn(kMonthCases), ParamName());

struct ShortDateCase {
    const char* Name;
    QLocale::Language Language;
    QLocale::Country Country;
    // Expected short date for 14 December 2026 in the case's locale.
    const char* ShortDate;
};

const ShortDateCase kShortDateCases[] = {
    {"English", QLocale::English, QLocale::UnitedStates, "12/14/2026"},
    {"German", QLocale::German, QLocale::Germany, "14.12.2026"},
    {"Japanese", QLocale::Japanese, QLocale::Japan, "2026/12/14"},
    {"ChineseTraditional", QLocale::Chinese, QLocale::Taiwan, "2026/12/14"},
    {"Korean", QLocale::Korean, QLocale::SouthKorea, "2026. 12. 14."},
    {"Russian", QLocale::Russian, QLocale::Russia, "14.12.2026"},
    {"Spanish", QLocale::Spanish, QLocale::Spain, "14/12/2026"},
    {"Danish", QLocale::Danish, QLocale::Denmark, "14.12.2026"},
    {"French", QLocale::French, QLocale::France, "14/12/2026"},
};

class ShortDate : public ::testing::TestWithParam<ShortDateCase> {};

TEST_P(ShortDate, FollowsTheLocalesOrderWithAFourDigitYear) {
    const ShortDateCase& c = GetParam();
    const QLocale locale(c.Language, c.Country);
    // ShortDateFormat keeps each locale's own order and separators but always gives a four-digit
    // year, as every expected text here shows.
    EXPECT_EQ(locale.toString(QDate(2026, 12, 14), ShortDateFormat(locale)),
              QString::fromUtf8(c.ShortDate));
}

INSTANTIATE_TEST_SUITE_P(Locales, ShortDate, ::testing::ValuesIn(kShortDateCases), ParamName());

// The report's patterns keep their order in every locale; only the month names change.
TEST(ReportPatterns, KeepTheirOrderWithTheLocalesMonthNames) {
    const struct {
        QLocale Locale;
        const char* Date;
        const char* DayMonth;
    } cases[] = {{kUS, "Dec 07, 2026", "07 Dec"},
                 {kGerman, "Dez. 07, 2026", "07 Dez."},
                 {QLocale(QLocale::Japanese, QLocale::Japan), "12月 07, 2026", "07 12月"}};
    // The same patterns run under each locale. Only the month abbreviation may change, never the
    // order of the fields.
    for (const auto& c : cases) {
        const DefaultLocale locale(c.Locale);
        EXPECT_EQ(FormatDateTime("mmm dd, yyyy", EncodeDate(2026, 12, 7)),
                  QString::fromUtf8(c.Date))
            << c.Locale.name().toStdString();
        EXPECT_EQ(FormatDateTime("dd mmm", EncodeDate(2026, 12, 7)), QString::fromUtf8(c.DayMonth))
            << c.Locale.name().toStdString();
    }
}

} // namespace
