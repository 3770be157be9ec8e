/*
 * Tests the reset dialog and the two helpers it shows values with. ResetAmountBytes turns a
 * whole-number text, a unit index and a VolumeMult into a byte count, giving 0 for anything it
 * rejects. ResetWarningText puts the user caption in single quotes after the translated question,
 * doubling any quotes inside it. The ResetDialog fixture saves the Hidden settings before each
 * test and writes them back afterwards, since tests change VolumeMult.
 */
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.ResetInit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// One conversion case: Unit is 0 for KB, 1 for MB and 2 for GB; VolumeMult 0 means a base of 1024
// and 1 a base of 1000; Bytes is the expected result, 0 for rejected input.
struct TAmountCase {
    const char* Name;
    const char* Text;
    int Unit;
    uint8_t VolumeMult;
    uint64_t Bytes;
};

// Failure output names the case instead of dumping its bytes.
void PrintTo(const TAmountCase& c, std::ostream* os) {
    *os << c.Name;
}

class ResetAmount : public testing::TestWithParam<TAmountCase> {};

TEST_P(ResetAmount, IsTheWholeNumberTimesTheUnit) {
    EXPECT_EQ(ResetAmountBytes(QString::fromUtf8(GetParam().Text), GetParam().Unit,
                               GetParam().VolumeMult),
              GetParam().Bytes);
}

// Worked: "5" MB at base 1024 is 5·1024·1024 = 5242880, and "2" GB at base 1000 is 2000000000.
// Rejected: a fraction, empty text, a word, a negative number, a value whose product with 1024³
// exceeds 64 bits, and VolumeMult 2.
INSTANTIATE_TEST_SUITE_P(
    Reset, ResetAmount,
    testing::Values(TAmountCase{"MBOf1024", "5", 1, 0, 5242880},
                    TAmountCase{"MBOf1000", "5", 1, 1, 5000000},
                    TAmountCase{"KBOf1024", "3", 0, 0, 3072},
                    TAmountCase{"GBOf1000", "2", 2, 1, 2000000000},
                    TAmountCase{"GBOf1024", "2", 2, 0, 2147483648ULL},
                    TAmountCase{"Fraction", "1.5", 1, 0, 0}, TAmountCase{"Empty", "", 1, 0, 0},
                    TAmountCase{"Word", "abc", 1, 0, 0}, TAmountCase{"Negative", "-5", 1, 0, 0},
                    TAmountCase{"BeyondSixtyFourBits", "9223372036854775807", 2, 0, 0},
                    TAmountCase{"OtherVolumeMult", "5", 1, 2, 0}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST(ResetWarning, QuotesTheUserCaptionDoublingItsQuotes) {
    // A quote inside the caption is doubled: O'Brien becomes 'O''Brien'.
    EXPECT_EQ(ResetWarningText(QStringLiteral("O'Brien")),
              QStringLiteral("Are you sure you want to reset all statistics for 'O''Brien'?"));
    EXPECT_EQ(
        ResetWarningText(QStringLiteral("All Users Combined")),
        QStringLiteral("Are you sure you want to reset all statistics for 'All Users Combined'?"));
}

// Every language puts the quoted name after its translation of the question's beginning.
TEST(ResetWarning, FollowsTheTranslatedBeginningInEveryLanguage) {
    // The current language is remembered so it can be restored after the loop.
    const QString english = Language().LanguageName();
    for (const QString& name : Language().GetLanguageNames()) {
        Language().SetLanguage(name);
        // Only the question's beginning is translated; the quoted name and the "?" are appended
        // the same way in every language.
        EXPECT_EQ(ResetWarningText(QStringLiteral("O'Brien")),
                  Language().Translate(
                      QStringLiteral("Are you sure you want to reset all statistics for")) +
                      QStringLiteral(" 'O''Brien'?"));
    }
    // German as a worked case, with the name after the translated beginning.
    Language().SetLanguage(QStringLiteral("German"));
    EXPECT_EQ(ResetWarningText(QStringLiteral("alice")),
              QStringLiteral("Möchten Sie wirklich alle Statistiken zurücksetzen für 'alice'?"));
    Language().SetLanguage(english);
}

class ResetDialog : public testing::Test {
protected:
    // Hidden is copied so TearDown can restore it after tests change VolumeMult.
    void SetUp() override { fHidden = TSettings::Instance().Hidden; }
    void TearDown() override {
        TSettings::Instance().Modify([this](TSettingsValues& s) { s.Hidden = fHidden; });
    }
    THidden fHidden;
};

TEST_F(ResetDialog, StartsAtZeroMegabytesAndReadsTheAmounts) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.Hidden.VolumeMult = 0; });
    // With true the amounts are editable; the test at
    // WithoutActiveAdapterTheAmountsAreDisabledAndZero passes false.
    TfmResetInit dialog(QStringLiteral("alice"), true);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Velquar"));
    EXPECT_EQ(dialog.lbWarning->text(),
              QStringLiteral("Are you sure you want to reset all statistics for 'alice'?"));
    EXPECT_TRUE(dialog.lbWarning->font().bold());
    EXPECT_EQ(dialog.leBytesIn->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog.cmbBytesUnitOut->currentText(), QStringLiteral("MB"));
    EXPECT_EQ(dialog.ReceivedBytes(), 0u);
    dialog.leBytesIn->setText(QStringLiteral("5"));
    dialog.leBytesOut->setText(QStringLiteral("2"));
    dialog.cmbBytesUnitOut->setCurrentIndex(2);
    // Worked: 5 MB at base 1024 gives 5242880; unit index 2 on the sent side makes 2 GB, 2·1024³ =
    // 2147483648.
    EXPECT_EQ(dialog.ReceivedBytes(), 5242880u);
    EXPECT_EQ(dialog.SentBytes(), 2147483648u);
}

TEST_F(ResetDialog, TheEditsTakeNoMinusSign) {
    TfmResetInit dialog(QStringLiteral("alice"), true);
    dialog.leBytesIn->clear();
    // keyClicks types as a user would: the edit refuses the "-" and keeps "12".
    QTest::keyClicks(dialog.leBytesIn, QStringLiteral("-12"));
    EXPECT_EQ(dialog.leBytesIn->text(), QStringLiteral("12"));
}

TEST_F(ResetDialog, WithoutActiveAdapterTheAmountsAreDisabledAndZero) {
    TfmResetInit dialog(QStringLiteral("All Users Combined"), false);
    for (QWidget* control : std::initializer_list<QWidget*>{
             dialog.leBytesIn, dialog.cmbBytesUnitIn, dialog.leBytesOut, dialog.cmbBytesUnitOut})
        EXPECT_FALSE(control->isEnabled());
    // Text entered into the disabled edits still counts as zero.
    dialog.leBytesIn->setText(QStringLiteral("5"));
    EXPECT_EQ(dialog.ReceivedBytes(), 0u);
    EXPECT_EQ(dialog.SentBytes(), 0u);
}

} // namespace
