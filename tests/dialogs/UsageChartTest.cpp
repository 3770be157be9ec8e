/*
 * Tests the chart's pure layout helpers first: the grid scale, conversions between 1024 and
 * decimal units, the saturating point total and the paging of bars. The widget tests then set
 * known colours (red received, blue sent, white background, black text), paint the chart into an
 * image and measure bars, outlines, captions and buttons by classifying pixels. Paging tests click
 * the chart's buttons through ClickAt and repaint between clicks, because the page is read back
 * after painting. One table of values near the ends of the 64-bit range feeds both the scale
 * checks and the painted bars.
 */
#include "GUI.UsageChart.h"

#include "Core.Color.h"
#include "Core.Settings.h"
#include "TestNames.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <utility>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Inputs to ChartScale with the lines, step and top value it should return.
struct TScaleCase {
    uint64_t MaxValue;
    int AxisHeight;
    int TextHeight;
    TChartScale Expected;
};

class ChartScaleTest : public testing::TestWithParam<TScaleCase> {};

TEST_P(ChartScaleTest, StepsAreRoundAndReachTheLargestValue) {
    const TScaleCase& c = GetParam();
    const TChartScale scale = ChartScale(c.MaxValue, c.AxisHeight, c.TextHeight);
    EXPECT_EQ(scale.Lines, c.Expected.Lines);
    EXPECT_EQ(scale.Step, c.Expected.Step);
    EXPECT_EQ(scale.Max, c.Expected.Max);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChartScaleTest,
    testing::Values(
        // 6 lines of 24 pixels fit in 150: 950 MiB / 6 rounds up to steps of 2 x 10^8.
        TScaleCase{950 * kMiB, 150, 16, {5, 200000000, 1000000000}},
        TScaleCase{100, 150, 16, {5, 20, 100}}, TScaleCase{60, 150, 16, {6, 10, 60}},
        // Smaller than the lines that fit: steps of 1.
        TScaleCase{3, 150, 16, {3, 1, 3}}, TScaleCase{0, 150, 16, {0, 0, 0}},
        // No line fits: no grid, the bars still scale to the largest value.
        TScaleCase{500, 20, 16, {0, 0, 500}}, TScaleCase{500, 150, 0, {0, 0, 500}}),
    [](const testing::TestParamInfo<TScaleCase>& test) {
        // The name joins all three inputs, so every case gets a distinct name.
        return "Max" + std::to_string(test.param.MaxValue) + "Axis" +
               std::to_string(test.param.AxisHeight) + "Text" +
               std::to_string(test.param.TextHeight);
    });

// Each thousand above 999 converts as 1024: 950 MiB becomes 950,000,000, and 10^9 back becomes
// 1024 MiB.
TEST(ChartUnits, ConvertByThousandsAbove999) {
    EXPECT_EQ(ChartToDecimalScale(950 * kMiB), 950000000u);
    EXPECT_EQ(ChartTo1024Scale(200000000), 200 * kMiB);
    EXPECT_EQ(ChartTo1024Scale(1000000000), 1024 * kMiB);
    EXPECT_EQ(ChartToDecimalScale(1024), 1000u);
    EXPECT_EQ(ChartToDecimalScale(999), 999u);
    EXPECT_EQ(ChartTo1024Scale(0), 0u);
}

// Values near the ends of the 64-bit range, where products and sums of values wrap.
struct THugeValueCase {
    const char* Name;
    uint64_t Value;
};

const THugeValueCase kHugeValues[] = {
    {"AllBits", UINT64_MAX},
    {"AllBitsLessOne", UINT64_MAX - 1},
    {"HalfRange", uint64_t(1) << 63},
    {"HalfRangeAndOne", (uint64_t(1) << 63) + 1},
    {"FourGiB", uint64_t(1) << 32},
    {"FourGiBLessOne", (uint64_t(1) << 32) - 1},
    {"NineHundredFiftyMiB", 950 * kMiB},
    {"Hundred", 100},
};

