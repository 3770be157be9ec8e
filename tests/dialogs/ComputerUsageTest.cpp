/*
 * Tests the usage window's per-computer page and the helpers behind it, ComputerRows and
 * PeerChartLabel, against a database seeded with this computer's usage and three peers' hourly
 * traffic. Each test either reads rows straight from ComputerRows for a day range or opens the
 * window and reads the page's list, chart and controls. Window tests first enable peer sync
 * through TSettings, because the page's tab is hidden without it. Settings and language are set
 * before Window() opens the window, and CloseWindow() comes before the next case opens another.
 */
#include "GUI.ComputerUsageFrame.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.PeerSync.h"
#include "GUI.UsageChart.h"
#include "OSUtil.h"
#include "UsageWindowTest.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QTabWidget>
#include <QToolButton>

#include <limits>

namespace {

// This computer's usage and that of two peers, "office" and "office pc", synchronised over
// the last days; the clock is on Wednesday 17 January 2024.
class ComputerUsageTest : public UsageWindowTest {
protected:
    // Seeds the rows every test shares. On 17 January this computer has 1000 + 500 = 1500 in and
    // 150 out, with 7 more each way on Monday 15 January; office has 10000 / 1000 that day and
    // 70000 / 7000 the day before; office pc has 2000 / 200, while its 10 January hour falls
    // outside every period tested; idle has only an all-zero hour.
    void SetUp() override {
        UsageWindowTest::SetUp();
        Exec("INSERT INTO PEER (ID, NAME) VALUES (1, 'office'), (2, 'office pc'), (3, 'idle')");
        AddUsage(1, 1, QDate(2024, 1, 17), 10, 1000, 100);
        AddUsage(2, 2, QDate(2024, 1, 17), 3, 500, 50);
        AddUsage(1, 1, QDate(2024, 1, 15), 10, 7, 7);
        AddPeerUsage(1, "2024-01-17", 9, 4000, 400);
        AddPeerUsage(1, "2024-01-17", 10, 6000, 600);
        AddPeerUsage(1, "2024-01-16", 10, 70000, 7000);
        AddPeerUsage(2, "2024-01-17", 8, 2000, 200);
        AddPeerUsage(2, "2024-01-10", 8, 90000, 9000);
        AddPeerUsage(3, "2024-01-17", 8, 0, 0);
    }
    // Builds the insert by substituting the values into the SQL text, so callers must not pass a
    // day string that breaks the quoting.
    static void AddPeerUsage(int peer, const char* day, int hour, int64_t in, int64_t out) {
        Exec(QString("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                     "(%1, '%2', %3, %4, %5)")
                 .arg(peer)
                 .arg(day)
                 .arg(hour)
                 .arg(in)
                 .arg(out));
    }
};

TEST_F(ComputerUsageTest, ThisComputerComesFirstThenEveryPeerWithTraffic) {
    // A single-day range, from and to both 17 January.
    const TUsageRows rows = ComputerRows(EncodeDate(2024, 1, 17), EncodeDate(2024, 1, 17));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].Text, "This Computer");
    // Sums 1000 and 500 from the two AddUsage rows of that day; the 15 January row lies outside
    // the range.
    EXPECT_EQ(rows[0].Totals.DataIn, 1500);
    EXPECT_EQ(rows[1].Text, "office");
    // Names are shortened for the chart, but not always: "office" becomes "offic" while the longer
    // "office pc" stays whole.
    EXPECT_EQ(rows[1].ChartLabel, "offic");
    EXPECT_EQ(rows[1].Totals.DataIn, 10000);
    EXPECT_EQ(rows[1].Totals.DataOut, 1000);
    EXPECT_EQ(rows[2].Text, "office pc");
    EXPECT_EQ(rows[2].ChartLabel, "office pc");
    // A peer whose only hour carries no traffic still gets a row from ComputerRows, placed last.
    EXPECT_EQ(rows[3].Totals.Total(), 0);
}

