/*
 * Tests the quota window and its helpers: counting the days of a quota period, laying out the bar
 * and text rows, sizing a bar's fill, reading an allowance typed as text, rendering the picture,
 * and the window's set-up, cancel, password and close flows. Pixel checks compare exact colours,
 * so the fixture fixes a white background, black text and two distinct traffic colours before each
 * window is built. Each set-up dialog is modal and blocks inside btSetupClick, so a zero-delay
 * timer queued first acts on the dialog from inside its loop. Settings are checked both in memory
 * and in the CONFIG table, which shows they were written out.
 */
#include "Core.Color.h"
#include "Core.Dialogs.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Quota.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.PassPrompt.h"
#include "GUI.Quota.h"
#include "GUI.QuotaModify.h"
#include "OSUtil.Linux.h"
#include "UsageTestDB.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

namespace {

// One gigabyte in bytes, 2^30 = 1073741824.
constexpr uint64_t kGB = 1024ULL * 1024 * 1024;
// Two clearly different colours, so a pixel shows whether it belongs to the used bar (kRecv) or to
// an off-peak or period bar (kSend).
const TColor kRecv = RGBToColor(200, 30, 30);
const TColor kSend = RGBToColor(30, 30, 200);

// One period case: the period's first and last dates, the moment it is read at, and the expected
// counts.
struct TPeriodCase {
    const char* Name;
    QDate From, To;
    QDateTime Now;
    TQuotaPeriodDays Days;
};

// Lets GoogleTest print a failing case by its name alone.
void PrintTo(const TPeriodCase& c, std::ostream* os) {
    *os << c.Name;
}

class QuotaPeriod : public testing::TestWithParam<TPeriodCase> {};

// Compares each of the three counts on its own, so a failure shows which one differs.
TEST_P(QuotaPeriod, CountsTheDays) {
    const TPeriodCase& c = GetParam();
    const TQuotaPeriodDays days =
        QuotaPeriodDays(ToDateTime(c.From), ToDateTime(c.To), ToDateTime(c.Now));
    EXPECT_EQ(days.Total, c.Days.Total);
    EXPECT_EQ(days.DaysLeft, c.Days.DaysLeft);
    EXPECT_EQ(days.Passed, c.Days.Passed);
}

// Expected counts: 1 to 31 January read on the 17th gives 30 in total, 15 left and 15 passed; read
// on the 31st it gives 30, 1 and 29; a one-day period gives 1, 1 and 1; 15 to 21 January read on
// the 15th gives 6, 7 and 1. The final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Quota, QuotaPeriod,
                         testing::Values(TPeriodCase{"MidMonth",
                                                     QDate(2024, 1, 1),
                                                     QDate(2024, 1, 31),
                                                     QDateTime(QDate(2024, 1, 17), QTime(10, 30)),
                                                     {30, 15, 15}},
                                         TPeriodCase{"LastDayOfMonth",
                                                     QDate(2024, 1, 1),
                                                     QDate(2024, 1, 31),
                                                     QDateTime(QDate(2024, 1, 31), QTime(10, 0)),
                                                     {30, 1, 29}},
                                         TPeriodCase{"OneDay",
                                                     QDate(2024, 1, 17),
                                                     QDate(2024, 1, 17),
                                                     QDateTime(QDate(2024, 1, 17), QTime(10, 0)),
                                                     {1, 1, 1}},
                                         TPeriodCase{"FirstDayOfWeek",
                                                     QDate(2024, 1, 15),
                                                     QDate(2024, 1, 21),
                                                     QDateTime(QDate(2024, 1, 15), QTime(8, 0)),
                                                     {6, 7, 1}}),
                         [](const auto& test) { return std::string(test.param.Name); });