class ChartHugeValueTest : public testing::TestWithParam<THugeValueCase> {};

// At each of four axis heights, both Max and Top() must reach the value; converting to 1024 units
// may not shrink it, nor to decimal grow it.
TEST_P(ChartHugeValueTest, TheAxisReachesTheLargestValue) {
    const uint64_t value = GetParam().Value;
    for (const int axisHeight : {24, 47, 150, 1000}) {
        const TChartScale scale = ChartScale(value, axisHeight, 16);
        EXPECT_GE(scale.Max, value) << "axis " << axisHeight;
        EXPECT_GE(scale.Top(), double(value)) << "axis " << axisHeight;
    }
    EXPECT_GE(ChartTo1024Scale(value), value);
    EXPECT_LE(ChartToDecimalScale(value), value);
}

INSTANTIATE_TEST_SUITE_P(Values, ChartHugeValueTest, testing::ValuesIn(kHugeValues), ParamName());

TEST(ChartPointTotal, StopsAtTheLargestValue) {
    const uint64_t half = uint64_t(1) << 63;
    // A sum that would pass UINT64_MAX stops there instead of wrapping; 2 + 3 still gives 5.
    for (auto [in, out, total] : {std::tuple{UINT64_MAX, uint64_t(1), UINT64_MAX},
                                  {half, half, UINT64_MAX},
                                  {half, half - 1, UINT64_MAX},
                                  {uint64_t(1), UINT64_MAX, UINT64_MAX},
                                  {uint64_t(2), uint64_t(3), uint64_t(5)}})
        EXPECT_EQ((TUsageChartPoint{QString(), in, out}.Total()), total) << in << " + " << out;
}

// Chart width, legend width, requested offset and bar count, with the expected bars per page and
// the first and last bar shown.
struct TPageCase {
    int Width, Legend, Offset, Count;
    TChartPage Expected;
};

class ChartPageTest : public testing::TestWithParam<TPageCase> {};

TEST_P(ChartPageTest, ShowsWholeBarsFromTheClampedOffset) {
    const TPageCase& c = GetParam();
    const TChartPage page = ChartPage(c.Width, c.Legend, c.Offset, c.Count);
    EXPECT_EQ(page.BarsPerPage, c.Expected.BarsPerPage);
    EXPECT_EQ(page.First, c.Expected.First);
    EXPECT_EQ(page.Last, c.Expected.Last);
}

// An offset past the end is clamped to the last bar (50 to 9) and a negative one to 0; at width
// 124 a single bar fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChartPageTest,
    testing::Values(TPageCase{200, 45, 0, 10, {2, 0, 1}}, TPageCase{124, 45, 0, 10, {1, 0, 0}},
                    TPageCase{200, 45, 8, 10, {2, 8, 9}}, TPageCase{200, 45, 9, 10, {2, 9, 9}},
                    TPageCase{200, 45, 50, 10, {2, 9, 9}}, TPageCase{200, 45, -3, 10, {2, 0, 1}}),
    NamedBy([](const TPageCase& c) {
        return "width_" + std::to_string(c.Width) + "_count_" + std::to_string(c.Count);
    }));

// A margin of 40 over the other channels lets shaded or blended pixels of the red bar still count.
bool IsReddish(QRgb pixel) {
    return qRed(pixel) > qGreen(pixel) + 40 && qRed(pixel) > qBlue(pixel) + 40;
}
bool IsBluish(QRgb pixel) {
    return qBlue(pixel) > qRed(pixel) + 40 && qBlue(pixel) > qGreen(pixel) + 40;
}