// Peers stored under this computer's label or own name by an older version: neither a fake
// "This Computer" row nor one under this computer's name shows, also on a day when this
// computer's own row is left out for having no traffic.
TEST_F(ComputerUsageTest, NoPeerRowPassesForThisComputer) {
    // Three peers whose names pass for this computer: its English label, the operating system's
    // computer name, and the label with other case and spacing.
    Exec(QString("INSERT INTO PEER (ID, NAME) VALUES (6, 'This Computer'), (7, '%1'), "
                 "(8, ' THIS  computer')")
             .arg(TOSUtil::Instance().ComputerName()));
    for (int peer : {6, 7, 8}) {
        // Traffic far larger than any real peer's on both days, so a wrongly kept row would change
        // the expected totals at once.
        AddPeerUsage(peer, "2024-01-17", 11, 230'000'000'000, 1);
        AddPeerUsage(peer, "2024-01-16", 11, 230'000'000'000, 1);
    }
    QStringList names;
    for (const TUsageRow& row : ComputerRows(EncodeDate(2024, 1, 17), EncodeDate(2024, 1, 17)))
        names << row.Text + ' ' + QString::number(row.Totals.DataIn);
    // The list is the same as without the inserted peers, so none of the three shows under any
    // name.
    EXPECT_EQ(names,
              (QStringList{"This Computer 1500", "office 10000", "office pc 2000", "idle 0"}));

    TSettings::Instance().Modify([](TSettingsValues& s) { s.EnablePeerSync = true; });
    TfmUsageReport& window = Window();
    window.pcMain->setCurrentWidget(window.tsComputer);
    // This computer has no traffic yesterday, so its own row is left out, and the look-alike peers
    // must not take its place.
    window.cmbComputerPeriod->setCurrentIndex(1); // Yesterday
    EXPECT_EQ(UsageRows(*window.fmComputer),
              (QStringList{"office 70000 7000", "Total 70000 7000"}));
}

// Rows stored by an older version under names that only look like this computer's label, in
// English or in the program's language, are not shown; bidirectional controls never reach the
// page.
TEST_F(ComputerUsageTest, LookAlikesOfThisComputerHideAndBidiControlsDrop) {
    // Names stored by an older version: look-alikes of the label, one of the German label, and
    // names carrying bidirectional controls.
    const QString stored[] = {
        QStringLiteral("\u0422his Computer"),  QStringLiteral("This C\u043Emputer"),
        QStringLiteral("This\u3164Computer"),  QStringLiteral("This Com\u034Fputer"),
        QStringLiteral("\u202EretupmoC sihT"), QStringLiteral("Dieser C\u043Emputer"),
        QStringLiteral("\u2067desk\u2069 7"),
    };
    int id = 10;
    for (const QString& name : stored) {
        Exec(QString("INSERT INTO PEER (ID, NAME) VALUES (%1, '%2')").arg(id).arg(name));
        AddPeerUsage(id++, "2024-01-17", 11, 5, 1);
    }
    // The expected texts carry no bidirectional controls: the override-prefixed name shows as
    // "retupmoC sihT" and the isolated one as "desk 7". The look-alike of the German label is
    // hidden only when German is the language in use.
    const struct {
        const char* Language;
        QStringList Shown;
    } cases[] = {
        {"English",
         {"This Computer 1500", "office 10000", "office pc 2000", "idle 0", "retupmoC sihT 5",
          "Dieser C\u043Emputer 5", "desk 7 5"}},
        {"German",
         {"Dieser Computer 1500", "office 10000", "office pc 2000", "idle 0", "retupmoC sihT 5",
          "desk 7 5"}},
    };
    for (const auto& c : cases) {
        Language().SetLanguage(c.Language);
        QStringList shown;
        for (const TUsageRow& row :
             ComputerRows(EncodeDate(2024, 1, 17), EncodeDate(2024, 1, 17))) {
            shown << row.Text + ' ' + QString::number(row.Totals.DataIn);
            // The chart label must be derived from the cleaned row text, not from the stored name.
            EXPECT_EQ(PeerChartLabel(row.Text), row.ChartLabel) << row.Text.toStdString();
        }
        EXPECT_EQ(shown, c.Shown) << c.Language;
    }
    // Restores English so that later tests see the English labels.
    Language().SetLanguage("English");
}

// A year (8,784 hours) of the largest hourly amount a peer may send, from as many peers as are
// kept and from the 30 an older version may have kept: the totals are exact where they fit 64
// bits and stop at the largest value where they do not.
TEST_F(ComputerUsageTest, TotalsOfAYearAtTheLargestAmountsNeverWrap) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // With kMaxPeersKept peers the sum of in and out still fits 64 bits; with 30 peers each
    // direction still fits but their sum does not.
    const struct {
        int Peers;
        bool TotalFits;
    } cases[] = {{kMaxPeersKept, true}, {30, false}};
    TSettings::Instance().Modify([](TSettingsValues& s) { s.EnablePeerSync = true; });
    for (const auto& c : cases) {
        // Clears the fixture peers, so every peer from here on gets the same traffic.
        Exec("DELETE FROM PEER");
        for (int peer = 0; peer < c.Peers; ++peer)
            Exec(QString("INSERT INTO PEER (NAME) VALUES ('peer %1')").arg(peer));
        // A recursive query counts N from 0 to 8783, which is 8784 hours of leap-year 2024, day N
        // / 24 from 1 January and hour N % 24. The cross join with PEER gives every peer all 8784
        // hours at the largest hourly amount.
        Exec(QString("WITH RECURSIVE H(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM H WHERE N < "
                     "8783) INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                     "SELECT P.ID, date('2024-01-01', '+' || (N / 24) || ' days'), N % 24, %1, "
                     "%1 FROM H, PEER P")
                 .arg(kMaxPeerBytesPerHour));
        TfmUsageReport& window = Window();
        window.pcMain->setCurrentWidget(window.tsComputer);
        window.cmbComputerPeriod->setCurrentIndex(4); // This Year
        TLazVirtualStringTree& list = *window.fmComputer->stUsage;
        // Before any sorting, the totals row is the last root node.
        const PVirtualNode total = list.Child(nullptr, list.RootNodeCount() - 1);
        // This computer received 1507 bytes this year and sent 157.
        const uint64_t peers = uint64_t(c.Peers) * 8784 * uint64_t(kMaxPeerBytesPerHour);
        // The 1507 and 157 are 1500 + 7 and 150 + 7 from the fixture's two days of this computer's
        // usage.
        const uint64_t in = peers + 1507, out = peers + 157;
        EXPECT_EQ(list.CellText(total, 0, ttExportRaw), "Total");
        EXPECT_EQ(list.CellText(total, 1, ttExportRaw), QString::number(in)) << c.Peers;
        EXPECT_EQ(list.CellText(total, 2, ttExportRaw), QString::number(out)) << c.Peers;
        // The third column is in + out; for 30 peers that sum passes 2^64 - 1, so it must stop at
        // kMax and not wrap.
        EXPECT_EQ(list.CellText(total, 3, ttExportRaw),
                  QString::number(c.TotalFits ? in + out : kMax))
            << c.Peers;
        CloseWindow();
    }
}

// Hours stored by an older version near the largest amount SQLite holds: their sums are
// exact where they fit 64 bits unsigned and stop at the largest value where they do not.
TEST_F(ComputerUsageTest, HoursNearTheLargestAmountSumWithoutOverflow) {
    // One below the largest signed 64-bit value: two of them make 2^64 - 4, which still fits
    // unsigned, while three do not.
    constexpr int64_t kNear = std::numeric_limits<int64_t>::max() - 1;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    Exec("INSERT INTO PEER (ID, NAME) VALUES (4, 'two huge'), (5, 'three huge')");
    for (int hour = 0; hour < 2; ++hour)
        AddPeerUsage(4, "2024-01-17", hour, kNear, 5);
    for (int hour = 0; hour < 3; ++hour)
        AddPeerUsage(5, "2024-01-17", hour, kNear, kNear);
    QStringList sums;
    for (const TUsageRow& row : ComputerRows(EncodeDate(2024, 1, 17), EncodeDate(2024, 1, 17)))
        sums << row.Text + ' ' + QString::number(static_cast<uint64_t>(row.Totals.DataIn)) + ' ' +
                    QString::number(static_cast<uint64_t>(row.Totals.DataOut));
    // "two huge" keeps the exact 2 * kNear in and 5 + 5 = 10 out; "three huge" saturates in both
    // directions.
    EXPECT_EQ(sums,
              (QStringList{"This Computer 1500 150", "office 10000 1000", "office pc 2000 200",
                           "idle 0 0", "two huge " + QString::number(2 * uint64_t(kNear)) + " 10",
                           "three huge " + QString::number(kMax) + ' ' + QString::number(kMax)}));
}

TEST(PeerChartLabelTest, ShortLabelsEndOnAWholeCharacter) {
    // "büro42" keeps "büro", so a shortened label ends on a whole character, and the empty name
    // gives an empty label.
    const std::pair<const char*, const char*> cases[] = {
        {"office", "offic"}, {"office pc", "office pc"},
        {"pc", "pc"},        {"büro42", "büro"},
        {"ü", "ü"},          {"", ""},
    };
    for (const auto& [name, label] : cases)
        EXPECT_EQ(PeerChartLabel(QString::fromUtf8(name)), QString::fromUtf8(label)) << name;
}

TEST_F(ComputerUsageTest, ThePageShowsOnlyWithSynchronisation) {
    for (bool sync : {false, true}) {
        TSettings::Instance().Modify([sync](TSettingsValues& s) { s.EnablePeerSync = sync; });
        TfmUsageReport& window = Window();
        // The tab is visible exactly when peer sync is enabled.
        EXPECT_EQ(window.pcMain->isTabVisible(window.pcMain->indexOf(window.tsComputer)), sync);
        CloseWindow();
    }
}

TEST_F(ComputerUsageTest, ThePeriodComboChoosesTheDaysAndFiltersDoNotApply) {
    TSettings::Instance().Modify([](TSettingsValues& s) { s.EnablePeerSync = true; });
    TfmUsageReport& window = Window();
    // Turns on the off-peak filter before the page is shown; the totals below match the unfiltered
    // fixture, so the filter must not reach this page.
    window.acOffPeak->trigger();
    window.pcMain->setCurrentWidget(window.tsComputer);
    // The users, display and reset controls belong to the other pages and are disabled here.
    EXPECT_FALSE(window.tbUsers->isEnabled());
    EXPECT_FALSE(window.tbDisplay->isEnabled());
    EXPECT_FALSE(window.acReset->isEnabled());
    EXPECT_EQ(window.cmbComputerPeriod->currentText(), "Today");
    // Unlike ComputerRows, the page has no row for idle, and it ends with a Total row: 1500 +
    // 10000 + 2000 = 13500 in and 150 + 1000 + 200 = 1350 out.
    EXPECT_EQ(UsageRows(*window.fmComputer),
              (QStringList{"This Computer 1500 150", "office 10000 1000", "office pc 2000 200",
                           "Total 13500 1350"}));
    window.cmbComputerPeriod->setCurrentIndex(1); // Yesterday
    EXPECT_EQ(UsageRows(*window.fmComputer),
              (QStringList{"office 70000 7000", "Total 70000 7000"}));
    window.cmbComputerPeriod->setCurrentIndex(2); // This Week, from Monday 15 January
    // From Monday 15 January: this computer 1500 + 7 = 1507, office 10000 + 70000 = 80000, office
    // pc unchanged; the Total is 83507 in and 8357 out.
    EXPECT_EQ(UsageRows(*window.fmComputer),
              (QStringList{"This Computer 1507 157", "office 80000 8000", "office pc 2000 200",
                           "Total 83507 8357"}));
    // Three chart points, one for each computer row; the Total row is not charted.
    EXPECT_EQ(window.fmComputer->Chart()->Series().Points.size(), 3u);
    // Leaving the page enables the other pages' controls again.
    window.pcMain->setCurrentIndex(1);
    EXPECT_TRUE(window.tbUsers->isEnabled());
    EXPECT_TRUE(window.acReset->isEnabled());
}

TEST_F(ComputerUsageTest, SortingByNamePutsTheTotalsRowLastOrFirst) {
    Exec("INSERT INTO PEER (ID, NAME) VALUES (4, 'Zeta'), (5, 'alpha')");
    AddPeerUsage(4, "2024-01-17", 1, 1, 1);
    AddPeerUsage(5, "2024-01-17", 1, 1, 1);
    TSettings::Instance().Modify([](TSettingsValues& s) { s.EnablePeerSync = true; });
    TfmUsageReport& window = Window();
    window.pcMain->setCurrentWidget(window.tsComputer);
    TLazVirtualStringTree& list = *window.fmComputer->stUsage;
    const auto labels = [&] {
        QStringList texts;
        for (int i = 0; i < list.RootNodeCount(); ++i)
            texts << list.CellText(list.Child(nullptr, i), 0, ttNormal);
        return texts;
    };
    // The names sort without regard to case, and the Total row stays after them; sorting
    // descending moves it to the front.
    list.sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(labels(),
              (QStringList{"alpha", "office", "office pc", "This Computer", "Zeta", "Total"}));
    list.sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(labels(),
              (QStringList{"Total", "Zeta", "This Computer", "office pc", "office", "alpha"}));
}

// The page in English and German; with VQ_SCREENSHOT_DIR set it is kept there for a look.
TEST_F(ComputerUsageTest, ThePageRendersListAndChart) {
    TSettings::Instance().Modify([](TSettingsValues& s) {
        s.EnablePeerSync = true;
        s.ShowUsageChart = true;
        s.RecvColor = 0x00D08F3A;
        s.SendColor = 0x003A77E0;
        s.BackColor = 0x00FFFFFF;
        s.TextColor = 0x00404040;
    });
    for (const char* language : {"English", "German"}) {
        Language().SetLanguage(language);
        TfmUsageReport& window = Window();
        window.resize(760, 560);
        window.show();
        window.pcMain->setCurrentWidget(window.tsComputer);
        window.cmbComputerPeriod->setCurrentIndex(3);
        EXPECT_EQ(window.fmComputer->stUsage->RootNodeCount(), 4);
        const QImage image = window.grab().toImage();
        EXPECT_FALSE(image.isNull());
        // Saves the image only when the variable names a directory, so normal runs write no files.
        if (const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR"); !dir.isEmpty())
            image.save(QDir(dir).filePath(QStringLiteral("computers-%1.png").arg(language)));
        CloseWindow();
    }
    Language().SetLanguage("English");
}

} // namespace