// With a 500 by 300 area and a margin of 10, the width splits as 10 + 280 bar + 20 + 180 text +
// 10. The 280 of height left gives two rows of 130 with a gap of 20 (the second starts at 160), or
// three rows of 80 starting at 10, 110 and 210.
TEST(QuotaInfoLayout, SplitsBarsAndTextsIntoShrunkRows) {
    const QList<TQuotaInfoRow> flat = QuotaInfoRows(QRect(0, 0, 500, 300), false, 10);
    ASSERT_EQ(flat.size(), 2);
    EXPECT_EQ(flat[0].Bar, QRect(10, 10, 280, 130));
    EXPECT_EQ(flat[0].Text, QRect(310, 10, 180, 130));
    EXPECT_EQ(flat[1].Bar, QRect(10, 160, 280, 130));
    const QList<TQuotaInfoRow> split = QuotaInfoRows(QRect(0, 0, 500, 300), true, 10);
    ASSERT_EQ(split.size(), 3);
    EXPECT_EQ(split[1].Bar, QRect(10, 110, 280, 80));
    EXPECT_EQ(split[2].Text, QRect(310, 210, 180, 80));
    // A low area keeps three quarters of each row's height.
    EXPECT_EQ(QuotaInfoRows(QRect(0, 0, 500, 40), false, 10)[0].Bar, QRect(10, 5, 280, 10));
}

// Fill is used / total × width, rounded down and capped at the width: 25 of 100 over 280 gives 70,
// 1 of 3 over 100 gives 33, 300 of 100 stops at 280, and a total of 0 gives 0.
TEST(QuotaInfoLayout, FillsAtMostTheWholeBar) {
    EXPECT_EQ(QuotaBarFill(25, 100, 280), 70);
    EXPECT_EQ(QuotaBarFill(1, 3, 100), 33);
    EXPECT_EQ(QuotaBarFill(300, 100, 280), 280);
    EXPECT_EQ(QuotaBarFill(5, 0, 280), 0);
}

// 2147483647 is the largest value accepted; 2147483648, fractions, letters, empty text and
// negatives all give 0. Each case streams its text so a failure names it.
TEST(QuotaAllowance, ReadsWholeNonNegativeNumbersOnly) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"50", 50}, {"2147483647", 2147483647u}, {"2147483648", 0}, {"1.5", 0}, {"abc", 0}, {"", 0},
        {"-5", 0}};
    for (const auto& [text, allowance] : cases)
        EXPECT_EQ(QuotaAllowanceOf(QString::fromLatin1(text)), allowance) << text;
}

// A flat monthly quota of 10 GB on the usage database of January 2024, no password.
class QuotaWindow : public UsageDBTest {
protected:
    // Notices start off with a threshold of 75; ShowsTheDescriptionAndTheNoticeSettings reads
    // these values back. The prompt handler counts each call and always answers "wrong". The
    // window is built last, so it shows the 10 GB quota set here.
    void SetUp() override {
        UsageDBTest::SetUp();
        TSettings::Instance().Modify([](TSettingsValues& s) {
            s.Hidden.VolumeMult = 0;
            s.BackColor = RGBToColor(255, 255, 255);
            s.TextColor = RGBToColor(0, 0, 0);
            s.RecvColor = kRecv;
            s.SendColor = kSend;
            s.QuotaNotifyEnabled = false;
            s.QuotaNotifyThreshold = 75;
        });
        SetQuota(qkMonthly, qhFlatRate, 10, 0);
        TfmPassPrompt::SetPromptHandlerForTesting([this](const QString&) {
            ++Prompts;
            return std::optional<QString>(QStringLiteral("wrong"));
        });
        Window = new TfmQuota;
    }
    void TearDown() override {
        // If the window has already deleted itself, the QPointer is null and deleting null does
        // nothing.
        delete Window.data();
        // Removes the prompt handler, so no later test gets this fixture's answer.
        TfmPassPrompt::SetPromptHandlerForTesting(nullptr);
        UsageDBTest::TearDown();
    }

