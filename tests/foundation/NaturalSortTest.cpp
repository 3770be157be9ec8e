/*
 * Checks the natural text order of NaturalCompare, CompareTextNatural and NaturalSortStrings, plus
 * CompareTextIgnoringAsciiCase. Table tests compare each pair both ways and expect the result to
 * flip sign. Property checks run every comparator over kOrderTexts in a full matrix and count
 * equal, asymmetric and intransitive results. They also sort rotated and reversed copies and
 * expect one result. One fixture pins Qt's default locale for the decimal separators. Another
 * builds an en_US.UTF-8 locale with localedef so the C library's collation decides text runs.
 */
#include "General.NaturalSort.h"
#include "SystemSupport.h"
#include "TestNames.h"

#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// fewerCharsFirst and decimalNumbers go straight to NaturalCompare as options. expected is the
// result for a against b, and swapping the texts must negate it.
struct CompareCase {
    const char* a;
    const char* b;
    bool fewerCharsFirst;
    bool decimalNumbers;
    int expected;
};

class NaturalCompareTable : public testing::TestWithParam<CompareCase> {};

TEST_P(NaturalCompareTable, OrdersBothWays) {
    const CompareCase& c = GetParam();
    QString a = QString::fromUtf8(c.a);
    QString b = QString::fromUtf8(c.b);
    // The last two arguments, '.' and ',', fit the decimal rows' "1,500.5" spelling.
    EXPECT_EQ(NaturalCompare(a, b, c.fewerCharsFirst, c.decimalNumbers, u'.', u','), c.expected);
    EXPECT_EQ(NaturalCompare(b, a, c.fewerCharsFirst, c.decimalNumbers, u'.', u','), -c.expected);
}

// For example, "file9" against "file10" has equal text runs, then 9 < 10 by value, giving -1.
// "007" against "7" has equal value, so the option decides. Off, it puts the longer spelling first
// (-1); on, "7" comes first.
INSTANTIATE_TEST_SUITE_P(
    Integers, NaturalCompareTable,
    testing::Values(
        CompareCase{"file9", "file10", false, false, -1},
        CompareCase{"file2", "file10", true, false, -1}, CompareCase{"a", "b", false, false, -1},
        CompareCase{"abc", "abcd", false, false, -1}, CompareCase{"eth0", "eth0", false, false, 0},
        CompareCase{"", "", false, false, 0}, CompareCase{"", "a", false, false, -1},
        CompareCase{"", "0", true, false, -1},
        // leading zeros: the value decides, then the number of characters
        CompareCase{"file007", "file8", false, false, -1},
        CompareCase{"file010", "file9", true, false, 1}, CompareCase{"007", "7", false, false, -1},
        CompareCase{"7", "007", true, false, -1},
        CompareCase{"x7y2", "x007y1", true, false, -1}, // the first difference decides
        // blanks before a number count as its characters
        CompareCase{" 5", "5", false, false, -1}, CompareCase{" 5", "5", true, false, 1},
        CompareCase{"a 10", "a9", false, false, 1},
        // blanks that end a text leave an empty run, which collates before any other
        CompareCase{"1  ", "1 a", false, false, -1}, CompareCase{"1    ", "1 a", false, false, -1},
        CompareCase{"1    ", "1 a", true, false, -1},
        // digit runs longer than any machine integer compare exactly
        CompareCase{"id99999999999999999999999999999999", "id100000000000000000000000000000000",
                    false, false, -1},
        CompareCase{"id12345678901234567890123", "id12345678901234567890124", false, false, -1},
        CompareCase{"n00000000000000000000000000000000001", "n2", true, false, -1}),
    NamedBy([](const CompareCase& c) { return std::string(c.a) + "_vs_" + c.b; }));