class UsageChartWidget : public testing::Test {
protected:
    // The original settings are saved inside the same Modify call that sets the test colours, and
    // TearDown writes them back.
    void SetUp() override {
        TSettings::Instance().Modify([this](TSettingsValues& values) {
            fSaved = values;
            values.RecvColor = RGBToColor(200, 0, 0);
            values.SendColor = RGBToColor(0, 0, 200);
            values.BackColor = RGBToColor(255, 255, 255);
            values.TextColor = RGBToColor(0, 0, 0);
        });
        fChart.resize(400, 200);
    }
    void TearDown() override {
        TSettings::Instance().Modify([this](TSettingsValues& values) { values = fSaved; });
    }
    QImage Paint() { return fChart.grab().toImage(); }
    void AddPoints(int count, uint64_t in = 1000, uint64_t out = 500) {
        for (int i = 0; i < count; ++i)
            fChart.AddPoint(in, out, QString::number(i));
    }
    int BaseY() const { return fChart.height() - TUsageChart::kCaptionBand; }
    // Left edge of a bar's slot: past the legend by 30, then one bar pitch per slot.
    int BarX(int slot) const { return fChart.LegendWidth() + 30 + TUsageChart::kBarPitch * slot; }
    // Pixels of the column above the base line that the predicate accepts, counted upwards.
    template <class Pred> int ColumnRun(const QImage& image, int x, int fromY, Pred pred) {
        int run = 0;
        // The run stops at the first rejected pixel or at row 1.
        for (int y = fromY; y > 0 && pred(image.pixel(x, y)); --y)
            ++run;
        return run;
    }

    TSettingsValues fSaved;
    TUsageChart fChart;
};

class UsageChartHugeBars : public UsageChartWidget,
                           public testing::WithParamInterface<THugeValueCase> {};

TEST_F(UsageChartWidget, StackedBarsStandOnTheBaseLineInProportion) {
    fChart.AddPoint(950 * kMiB, 0, "big");
    fChart.AddPoint(400 * kMiB, 400 * kMiB, "half");
    const QImage image = Paint();
    // The expected bar heights come from the same scale the chart uses: pixels = decimal value /
    // (Max / axis height).
    const int axisHeight = BaseY() - TUsageChart::kTopMargin;
    const TChartScale scale = ChartScale(950 * kMiB, axisHeight, fChart.fontMetrics().height());
    const double perPixel = double(scale.Max) / axisHeight;
    const int big = int(std::nearbyint(ChartToDecimalScale(950 * kMiB) / perPixel));
    const int half = int(std::nearbyint(ChartToDecimalScale(400 * kMiB) / perPixel));

    // Counting starts 2 above the base line to skip the outline, so runs are about 2 short of the
    // height, hence the tolerance of 2.
    EXPECT_NEAR(ColumnRun(image, BarX(0) + 4, BaseY() - 2, IsReddish), big - 2, 2);
    EXPECT_NEAR(ColumnRun(image, BarX(1) + 4, BaseY() - 2, IsReddish), half - 2, 2);
    // The sent bar sits on top of the received one.
    EXPECT_NEAR(ColumnRun(image, BarX(1) + 4, BaseY() - half - 2, IsBluish), half - 2, 2);
}

// The dark pixels of the first bar's caption left and right of its 49-pixel place.
std::pair<int, int> CaptionOutsideItsPlace(const QImage& image, int left, int top) {
    // Rows from the given top to one above the bottom are scanned, skipping the one-pixel frame; a
    // pixel with grey under 100 counts as caption ink.
    int outsideLeft = 0;
    int outsideRight = 0;
    for (int y = top; y < image.height() - 1; ++y)
        for (int x = 1; x < image.width() - 1; ++x)
            if (qGray(image.pixel(x, y)) < 100) {
                outsideLeft += x < left;
                outsideRight += x >= left + 49;
            }
    return {outsideLeft, outsideRight};
}

// A caption wraps at its blanks and is clipped to its 49-pixel place, one wider word too.
TEST_F(UsageChartWidget, ACaptionStaysWithinItsPlace) {
    // One caption has no blanks to wrap at and must be clipped, the other must wrap at its blanks.
    for (const QString& caption :
         {QStringLiteral("88:88:88:88"), QStringLiteral("ab cd ef gh ij kl")}) {
        fChart.Clear();
        fChart.AddPoint(1000, 0, caption);
        const QImage image = Paint();
        const auto [outsideLeft, outsideRight] =
            CaptionOutsideItsPlace(image, BarX(0) - 12, BaseY() + 5);
        EXPECT_EQ(outsideLeft, 0) << caption.toStdString();
        EXPECT_EQ(outsideRight, 0) << caption.toStdString();
    }
}