    // Traffic is always all traffic and the unit always GB, so onPeak and offPeak count in
    // gigabytes.
    static void SetQuota(TQuotaKind kind, TQuotaHours hours, uint32_t onPeak, uint32_t offPeak) {
        Quota().SetKind(kind);
        Quota().SetHours(hours);
        Quota().SetTraffic(qtAll);
        Quota().SetQuotaUnit(quGB);
        Quota().SetOnPeakAllowance(onPeak);
        Quota().SetOffPeakAllowance(offPeak);
    }
    // Records the bytes as one usage entry on 17 January 2024, at hour 10 unless another hour is
    // given.
    static void AddUsed(uint64_t bytes, int hour = 10) {
        AddUsage(1, 1, QDate(2024, 1, 17), hour, int64_t(bytes), 0);
    }
    // Samples at share of the bar's width along its middle row: a bar at x 10 and 280 wide, at
    // 0.20, is read at x 66.
    static QColor PixelAt(const QImage& image, const QRect& bar, double share) {
        return image.pixelColor(bar.left() + int(bar.width() * share), bar.center().y());
    }
    // Reads the value straight from the CONFIG table, so a passing check means the setting was
    // stored and not only held in memory.
    static int64_t Stored(const char* name) {
        return QueryInt(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '%1'")
                            .arg(QLatin1String(name)));
    }
    // Runs the set-up dialog's modal loop with answer, which closes it.
    void Setup(const std::function<void(TfmQuotaModify&)>& answer) {
        // Runs once the dialog's modal loop processes events, since btSetupClick does not return
        // until the dialog closes; answer must close the dialog.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<TfmQuotaModify*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            answer(*dialog);
        });
        Window->btSetupClick();
    }

    // A guarded pointer, so a test can see that closing the window deleted it.
    QPointer<TfmQuota> Window;
    int Prompts = 0;
    TRecordingMessageSink Sink;
    // Declared after Sink, so the scope is destroyed before the sink it records into.
    TMessageSinkScope SinkScope{Sink};
};

// 2.5 GB of 10 GB is 25%, so the fill reaches x 10 + 70 = 80: a sample at x 66 (0.20) is filled,
// one at x 94 (0.30) shows the darker unfilled colour, and x 0 is the black outline.
TEST_F(QuotaWindow, AQuarterUsedShowsTheSizesThePercentAndAQuarterBar) {
    AddUsed(10 * kGB / 4);
    const TFormatter& formatter = TFormatter::Instance();
    EXPECT_EQ(QuotaUsedText(10 * kGB / 4, 10 * kGB), formatter.FormatVolume(10 * kGB / 4) + " of " +
                                                         formatter.FormatVolume(10 * kGB) +
                                                         " (25%)");
    const QImage image = TQuotaInfo::Render(QSize(500, 300), 1.0, QApplication::font());
    const TQuotaInfoRow used = QuotaInfoRows(image.rect(), false, 10)[0];
    EXPECT_EQ(PixelAt(image, used.Bar, 0.20), ToQColor(kRecv));
    EXPECT_EQ(PixelAt(image, used.Bar, 0.30), ToQColor(DarkenColor(kRecv, 45)));
    EXPECT_EQ(image.pixelColor(0, 150), QColor(Qt::black)); // the outline
}

// 12 GB of 10 GB reads 120%, but the fill stops at the bar's width, so even 0.97 of the way along
// is filled.
TEST_F(QuotaWindow, OverTheAllowanceTheBarIsFullAndThePercentAboveHundred) {
    AddUsed(12 * kGB);
    EXPECT_TRUE(QuotaUsedText(12 * kGB, 10 * kGB).endsWith(" (120%)"));
    const QImage image = TQuotaInfo::Render(QSize(500, 300), 1.0, QApplication::font());
    EXPECT_EQ(PixelAt(image, QuotaInfoRows(image.rect(), false, 10)[0].Bar, 0.97), ToQColor(kRecv));
}

// Sizes in bytes in Russian are the longest values: each wraps within its place instead of
// being cut at its right edge (where the percentage stood).
TEST_F(QuotaWindow, ValuesInBytesWrapWithinTheirPlace) {
    // Switches back to English straight after rendering, before the checks, so later tests start
    // in English.
    Language().SetLanguage(QStringLiteral("Russian"));
    TSettings::Instance().Modify([](TSettingsValues& s) { s.VolumeUnit = 4; });
    Quota().SetQuotaUnit(quMB);
    Quota().SetOnPeakAllowance(391);
    AddUsed(409652706);
    const QImage image = TQuotaInfo::Render(QSize(580, 300), 1.0, QApplication::font());
    Language().SetLanguage(QStringLiteral("English"));
    for (const TQuotaInfoRow& row : QuotaInfoRows(image.rect(), false, 10)) {
        // Counts non-white pixels in the last three columns of each text place, from its middle to
        // its bottom; the background is white, so any ink there means a value ran into the edge.
        int inkAtTheEdge = 0;
        for (int x = row.Text.right() - 2; x <= row.Text.right(); ++x)
            for (int y = row.Text.center().y(); y <= row.Text.bottom(); ++y)
                inkAtTheEdge += image.pixelColor(x, y) != QColor(Qt::white);
        EXPECT_EQ(inkAtTheEdge, 0) << "a value is cut at row " << row.Text.top();
    }
}