// A comma followed by three digits groups, so "1,500.5" reads as 1500.5 and is above 999. "1,50"
// reads as 1 followed by ",50". "1.05" < "1.5" by value. "1.50" and "1.5" are equal in value, so
// fewer characters puts "1.5" first and the row gives 1.
INSTANTIATE_TEST_SUITE_P(
    Decimals, NaturalCompareTable,
    testing::Values(
        CompareCase{"1,500.5", "1500.5", true, true, 1}, // equal value, fewer chars
        CompareCase{"1,500.5", "1500.4", true, true, 1},
        CompareCase{"1,500.5", "999", true, true, 1},
        CompareCase{"1,50", "2", true, true, -1},        // reads 1: no three digits
        CompareCase{"1,50", "1,49", true, true, 1},      // then ",50" against ",49"
        CompareCase{"1.500,000", "1.6", true, true, -1}, // no grouping in fractions
        CompareCase{"2.5.1", "2.6", true, true, -1}, CompareCase{"2.5.1", "2.4", true, true, 1},
        CompareCase{"2.5.1", "2.5.2", true, true, -1}, CompareCase{"1.05", "1.5", true, true, -1},
        CompareCase{"1.50", "1.5", true, true, 1}, CompareCase{"v1.5", "v1.49", true, true, 1},
        CompareCase{"v1.5", "v1.49", true, false, -1}, // plain integers: 5 < 49
        CompareCase{"0.10000000000000000000000001", "0.1", true, true, 1}),
    NamedBy([](const CompareCase& c) { return std::string(c.a) + "_vs_" + c.b; }));

// Equal values put the longer spelling first here ("007" before "7"), as NaturalCompare does with
// fewerCharsFirst off.
TEST(CompareTextNatural, EmptyTextsSortFirst) {
    EXPECT_EQ(CompareTextNatural(QString(), QString()), 0);
    EXPECT_EQ(CompareTextNatural(QString(), QStringLiteral("a")), -1);
    EXPECT_EQ(CompareTextNatural(QStringLiteral("a"), QString()), 1);
    EXPECT_EQ(CompareTextNatural(QStringLiteral("eth2"), QStringLiteral("eth10")), -1);
    EXPECT_EQ(CompareTextNatural(QStringLiteral("007"), QStringLiteral("7")), -1);
}

// Texts around the places where the walk over two texts ends level: blanks against digits,
// blanks that end a text, leading zeros and blanks before numbers, blanks before text runs,
// separators and letters outside 7 bits.
const char* const kOrderTexts[] = {
    "",     " ",   "  ",   "0",   "00",   "000",   "1",      "01",     " 1",      "1 ",
    "1  ",  "1 2", "1 a",  "1a",  "7",    "07",    " 7",     "10",     "a",       " a",
    "  a",  "a ",  "a1",   "a 1", "a01",  "a 0",   "a000",   "A",      "b",       "a b",
    "ab",   "a.5", "a1.5", "1.5", "1.50", "1,500", "1500",   "1,50",   "2.5.1",   "2.5",
    "x 10", "x9",  "x09",  "-1",  "!",    "e",     "\u00e9", "\u00c9", "\u00e91", " \u00e9"};

// Any nonzero count means the comparator is not a strict total order over kOrderTexts.
struct TOrderFaults {
    int EqualPairs = 0;      // different texts that compare 0
    int AsymmetricPairs = 0; // compare(a, b) is not -compare(b, a)
    int IntransitiveTriples = 0;
};

// The texts are all distinct, so any 0 between two of them is a fault. The matrix is filled once:
// 50 texts give 2,500 comparisons, and the transitivity loop reads it 125,000 times.
TOrderFaults OrderFaults(const std::function<int(const QString&, const QString&)>& compare) {
    std::vector<QString> texts;
    for (const char* text : kOrderTexts)
        texts.push_back(QString::fromUtf8(text));
    const size_t n = texts.size();
    std::vector<std::vector<int>> order(n, std::vector<int>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            order[i][j] = compare(texts[i], texts[j]);
    TOrderFaults faults;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            faults.EqualPairs += order[i][j] == 0;
            // Exact values are compared, so a comparator giving 2 one way and -1 the other also
            // counts as asymmetric.
            faults.AsymmetricPairs += order[i][j] != -order[j][i];
        }
    // i, j and k may repeat, so a < b together with b < a also counts as an intransitive triple.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t k = 0; k < n; ++k)
                faults.IntransitiveTriples +=
                    order[i][j] < 0 && order[j][k] < 0 && order[i][k] >= 0;
    return faults;
}

struct TOrderOption {
    const char* Name;
    std::function<int(const QString&, const QString&)> Compare;
};

// The separators are fixed to '.' and ',' so these comparators do not depend on the locale.
std::function<int(const QString&, const QString&)> NaturalComparison(bool fewerCharsFirst,
                                                                     bool decimalNumbers) {
    return [=](const QString& a, const QString& b) {
        return NaturalCompare(a, b, fewerCharsFirst, decimalNumbers, u'.', u',');
    };
}