// However low, a bar has its outline in the text colour round its shaded inside.
TEST_F(UsageChartWidget, AThinBarIsOutlinedLikeATallOne) {
    fChart.SetMode(chReceivedOnly);
    fChart.PlainValues = true;
    // The tall bar is painted once to fix the scale, and the thin bars are sized in pixels from
    // it.
    fChart.AddPoint(1000, 0, "tall");
    Paint();
    const double perPixel = double(fChart.Scale().Max) / (BaseY() - TUsageChart::kTopMargin);
    for (const int height : {3, 4, 30}) {
        fChart.Clear();
        fChart.AddPoint(1000, 0, "tall");
        fChart.AddPoint(uint64_t(std::nearbyint(height * perPixel)), 0, "thin");
        const QImage image = Paint();
        const int top = BaseY() - height;
        // The top edge is tested at the bar's middle and the left edge just above the base line;
        // the pixel one in from both corners must be the red fill.
        EXPECT_EQ(image.pixel(BarX(1) + 12, top), qRgb(0, 0, 0)) << height << ": top edge";
        EXPECT_EQ(image.pixel(BarX(1), BaseY() - 2), qRgb(0, 0, 0)) << height << ": left edge";
        EXPECT_TRUE(IsReddish(image.pixel(BarX(1) + 2, top + 1))) << height << ": inside";
    }
}

TEST_F(UsageChartWidget, RegularBarsStandSideBySide) {
    // In regular mode the received bar stands left and the sent bar right; 100 MiB against 50 MiB
    // makes the red run over 20 pixels longer.
    fChart.SetMode(chRegular);
    fChart.AddPoint(100 * kMiB, 50 * kMiB, "a");
    const QImage image = Paint();
    EXPECT_TRUE(IsReddish(image.pixel(BarX(0) + 3, BaseY() - 5)));
    EXPECT_TRUE(IsBluish(image.pixel(BarX(0) + 15, BaseY() - 5)));
    EXPECT_GT(ColumnRun(image, BarX(0) + 3, BaseY() - 2, IsReddish),
              ColumnRun(image, BarX(0) + 15, BaseY() - 2, IsBluish) + 20);
}

TEST_F(UsageChartWidget, ZeroValuesDrawNoBarsAndNoGrid) {
    fChart.AddPoint(0, 0, "none");
    const QImage image = Paint();
    // A point of zero draws no coloured pixel anywhere between the top margin and the base line.
    for (int y = TUsageChart::kTopMargin + 2; y < BaseY() - 2; ++y) {
        const QRgb pixel = image.pixel(BarX(0) + 4, y);
        EXPECT_FALSE(IsReddish(pixel) || IsBluish(pixel)) << y;
    }
    // No grid line crosses the plot right of the bars (below the buttons).
    for (int y = 2 * TUsageChart::kButtonSize; y < BaseY() - 2; ++y)
        EXPECT_EQ(image.pixel(fChart.width() - 30, y), qRgb(255, 255, 255)) << y;
}

TEST_F(UsageChartWidget, PagingButtonsGreyAtTheEndsAndMoveByWholePages) {
    AddPoints(20);
    Paint();
    const int perPage = fChart.Page().BarsPerPage;
    EXPECT_FALSE(fChart.LeftEnabled());
    EXPECT_TRUE(fChart.RightEnabled());

    fChart.ClickAt(fChart.RightButtonRect().center());
    // One click right moves the offset by exactly one page.
    EXPECT_EQ(fChart.Offset, perPage);
    Paint();
    EXPECT_TRUE(fChart.LeftEnabled());
    while (fChart.RightEnabled()) {
        fChart.ClickAt(fChart.RightButtonRect().center());
        Paint();
    }
    EXPECT_EQ(fChart.Page().Last, 19);
    fChart.ClickAt(fChart.RightButtonRect().center());
    // At the end a further click right does not move the offset past the last bar.
    EXPECT_LT(fChart.Offset, 20);

    fChart.ClickAt(fChart.LeftButtonRect().center());
    fChart.ClickAt(fChart.LeftButtonRect().center()); // greyed buttons ignore clicks too
    Paint();
    // Two clicks left followed by a paint leave the first shown bar at the offset, clamped at
    // zero.
    EXPECT_EQ(fChart.Page().First, std::max(0, fChart.Offset));
}