// No allowance (the default quota of 0 MB): the bar is the empty bar of any quota with nothing
// used, and the value text is empty, whatever was used.
TEST_F(QuotaWindow, WithoutAllowanceTheBarIsEmptyAndNoValueShows) {
    // With a zero allowance, 1 GB used still gives no text and an unfilled bar at every sampled
    // share.
    SetQuota(qkMonthly, qhFlatRate, 0, 0);
    AddUsed(kGB);
    EXPECT_EQ(QuotaUsedText(kGB, 0), QString());
    const QImage flat = TQuotaInfo::Render(QSize(500, 300), 1.0, QApplication::font());
    const TQuotaInfoRow used = QuotaInfoRows(flat.rect(), false, 10)[0];
    for (double share : {0.05, 0.5, 0.95})
        EXPECT_EQ(PixelAt(flat, used.Bar, share), ToQColor(DarkenColor(kRecv, 45))) << share;

    // An on/off-peak quota with no off-peak allowance, drawn at a device pixel ratio of 2: the
    // image doubles to 1000 by 600, so the margin doubles to 20, and row 1 of the three rows is
    // the off-peak bar, which stays unfilled.
    SetQuota(qkMonthly, qhOnOffPeak, 10, 0);
    const QImage split = TQuotaInfo::Render(QSize(500, 300), 2.0, QApplication::font());
    ASSERT_EQ(split.size(), QSize(1000, 600));
    const TQuotaInfoRow offPeak = QuotaInfoRows(split.rect(), true, 20)[1];
    EXPECT_EQ(PixelAt(split, offPeak.Bar, 0.05), ToQColor(DarkenColor(kSend, 45)));
}

TEST_F(QuotaWindow, OnTheLastDayTheMonthlyPeriodHasOneDayLeft) {
    // Fixes the clock at 31 January 18:00, the last day of the month, so one day is left.
    SetClockForTesting([] { return QDateTime(QDate(2024, 1, 31), QTime(18, 0)); });
    QString periodText;
    Quota().GetPeriodText(periodText);
    const TQuotaPeriodDays days =
        QuotaPeriodDays(ToDateTime(QDate(2024, 1, 1)), ToDateTime(QDate(2024, 1, 31)), Now());
    EXPECT_EQ(QuotaPeriodValueText(Quota(), days.DaysLeft), periodText + " (1 days left)");
    EXPECT_EQ(QuotaPeriodValueText(Quota(), 2), periodText + " (2 days left)");
    // A daily quota gets no days-left suffix, whatever the count.
    SetQuota(qkDaily, qhFlatRate, 10, 0);
    Quota().GetPeriodText(periodText);
    EXPECT_EQ(QuotaPeriodValueText(Quota(), days.DaysLeft), periodText);
}

TEST_F(QuotaWindow, ShowsTheDescriptionAndTheNoticeSettings) {
    EXPECT_EQ(Window->windowTitle(), QStringLiteral("My Quota"));
    EXPECT_EQ(Window->lbQuotaInfo->text(),
              QStringLiteral("Type: Monthly, Hours: Flat rate, Traffic: All traffic, 10 GB"));
    EXPECT_FALSE(Window->cbQuotaNotify->isChecked());
    EXPECT_EQ(Window->seThreshold->value(), 75);
    EXPECT_EQ(Window->seThreshold->minimum(), 10);
    EXPECT_EQ(Window->seThreshold->singleStep(), 5);
}