const TOrderOption kOrderOptions[] = {
    {"FewerFirstIntegers", NaturalComparison(true, false)},
    {"FewerFirstDecimals", NaturalComparison(true, true)},
    {"MoreFirstIntegers", NaturalComparison(false, false)},
    {"MoreFirstDecimals", NaturalComparison(false, true)},
    {"CompareTextNatural", CompareTextNatural},
};

void ExpectATotalOrder() {
    for (const TOrderOption& option : kOrderOptions) {
        const TOrderFaults faults = OrderFaults(option.Compare);
        EXPECT_EQ(faults.EqualPairs, 0) << option.Name;
        EXPECT_EQ(faults.AsymmetricPairs, 0) << option.Name;
        EXPECT_EQ(faults.IntransitiveTriples, 0) << option.Name;
    }
}

// Sorting gives one order whatever order the texts come in, in both modes.
void ExpectOneSortedOrder() {
    QStringList texts;
    for (const char* text : kOrderTexts)
        texts.append(QString::fromUtf8(text));
    // Both sorting modes get the same input texts.
    for (const int mode : {nsmIntegers, nsmDecimals}) {
        QStringList sorted = texts;
        NaturalSortStrings(sorted, mode);
        // With 50 texts, the shifts are 1, 8, 15, 22, 29, 36 and 43. Each rotated copy is also
        // reversed, so no input matches the original order.
        for (int shift = 1; shift < texts.size(); shift += 7) {
            QStringList other = texts;
            std::rotate(other.begin(), other.begin() + shift, other.end());
            std::reverse(other.begin(), other.end());
            NaturalSortStrings(other, mode);
            EXPECT_EQ(other, sorted) << "mode " << mode << ", shift " << shift;
        }
    }
}

// The walk alone leaves texts level (" " and "0", "1  " and "1 2", " a" and "a1", " 1" and
// "01") and ranks by length in bytes where one text ended at a number ("  " after "1",
// before "000"), which made the order circular.
TEST(NaturalOrder, DifferentTextsNeverCompareEqualAndTheOrderIsTotal) {
    ExpectATotalOrder();
}

TEST(NaturalOrder, ATextThatEndsSortsBeforeOneThatGoesOn) {
    // In each pair the first text runs out where the second goes on.
    for (auto [a, b] : {std::pair{" ", "0"}, {"1  ", "1 2"}, {"  a", "a1"}, {"  ", "1"}}) {
        const QString textA = QString::fromUtf8(a);
        const QString textB = QString::fromUtf8(b);
        EXPECT_EQ(NaturalCompare(textA, textB, false, false, u'.', u','), -1) << a;
        // The opposite options and swapped arguments check the same rule as a 1 from the other
        // side.
        EXPECT_EQ(NaturalCompare(textB, textA, true, true, u'.', u','), 1) << a;
    }
}

struct AsciiCaseCase {
    const char* Name;
    const char* a;
    const char* b;
    int expected;
};

class CompareIgnoringAsciiCaseTable : public testing::TestWithParam<AsciiCaseCase> {};

TEST_P(CompareIgnoringAsciiCaseTable, OrdersBothWays) {
    const AsciiCaseCase& c = GetParam();
    const QString a = QString::fromUtf8(c.a);
    const QString b = QString::fromUtf8(c.b);
    EXPECT_EQ(CompareTextIgnoringAsciiCase(a, b), c.expected);
    EXPECT_EQ(CompareTextIgnoringAsciiCase(b, a), -c.expected);
}

// Non-ASCII letters are compared unfolded, so the two texts in AccentsDiffer stay different.
INSTANTIATE_TEST_SUITE_P(
    Texts, CompareIgnoringAsciiCaseTable,
    testing::Values(AsciiCaseCase{"CaseOnly", "Firefox", "firefox", 0},
                    AsciiCaseCase{"LettersDecide", "curl", "Firefox", -1},
                    AsciiCaseCase{"PrefixFirst", "ssh", "SSHD", -1},
                    AsciiCaseCase{"EmptyFirst", "", "a", -1},
                    AsciiCaseCase{"NoNaturalNumbers", "app10", "app9", -1},
                    // Only A to Z fold: an accented capital stays above every ASCII letter.
                    AsciiCaseCase{"AccentsKeepCase", "\xC3\x84pfel", "zebra", 1},
                    AsciiCaseCase{"AccentsDiffer", "\xC3\x84", "\xC3\xA4", -1}),
    ParamName());