// Paged to the end of 60 bars and refilled with 6 points, the first click left shows an
// earlier page.
TEST_F(UsageChartWidget, AfterARefillWithFewerPointsOneClickLeftPagesBack) {
    AddPoints(60);
    Paint();
    // The width holds exactly four bar pitches after the legend and axis gap, with 10 pixels to
    // spare.
    fChart.resize(fChart.LegendWidth() + TUsageChart::kAxisGap + 4 * TUsageChart::kBarPitch + 10,
                  200);
    Paint();
    ASSERT_EQ(fChart.Page().BarsPerPage, 4);
    while (fChart.RightEnabled()) {
        fChart.ClickAt(fChart.RightButtonRect().center());
        Paint();
    }
    ASSERT_EQ(fChart.Offset, 56);
    fChart.Clear();
    AddPoints(6);
    Paint();
    // The offset stays 56 through Clear, so the six points clamp the page to the last bar, 5.
    EXPECT_EQ(fChart.Page().First, 5);
    int clicks = 0;
    while (fChart.Page().First == 5 && fChart.LeftEnabled() && clicks < 20) {
        fChart.ClickAt(fChart.LeftButtonRect().center());
        Paint();
        ++clicks;
    }
    EXPECT_EQ(clicks, 1);
    // One click steps back a page from the bar shown, 5 − 4 = 1, not from the stale 56.
    EXPECT_EQ(fChart.Page().First, 1);
}

TEST_F(UsageChartWidget, ARefillWithAsManyPointsShowsTheSamePage) {
    AddPoints(30);
    Paint();
    // The offset set while 30 points are shown survives Clear and an empty paint, so a refill with
    // 30 points returns to bar 25.
    fChart.Offset = 25;
    fChart.Clear();
    Paint();
    AddPoints(30);
    Paint();
    EXPECT_EQ(fChart.Page().First, 25);
}