// An unset quota reads as its description says, with nothing added.
TEST_F(QuotaWindow, AnUnsetQuotaShowsItsDescriptionAlone) {
    SetQuota(qkMonthly, qhFlatRate, 0, 0);
    // The window was built with 10 GB, so its summary is refreshed by hand to pick up the zero
    // quota.
    Window->UpdateSummary();
    QString description;
    Quota().GetDescription(description);
    EXPECT_EQ(Window->lbQuotaInfo->text(), description);
}

// The off-peak text "abc" reads as 0, which the summary shows as "20/0 GB". Closing deletes the
// window through a deferred delete, which sendPostedEvents runs before the stored settings are
// checked.
TEST_F(QuotaWindow, ChangingTheQuotaAndClosingStoresIt) {
    Setup([](TfmQuotaModify& dialog) {
        dialog.cmbQuotaKind->setCurrentIndex(qkWeekly);
        dialog.cmbQuotaHours->setCurrentIndex(qhOnOffPeak);
        dialog.leOnPeakAllowance->setText(QStringLiteral("20"));
        dialog.leOffPeakAllowance->setText(QStringLiteral("abc"));
        dialog.fmModalControls->btOK->click();
    });
    EXPECT_EQ(Quota().Kind(), qkWeekly);
    EXPECT_EQ(Window->lbQuotaInfo->text(),
              QStringLiteral("Type: Weekly, Hours: On/Off-peak, Traffic: All traffic, 20/0 GB"));
    Window->cbQuotaNotify->setChecked(true);
    Window->seThreshold->setValue(90);
    Window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Window.isNull());
    EXPECT_EQ(Stored("QuotaKind"), qkWeekly);
    EXPECT_EQ(Stored("QuotaHours"), qhOnOffPeak);
    EXPECT_EQ(Stored("QuotaOnPeakAllowance"), 20);
    EXPECT_EQ(Stored("QuotaOffPeakAllowance"), 0);
    EXPECT_EQ(Stored("QuotaNotifyEnabled"), 1);
    EXPECT_EQ(Stored("QuotaNotifyThreshold"), 90);
}

// Cancel leaves the kind and allowance as SetUp made them, although the dialog's fields were
// changed.
TEST_F(QuotaWindow, CancellingTheSetUpChangesNothing) {
    Setup([](TfmQuotaModify& dialog) {
        dialog.cmbQuotaKind->setCurrentIndex(qkDaily);
        dialog.leOnPeakAllowance->setText(QStringLiteral("1"));
        dialog.fmModalControls->btCancel->click();
    });
    EXPECT_EQ(Quota().Kind(), qkMonthly);
    EXPECT_EQ(Quota().OnPeakAllowance(), 10u);
}

// The guard timer fires on each pass of any event loop. If a modal widget opens, it records a
// failure and closes that widget so the test cannot hang. The prompt answers "wrong", so there is
// exactly one prompt and one message.
TEST_F(QuotaWindow, AWrongPasswordOpensNoSetUp) {
    TSettings::Instance().Modify(
        [](TSettingsValues& s) { s.UserPass = HashPassword(QStringLiteral("right"), 1000); });
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ADD_FAILURE() << "a dialog opened";
            modal->close();
        }
    });
    guard.start(0);
    Window->btSetupClick();
    EXPECT_EQ(Prompts, 1);
    ASSERT_EQ(Sink.Messages.size(), 1);
    EXPECT_EQ(Sink.Messages[0].Text, QStringLiteral("The password is incorrect"));
}

// isVisibleTo is used because the dialog is never shown. The off-peak field appears only for
// on/off-peak hours, and the first allowance's label changes to match.
TEST_F(QuotaWindow, SetUpShowsTheQuotaAndOneAllowanceWhenFlat) {
    TfmQuotaModify dialog;
    dialog.LoadFrom(Quota());
    EXPECT_EQ(dialog.cmbQuotaKind->itemText(qkLastHours), QStringLiteral("Last 24 hours"));
    EXPECT_EQ(dialog.cmbQuotaKind->currentIndex(), qkMonthly);
    EXPECT_EQ(dialog.cmbAllowanceUnit->currentIndex(), quGB);
    EXPECT_EQ(dialog.leOnPeakAllowance->text(), QStringLiteral("10"));
    EXPECT_FALSE(dialog.leOffPeakAllowance->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.lbOnPeakAllowance->text(), QStringLiteral("Allowance"));
    dialog.cmbQuotaHours->setCurrentIndex(qhOnOffPeak);
    EXPECT_TRUE(dialog.leOffPeakAllowance->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.lbOnPeakAllowance->text(), QStringLiteral("Peak allowance"));
    dialog.cmbQuotaHours->setCurrentIndex(qhFlatRate);
    EXPECT_FALSE(dialog.leOffPeakAllowance->isVisibleTo(&dialog));
}

