/*
 * Exercises the general usage frame over a test database. Each test fills the frame's virtual tree
 * with rows built from database totals, then reads back cell texts, expansion children, fonts,
 * images and the chart series. Fills go between BeginUpdate and EndUpdate, and every fill here
 * ends with a totals row. Expanding a row queries the database through the filter callback given
 * to Init, so changing fFilter between expansions changes what the next expansion shows. The texts
 * Today and Yesterday expected for 17 and 16 January 2024 show that the fixture's clock stands at
 * 17 January 2024.
 */
#include "ColumnTitles.h"
#include "GUI.GeneralUsageFrame.h"
#include "GUI.UsageChart.h"
#include "UsageTestDB.h"

#include <QHeaderView>

namespace {

// Builds a fresh frame for each test on top of the usage database fixture. The filter callback
// captures this, so tests steer the frame's drill-down queries by assigning fFilter.
class UsageFrameTest : public UsageDBTest {
protected:
    void SetUp() override {
        UsageDBTest::SetUp();
        fFrame = std::make_unique<TfmGeneralUsageFrame>();
        // The callback reads fFilter through this on every call instead of holding a copy, which
        // is what lets TheHourFilterReachesTheDrillDown switch filters in the middle of a test.
        fFrame->Init("Week", [this] { return fFilter; });
        fFrame->resize(600, 400);
    }
    void TearDown() override {
        // The frame is released before the base fixture tears the database down, so it never
        // outlives the data it reads on expansion.
        fFrame.reset();
        UsageDBTest::TearDown();
    }
    TLazVirtualStringTree& Tree() { return *fFrame->stUsage; }
    // A null parent addresses the root rows; in the default newest-first order, index 0 there is
    // the totals row.
    PVirtualNode Row(int index, PVirtualNode parent = nullptr) {
        return Tree().Child(parent, index);
    }
    QString Text(PVirtualNode node, int column = 0) {
        // ttNormal gives the displayed text; the tests use ttExportRaw where they need unformatted
        // byte counts.
        return Tree().CellText(node, column, ttNormal);
    }
    QStringList ChildTexts(PVirtualNode parent) {
        QStringList texts;
        for (int i = 0; i < Tree().ChildCount(parent); ++i)
            texts << Text(Row(i, parent));
        return texts;
    }
    // Fills the frame with one row per week of January 2024 (Monday to Sunday).
    void FillWeeks() {
        fFrame->BeginUpdate();
        // Each range runs Monday to Sunday, for example 1 Jan to 7 Jan. A week without traffic
        // gives no row, as AnEmptyFillShowsOnlyTheTotalsRow shows.
        for (const QDate monday : {QDate(2024, 1, 1), QDate(2024, 1, 8), QDate(2024, 1, 15)}) {
            TUsageTotals totals =
                DB().GetUsage(fFilter.HourFilter, fFilter.UserName, fFilter.AdapterName,
                              ToDateTime(monday), ToDateTime(monday.addDays(6)));
            // The label, for example "15 Jan", also becomes the chart caption; the second argument
            // is left empty.
            fFrame->AddRow(monday.toString("dd MMM"), {}, totals);
        }
        fFrame->EndUpdate();
    }