class NaturalSort : public testing::Test {
protected:
    // The decimal test depends on the default locale's '.' and ',' separators. TearDown restores
    // the system locale so later tests do not inherit US English.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(NaturalSort, IntegerModeOrdersByValueThenFewerCharacters) {
    QStringList list{"file10", "file9", "file009", "file1", "", "file09"};
    NaturalSortStrings(list, nsmIntegers);
    // "file9", "file09" and "file009" share a value, so the integer mode puts fewer characters
    // first.
    EXPECT_EQ(list, (QStringList{"", "file1", "file9", "file09", "file009", "file10"}));
}

TEST_F(NaturalSort, DecimalModeUsesTheLocaleSeparators) {
    QStringList list{"1,500.5 MB", "2.25 MB", "2.3 MB", "999 MB", "10 MB"};
    NaturalSortStrings(list, nsmDecimals);
    // 2.25 < 2.3 only as decimals, and "1,500.5" reads as 1500.5, the largest.
    EXPECT_EQ(list, (QStringList{"2.25 MB", "2.3 MB", "10 MB", "999 MB", "1,500.5 MB"}));

    NaturalSortStrings(list, nsmIntegers);
    EXPECT_EQ(list.first(), QStringLiteral("1,500.5 MB")); // 1 < 2 as plain integers
}

TEST_F(NaturalSort, SortingGivesOneOrderWhateverTheOrderBefore) {
    ExpectOneSortedOrder();
}

TEST_F(NaturalSort, OtherModesKeepTheOrder) {
    QStringList list{"b10", "b9", "a"};
    QStringList before = list;
    // Modes 2 and -1 are neither named mode, and the list must come back unchanged.
    NaturalSortStrings(list, 2);
    NaturalSortStrings(list, -1);
    EXPECT_EQ(list, before);
}

// Text runs follow the C library's collation of the current locale; a real dictionary
// locale is compiled into a temporary folder so the test does not depend on the machine's.
class NaturalCollation : public testing::Test {
protected:
    void SetUp() override {
        VQ_SKIP_IF_MISSING(ProgramsCannotStart());
        QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        if (localedef.isEmpty() || !fDir.isValid())
            GTEST_SKIP() << "localedef (package locales) is not installed";
        // The locale is compiled into the temporary folder, so the machine's installed locales do
        // not matter.
        int rc = QProcess::execute(localedef, {"-i", "en_US", "-f", "UTF-8",
                                               fDir.filePath(QStringLiteral("en_US.UTF-8"))});
        if (rc != 0)
            GTEST_SKIP() << "localedef could not build en_US.UTF-8";
        // The names are copied into std::string because later setlocale calls may overwrite the
        // text the returned pointer refers to.
        fOldCollation = std::setlocale(LC_COLLATE, nullptr);
        fOldCtype = std::setlocale(LC_CTYPE, nullptr);
        // LOCPATH makes the C library look up locales in the temporary folder.
        setenv("LOCPATH", fDir.path().toLocal8Bit().constData(), 1);
        ASSERT_NE(std::setlocale(LC_COLLATE, "en_US.UTF-8"), nullptr);
        ASSERT_NE(std::setlocale(LC_CTYPE, "en_US.UTF-8"), nullptr);
    }
    void TearDown() override {
        // An empty name means SetUp skipped before saving anything. gtest still calls TearDown
        // then, and there is nothing to restore.
        if (fOldCollation.empty())
            return;
        std::setlocale(LC_COLLATE, fOldCollation.c_str());
        std::setlocale(LC_CTYPE, fOldCtype.c_str());
        unsetenv("LOCPATH");
    }

private:
    QTemporaryDir fDir;
    std::string fOldCollation;
    std::string fOldCtype;
};

TEST_F(NaturalCollation, MixedCaseAndAccentsSortLikeADictionary) {
    QStringList list{"Banana10", "apple", "banana9", "Éclair", "eclair2", "cherry", "ezra"};
    // Case and accents only break ties here. The number puts "banana9" before "Banana10", and
    // "cherry" comes before both "eclair" spellings.
    NaturalSortStrings(list, nsmIntegers);
    EXPECT_EQ(list,
              (QStringList{"apple", "banana9", "Banana10", "cherry", "eclair2", "Éclair", "ezra"}));
}

// The locale's collation decides texts that walk alike as well.
TEST_F(NaturalCollation, DifferentTextsNeverCompareEqualAndTheOrderIsTotal) {
    // These are the same checks as without a locale, but text runs are now decided by en_US
    // collation.
    ExpectATotalOrder();
    ExpectOneSortedOrder();
}

} // namespace