// However large the values, no bar rises above the top of the axis; a stack of two values at
// the top of the 64-bit range stands as high as the axis.
TEST_P(UsageChartHugeBars, NoBarRisesAboveTheAxis) {
    const uint64_t value = GetParam().Value;
    QList<uint64_t> labels;
    // The label hook records every value the grid asks to be written.
    fChart.OnValueText = [&labels](uint64_t label) {
        labels.append(label);
        return QString::number(label);
    };
    for (const TUsageChartMode mode : {chStacked, chRegular, chReceivedOnly, chSentOnly}) {
        fChart.Clear();
        fChart.SetMode(mode);
        fChart.AddPoint(value, value, "both");
        fChart.AddPoint(value, 0, "in");
        fChart.AddPoint(1000, value, "out");
        labels.clear();
        const QImage image = Paint();
        for (int slot = 0; slot < 3; ++slot)
            for (const int dx : {4, 16})
                for (int y = 1; y < TUsageChart::kTopMargin - 1; ++y) {
                    const QRgb pixel = image.pixel(BarX(slot) + dx, y);
                    EXPECT_FALSE(IsReddish(pixel) || IsBluish(pixel))
                        << "mode " << int(mode) << ", bar " << slot << ", y " << y;
                }
        // The grid's labels, painted last, rise line by line.
        const int lines = fChart.Scale().Lines;
        // Only the last Lines labels are compared, since the grid's labels are painted last.
        for (int i = labels.size() - lines + 1; i < labels.size(); ++i)
            EXPECT_GE(labels[i], labels[i - 1]) << "mode " << int(mode) << ", line " << i;
    }
    // For the two largest values a stacked pair saturates at UINT64_MAX, so the sent colour must
    // reach the top of the axis.
    if (value >= UINT64_MAX - 1) {
        fChart.Clear();
        fChart.SetMode(chStacked);
        fChart.AddPoint(value, value, "both");
        const QImage image = Paint();
        EXPECT_TRUE(IsBluish(image.pixel(BarX(0) + 4, TUsageChart::kTopMargin + 2)));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, UsageChartHugeBars, testing::ValuesIn(kHugeValues), ParamName());

TEST_F(UsageChartWidget, ModeButtonTogglesStackedAndRegularOnly) {
    AddPoints(2);
    Paint();
    fChart.ClickAt(fChart.ModeButtonRect().center());
    EXPECT_EQ(fChart.Mode(), chRegular);
    fChart.ClickAt(fChart.ModeButtonRect().center());
    EXPECT_EQ(fChart.Mode(), chStacked);

    // In received-only mode the mode button is not drawn, a row through its centre stays white,
    // and a click there leaves the mode as it is.
    fChart.SetMode(chReceivedOnly);
    const QImage image = Paint();
    const QRect mode = fChart.ModeButtonRect();
    for (int x = mode.left(); x <= mode.right(); ++x)
        EXPECT_EQ(image.pixel(x, mode.center().y()), qRgb(255, 255, 255)) << x;
    int clicks = 0;
    fChart.OnClick = [&] {
        ++clicks;
    };
    fChart.ClickAt(mode.center());
    EXPECT_EQ(fChart.Mode(), chReceivedOnly);
    fChart.ClickAt(QPoint(5, fChart.height() - 5));
    // Of the two clicks after the hook is set, exactly one reaches OnClick.
    EXPECT_EQ(clicks, 1);
}

TEST_F(UsageChartWidget, NarrowChartHasNoButtons) {
    AddPoints(5);
    // At three button widths the chart has no buttons, so the right button's rectangle is null and
    // a click where it would be leaves the offset at 0.
    fChart.resize(3 * TUsageChart::kButtonSize, 200);
    Paint();
    EXPECT_TRUE(fChart.RightButtonRect().isNull());
    fChart.ClickAt(QPoint(fChart.width() - 10, 12));
    EXPECT_EQ(fChart.Offset, 0);
}

TEST_F(UsageChartWidget, AxisLabelsComeFromTheValueTextIn1024Units) {
    QList<uint64_t> labels;
    fChart.OnValueText = [&](uint64_t value) {
        labels.append(value);
        return QString::number(value);
    };
    fChart.AddPoint(950 * kMiB, 0, "x");
    Paint();
    const int axisHeight = BaseY() - TUsageChart::kTopMargin;
    const TChartScale scale = ChartScale(950 * kMiB, axisHeight, fChart.fontMetrics().height());
    ASSERT_GT(scale.Lines, 0);
    // Each grid line's label is its decimal step converted back to 1024 units, and the top label
    // is Max itself.
    for (int i = 1; i <= scale.Lines; ++i)
        EXPECT_TRUE(labels.contains(ChartTo1024Scale(scale.Step * i))) << i;
    EXPECT_TRUE(labels.contains(scale.Max));
}

TEST_F(UsageChartWidget, ClearKeepsTheOffsetAndReverseTurnsTheOrder) {
    fChart.AddPoint(1, 2, "a");
    fChart.AddPoint(3, 4, "b");
    // ReversePoints turns the order in place, so "b" comes first.
    fChart.ReversePoints();
    EXPECT_EQ(fChart.Series().Points.front().Caption, "b");
    fChart.Offset = 7;
    // Clear empties the points but leaves Offset untouched.
    fChart.Clear();
    EXPECT_TRUE(fChart.Series().Points.empty());
    EXPECT_EQ(fChart.Offset, 7);
}

} // namespace