    // The frame reads this through the callback at every expansion; tests change it between
    // expansions.
    TUsageFilter fFilter;
    std::unique_ptr<TfmGeneralUsageFrame> fFrame;
};

TEST_F(UsageFrameTest, ColumnsFillTheWidthInEveryLanguage) {
    ExpectColumnsFillTheWidthInEveryLanguage(*fFrame, Tree());
}

TEST_F(UsageFrameTest, AnEmptyFillShowsOnlyTheTotalsRow) {
    fFrame->BeginUpdate();
    // Zero totals make no row, so afterwards only the totals row exists, with 0 in column 3, and
    // the chart has no bars.
    fFrame->AddRow("nothing", "x", TUsageTotals{});
    fFrame->EndUpdate();
    ASSERT_EQ(Tree().RootNodeCount(), 1);
    const auto* total = fFrame->GetItem(Row(0));
    EXPECT_TRUE(total->IsTotal);
    EXPECT_EQ(Text(Row(0)), "Total");
    EXPECT_EQ(Tree().CellText(Row(0), 3, ttExportRaw), "0");
    EXPECT_TRUE(fFrame->Chart()->Series().Points.empty());
}

// Traffic on 3 and 16 January fills the weeks of 1 and 15 January, and the empty week of 8 January
// is left out. Column 1 of the totals row sums the received 100 + 200 = 300; column 3 sums the
// whole 110 + 220 = 330.
TEST_F(UsageFrameTest, RowsAreSortedNewestFirstWithTheTotalsRowAtTheDateEnd) {
    AddUsage(1, 1, QDate(2024, 1, 3), 10, 100, 10);
    AddUsage(1, 1, QDate(2024, 1, 16), 10, 200, 20);
    FillWeeks();
    ASSERT_EQ(Tree().RootNodeCount(), 3);
    EXPECT_TRUE(fFrame->GetItem(Row(0))->IsTotal);
    EXPECT_EQ(Text(Row(1)), "15 Jan");
    EXPECT_EQ(Text(Row(2)), "01 Jan");
    EXPECT_EQ(Tree().CellText(Row(0), 1, ttExportRaw), "300");
    EXPECT_EQ(Tree().CellText(Row(0), 3, ttExportRaw), "330");
    // The chart runs newest first like the list, one bar per row with traffic.
    ASSERT_EQ(fFrame->Chart()->Series().Points.size(), 2u);
    EXPECT_EQ(fFrame->Chart()->Series().Points[0].Caption, "15 Jan");

    // Ascending order moves the totals row to the far end, because it sorts with the newest date
    // and not by its text.
    Tree().sortByColumn(0, Qt::AscendingOrder);
    EXPECT_TRUE(fFrame->GetItem(Row(2))->IsTotal);
    EXPECT_EQ(Text(Row(0)), "01 Jan");
}

// The 16 January record carries no traffic, so that day is missing from the week's children, while
// 17 January reads Today.
TEST_F(UsageFrameTest, AWeekExpandsToItsDaysAndADayToItsHoursNewestFirst) {
    AddUsage(1, 1, QDate(2024, 1, 15), 14, 100, 10);
    AddUsage(2, 2, QDate(2024, 1, 15), 14, 50, 5);
    AddUsage(1, 1, QDate(2024, 1, 15), 8, 7, 0);
    AddUsage(1, 1, QDate(2024, 1, 17), 9, 1, 1);
    AddUsage(1, 1, QDate(2024, 1, 16), 9, 0, 0);
    FillWeeks();
    const PVirtualNode week = Row(1);
    Tree().SetExpanded(week, true);
    EXPECT_EQ(ChildTexts(week), (QStringList{"Today", "15/01/2024"}));

    const PVirtualNode monday = Row(1, week);
    Tree().SetExpanded(monday, true);
    // Hours run newest first; the 7 bytes received at 08:00, with nothing sent, still make a row.
    EXPECT_EQ(ChildTexts(monday), (QStringList{"14:00 - 14:59", "08:00 - 08:59"}));
    // The records of both adapters in one hour make one row.
    EXPECT_EQ(Tree().CellText(Row(0, monday), 1, ttExportRaw), "150");
    // Hour rows are the bottom level and never get children.
    EXPECT_EQ(Tree().ChildCount(Row(0, monday)), 0);
}

// Collapsing drops the children and expanding queries them again, so the 16 January record added
// after the first expansion appears as Yesterday.
TEST_F(UsageFrameTest, EveryExpansionReadsTheDatabaseAgain) {
    AddUsage(1, 1, QDate(2024, 1, 15), 14, 100, 10);
    FillWeeks();
    const PVirtualNode week = Row(1);
    Tree().SetExpanded(week, true);
    EXPECT_EQ(Tree().ChildCount(week), 1);
    AddUsage(1, 1, QDate(2024, 1, 16), 11, 5, 5);
    Tree().SetExpanded(week, false);
    EXPECT_EQ(Tree().ChildCount(week), 0);
    Tree().SetExpanded(week, true);
    EXPECT_EQ(ChildTexts(week), (QStringList{"Yesterday", "15/01/2024"}));
}

TEST_F(UsageFrameTest, TheHourFilterReachesTheDrillDown) {
    AddUsage(1, 1, QDate(2024, 1, 15), 14, 100, 10);
    AddUsage(1, 1, QDate(2024, 1, 15), 8, 7, 0);
    // With on-peak filtering the 08:00 hour drops out of the day's children while 14:00 stays.
    fFilter.HourFilter = hsOnPeakHour;
    FillWeeks();
    const PVirtualNode week = Row(1);
    Tree().SetExpanded(week, true);
    Tree().SetExpanded(Row(0, week), true);
    EXPECT_EQ(ChildTexts(Row(0, week)), (QStringList{"14:00 - 14:59"}));

    // The next expansion reads this filter; bob has no records, so the day gets no hours.
    fFilter = {hsIgnoreHour, "bob", {}};
    Tree().SetExpanded(Row(0, week), false);
    Tree().SetExpanded(Row(0, week), true);
    EXPECT_EQ(Tree().ChildCount(Row(0, week)), 0);
}

TEST_F(UsageFrameTest, AFailingQueryLeavesTheRowWithoutChildren) {
    AddUsage(1, 1, QDate(2024, 1, 15), 14, 100, 10);
    FillWeeks();
    QStringList errors;
    SetExceptionHandler([&](const QString& text) { errors << text; });
    // Dropping the view the drill-down reads makes the next expansion fail; the handler collects
    // the error instead of showing it.
    Exec("DROP VIEW USAGE_WITH_STATUS");
    Tree().SetExpanded(Row(1), true);
    SetExceptionHandler(nullptr);
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(Tree().ChildCount(Row(1)), 0);
    // The row is folded back rather than left open and empty.
    EXPECT_FALSE(Tree().Expanded(Row(1)));
    // The lock was given back.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM USER"), 2);
}

TEST_F(UsageFrameTest, SentFirstOrderKeepsTheCopiedCellsInColumnOrder) {
    // Display order 1 puts column 2 before column 1 on screen, yet a copied row must still list
    // label, column 1, column 2 and column 3 in model order.
    TSettings::Instance().Modify([](TSettingsValues& s) { s.DisplayOrder = 1; });
    TfmGeneralUsageFrame frame;
    frame.Init("Date", [] { return TUsageFilter{}; });
    EXPECT_LT(frame.stUsage->header()->visualIndex(2), frame.stUsage->header()->visualIndex(1));
    frame.BeginUpdate();
    TUsageTotals totals;
    totals.Add(2048, 1024);
    frame.AddRow("row", {}, totals);
    frame.EndUpdate();
    // Index 1, because the totals row comes first.
    const PVirtualNode row = frame.stUsage->Child(nullptr, 1);
    ASSERT_FALSE(frame.GetItem(row)->IsTotal);
    const QString received = frame.stUsage->CellText(row, 1, ttExport);
    const QString sent = frame.stUsage->CellText(row, 2, ttExport);
    EXPECT_EQ(frame.stUsage->RowsAsText({row}),
              "row\t" + received + "\t" + sent + "\t" + frame.stUsage->CellText(row, 3, ttExport));
}

TEST_F(UsageFrameTest, TheTotalsRowIsBoldAndHasItsOwnImage) {
    AddUsage(1, 1, QDate(2024, 1, 15), 14, 100, 10);
    FillWeeks();
    QFont font;
    QColor color(Qt::black);
    // OnPaintText adjusts the font passed to it, so a separate font for row 1 keeps the totals
    // row's bold from carrying over.
    Tree().OnPaintText(Row(0), 0, font, color);
    EXPECT_TRUE(font.bold());
    QFont plain;
    Tree().OnPaintText(Row(1), 0, plain, color);
    EXPECT_FALSE(plain.bold());
    // The totals row has its image in column 0 only.
    EXPECT_FALSE(Tree().OnGetImage(Row(0), 0).isNull());
    EXPECT_TRUE(Tree().OnGetImage(Row(0), 1).isNull());
}

TEST_F(UsageFrameTest, ShowChartHidesAndShowsTheBottomPanel) {
    fFrame->ShowChart(false);
    EXPECT_FALSE(fFrame->ChartShown());
    fFrame->ShowChart(true);
    EXPECT_TRUE(fFrame->ChartShown());
}

} // namespace