// The set-up lists all traffic as "Total"; the other kinds read as the description names them.
TEST_F(QuotaWindow, SetUpListsTheTrafficKinds) {
    // Only the all-traffic item differs from the description's wording; the others match
    // GetTrafficText.
    TfmQuotaModify dialog;
    EXPECT_EQ(dialog.cmbQuotaTraffic->itemText(qtAll), QStringLiteral("Total"));
    for (TQuotaTraffic traffic : {qtDownloads, qtUploads}) {
        Quota().SetTraffic(traffic);
        QString text;
        Quota().GetTrafficText(text);
        EXPECT_EQ(dialog.cmbQuotaTraffic->itemText(traffic), text);
    }
}

// Counts the paints of a widget.
class TPaintCounter : public QObject {
public:
    int Paints = 0;
    // Returns false so each paint still reaches the widget.
    bool eventFilter(QObject*, QEvent* event) override {
        Paints += event->type() == QEvent::Paint;
        return false;
    }
};

// No timer: the picture is drawn when the window system asks, and reads the usage then.
TEST_F(QuotaWindow, ThePictureIsDrawnWhenAskedAndReadsTheUsageThen) {
    // Waits for the first paints, then 2.5 s more; an unchanged count means nothing repaints on a
    // timer. The render that follows reads the 5 GB added, filling half the bar, so 0.45 is
    // filled.
    TPaintCounter counter;
    Window->QuotaInfo->installEventFilter(&counter);
    Window->show();
    QTest::qWait(300);
    const int shown = counter.Paints;
    QTest::qWait(2500);
    EXPECT_EQ(counter.Paints, shown);
    AddUsed(5ull << 30);
    const QImage image = TQuotaInfo::Render(QSize(500, 300), 1.0, QApplication::font());
    const QRect used = QuotaInfoRows(image.rect(), false, 10)[0].Bar;
    EXPECT_EQ(PixelAt(image, used, 0.45), ToQColor(kRecv));
}

// Changes stay out of the settings while the window lives; only its destruction writes them to
// memory and to the table.
TEST_F(QuotaWindow, TheNoticeSettingsAreStoredWhenTheWindowGoes) {
    Window->cbQuotaNotify->setChecked(true);
    Window->seThreshold->setValue(90);
    EXPECT_FALSE(TSettings::Instance().QuotaNotifyEnabled);
    delete Window.data();
    EXPECT_TRUE(TSettings::Instance().QuotaNotifyEnabled);
    EXPECT_EQ(Stored("QuotaNotifyEnabled"), 1);
    EXPECT_EQ(TSettings::Instance().QuotaNotifyThreshold, 90);
    EXPECT_EQ(Stored("QuotaNotifyThreshold"), 90);
}

// A one-day quota's period is one day, and its first day counts as passed.
TEST_F(QuotaWindow, TheDailyPeriodBarIsFullAllDay) {
    // The text colour is set to kSend so the period bar's fill can be told apart; at 06:00 it is
    // filled at both 0.20 and 0.90.
    SetQuota(qkDaily, qhFlatRate, 10, 0);
    TSettings::Instance().Modify([](TSettingsValues& s) { s.TextColor = kSend; });
    SetClockForTesting([] { return QDateTime(QDate(2024, 1, 17), QTime(6, 0)); });
    const QImage image = TQuotaInfo::Render(QSize(500, 300), 1.0, QApplication::font());
    const QRect period = QuotaInfoRows(image.rect(), false, 10)[1].Bar;
    EXPECT_EQ(PixelAt(image, period, 0.20), ToQColor(kSend));
    EXPECT_EQ(PixelAt(image, period, 0.90), ToQColor(kSend));
}

} // namespace
