/*
 * Tests the rate graph THistogram. Its free helpers for scales, rows, sample steps, scrolling and
 * sample averaging are checked through tables of worked numbers. Whole pictures are checked by
 * rendering a 400 x 200 graph in four plain colours and reading single pixels at rows computed
 * with those same helpers. Many tests keep one graph updated second by second and compare its
 * Render() with a fresh THistogram given the same settings and histories, so any shortcut in
 * redrawing must give the picture drawn whole. Tests that change process-wide state (the test
 * clock, the live settings store, the default locale, the language) set it before rendering and
 * set it back at their end.
 */
#include "Core.Color.h"
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "EventProbe.h"
#include "GUI.Histogram.h"
#include "OSUtil.Linux.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Rates as plain kilo numbers, so label widths do not depend on the formatter's settings.
QString KiloText(uint64_t rate) {
    // 1500 reads "1.5 k" and 1 reads "0.0 k". The same function serves as the graph's RateText and
    // as the label function of Scale(), so an expected scale is worked out with the labels the
    // graph draws.
    return QStringLiteral("%1 k").arg(double(rate) / 1000.0, 0, 'f', 1);
}

// A history whose sample i is value(i); pushes counts the pushes (at least the count).
template <class Value> TSpeedHistory MakeHistory(int pushes, Value value) {
    TSpeedHistory history;
    // Pushing from the highest index down makes value(0) the last push, so it sits at index 0 as
    // the newest sample. With more pushes than the capacity the earliest values are pushed out,
    // while Pushes() still counts every push (3602 in the column tests).
    for (int i = pushes - 1; i >= 0; --i)
        history.Push(value(i));
    return history;
}

// Fills the whole capacity, so every index the graph can show holds the same value and bars stand
// level across the plot.
TSpeedHistory Constant(uint64_t value) {
    return MakeHistory(TSpeedHistory::kCapacity, [value](int) { return value; });
}

// Exact colours let pixel checks compare whole RGB values; receive is red and send is blue, so the
// two bars and the grey grid can be told apart pixel by pixel.
constexpr TColor kBack = 0xFFFFFF;
constexpr TColor kRecv = RGBToColor(200, 0, 0);
constexpr TColor kSend = RGBToColor(0, 0, 200);
constexpr TColor kText = 0x000000;

// Goes through ToQColor, the conversion the graph's own colours take, and yields rgb() with full
// alpha, the form in which QImage::pixel results are compared.
QRgb Rgb(TColor color) {
    return ToQColor(color).rgb();
}

// The colour of a grid line: the text colour at 50 of 255 over the background.
bool IsGridPixel(QRgb pixel) {
    // Black at 50 of 255 over white comes to about 205 in each channel. The 190 to 220 window
    // allows for blending, and requiring red to equal blue rejects the receive colour (200, 0, 0),
    // whose red also falls in the window.
    return qRed(pixel) > 190 && qRed(pixel) < 220 && qRed(pixel) == qBlue(pixel);
}

// A 400 x 200 graph with plain colours and a fixed scale of 1000.
class HistogramTest : public ::testing::Test {
protected:
    // Settings reach the graph only through Apply(), so each test that edits fSettings calls
    // Apply() again before rendering. The fixed maximum of 1000 keeps the scale at 1000 whatever
    // the data, which is what BarTop(value, 1000) assumes.
    void SetUp() override {
        fGraph.resize(400, 200);
        fSettings.RateText = KiloText;
        fSettings.FontSize = 9;
        fSettings.BackColor = kBack;
        fSettings.RecvColor = kRecv;
        fSettings.SendColor = kSend;
        fSettings.TextColor = kText;
        fSettings.FixedScaleMaximum = 1000;
        Apply();
    }

    void Apply() { fGraph.ApplySettings(fSettings); }
    // copy() gives an image of its own, so a picture kept by a test (such as the first one in the
    // minute test) is not changed by later renders.
    QImage Render() { return fGraph.Render().copy(); }
    // Read from the current layout each time, since Apply(), a font change or a resize moves the
    // plot.
    QRect Plot() const { return fGraph.Layout().Plot; }
    // The linear scale the graph uses for a maximum.
    TLinearScale Scale(uint64_t maximum) const {
        // The expected scale for a maximum, built from the graph's plot height and text height,
        // bytes (false) and KiloText, matching how SetUp configures the graph.
        return LinearScale(maximum, Plot().height(), fGraph.Layout().TextHeight, false, KiloText);
    }
    int BarTop(uint64_t value, uint64_t maximum) const {
        // LinearY takes one row past the bottom row as its base, so plot.bottom() + 1 is passed.
        // With the scale's rounded maximum, value 500 of 1000 on a 100-row plot whose bottom row
        // is 149 tops out at row 99.
        return LinearY(value, Scale(maximum).Maximum, Plot().bottom() + 1, Plot().height());
    }
    // Rows of one column of the plot that hold grid lines.
    std::vector<int> GridRows(const QImage& image, int x) const {
        std::vector<int> rows;
        // Scans from top to bottom, so the rows come out in ascending order, as the expected lists
        // are built.
        for (int y = Plot().top(); y <= Plot().bottom(); ++y)
            if (IsGridPixel(image.pixel(x, y)))
                rows.push_back(y);
        return rows;
    }

    THistogram fGraph;
    THistogramSettings fSettings;
};

// Labels as a rate format writes them in a fixed unit of a million with one decimal.
QString MegaText(uint64_t value) {
    // No unit is appended; only the number matters here, since LinearScale checks whether
    // neighbouring lines would read alike.
    return QString::number(double(value) / 1e6, 'f', 1);
}

// Lines stand at least a truncated 1.5 text heights apart: 19 pixels for a text height of 13, so
// 200 pixels hold 10 lines and 123456 gives a raw step of 12345.6. In bits this rises to the round
// 20000, and 7 lines reach 140000; in bytes it rises to 20 x 1024 = 20480. With 300 pixels and
// text 12 the spacing is 18, giving 16 lines and a raw step of 62500 that rises to 100000. A
// maximum of 5000 on 10 pixels has no room for one line, so count and step are 0 and the maximum
// stays as given.
TEST(HistogramScale, LinearStepsAreRoundInTheRateUnit) {
    struct {
        uint64_t Maximum;
        int PlotHeight, TextHeight;
        bool Bits;
        std::function<QString(uint64_t)> Label;
        TLinearScale Expected;
    } const cases[] = {
        {123456, 200, 13, true, {}, {7, 20000, 140000}},  // lines every 19 pixels, raw step 12345.6
        {123456, 200, 13, false, {}, {7, 20480, 143360}}, // 20 KB in bytes
        {1000, 150, 10, true, {}, {10, 100, 1000}},       // a raw step that is round stays
        {1000, 100, 10, true, {}, {5, 200, 1000}},
        {1000000, 300, 12, true, {}, {10, 100000, 1000000}}, // raw 62500: 100000, not 70000
        {1000000, 300, 12, false, {}, {10, 102400, 1024000}},
        {30000000, 150, 10, true, {}, {6, 5000000, 30000000}},
        {5, 200, 13, true, {}, {5, 1, 5}},      // below one unit per line: steps of 1
        {0, 200, 13, true, {}, {0, 0, 0}},      // nothing to scale: no lines
        {5000, 10, 13, true, {}, {0, 0, 5000}}, // no room for a line
        {1ull << 62, 400, 12, true, {}, {10, 500000000000000000ull, 5000000000000000000ull}},
        {3000000000, 300, 12, false, {}, {15, 200000000, 3000000000}}, // 3 GB: decimal
        // 0.3 Mbit on ten lines: steps of 0.05 would read 0.1, 0.1, 0.2, 0.2, ...
        {300000, 150, 10, true, MegaText, {3, 100000, 300000}},
        {300000, 300, 10, true, MegaText, {3, 100000, 300000}}, // 0.02 and 0.05 repeat too
    };
    // The cases carry no names, so each failure reports the maximum of its case.
    for (const auto& c : cases) {
        const TLinearScale scale =
            LinearScale(c.Maximum, c.PlotHeight, c.TextHeight, c.Bits, c.Label);
        EXPECT_EQ(scale.LineCount, c.Expected.LineCount) << c.Maximum;
        EXPECT_EQ(scale.Step, c.Expected.Step) << c.Maximum;
        EXPECT_EQ(scale.Maximum, c.Expected.Maximum) << c.Maximum;
    }
}

// The row is the bottom argument minus 1 minus value x height / maximum, truncated: 500 of 1000
// over 100 rows gives 149 - 50 = 99, and 999 gives 149 - 99 = 50. A value at or above the maximum
// stops at 49, the full height up. A maximum or height of zero leaves every value on row 149.
TEST(HistogramScale, LinearRowsRunFromTheBottomUp) {
    EXPECT_EQ(LinearY(0, 1000, 150, 100), 149);
    EXPECT_EQ(LinearY(500, 1000, 150, 100), 99);
    EXPECT_EQ(LinearY(999, 1000, 150, 100), 50);
    EXPECT_EQ(LinearY(5000, 1000, 150, 100), 49); // above the scale: held at the top
    EXPECT_EQ(LinearY(5000, 0, 150, 100), 149);   // no scale: everything on the bottom row
    EXPECT_EQ(LinearY(5000, 1000, 150, 0), 149);
}

// Rounded to one decimal, neighbouring grid lines of a small scale may read alike.
TEST(HistogramScale, ALabelReadingLikeTheOneBelowIsLeftOut) {
    // A label equal to the one just before it becomes empty, so the list keeps one entry per line
    // and rows stay matched with labels. Only the first of a run of equal labels is kept, and an
    // empty list stays empty.
    EXPECT_EQ(DistinctLabels({"0.1 Mbit", "0.1 Mbit", "0.3 Mbit", "0.3 Mbit", "1.0 Mbit"}),
              QStringList({"0.1 Mbit", "", "0.3 Mbit", "", "1.0 Mbit"}));
    EXPECT_EQ(DistinctLabels({"1 K", "1 K", "1 K"}), QStringList({"1 K", "", ""}));
    EXPECT_EQ(DistinctLabels({}), QStringList());
}

TEST(HistogramScale, LogarithmicDecadesRowsAndLabels) {
    // The decades a maximum needs: the smallest count of powers of ten reaching it. So 10 needs 1,
    // 11 needs 2, and both 999999 and 1000000 need 6. Neither 0 nor 1 needs any, and the largest
    // 64-bit value, just under 2 x 10^19, needs 20.
    EXPECT_EQ(LogDecades(0), 0);
    EXPECT_EQ(LogDecades(1), 0);
    EXPECT_EQ(LogDecades(10), 1);
    EXPECT_EQ(LogDecades(11), 2);
    EXPECT_EQ(LogDecades(999999), 6);
    EXPECT_EQ(LogDecades(1000000), 6);
    EXPECT_EQ(LogDecades(UINT64_MAX), 20);

    // With 3 decades on 300 rows above base 400, each decade takes 100 rows: 10 stands 100 rows up
    // and 1000 reaches the top, row 99. Zero stays on the bottom row 399 while 1 already stands 20
    // rows up, so the two are told apart. Larger values stay at the top, and zero decades put
    // everything at the bottom.
    EXPECT_EQ(LogY(0, 3, 300, 400), 399);
    EXPECT_EQ(LogY(1, 3, 300, 400), 399 - 20); // one unit stands a fifth of a decade high
    EXPECT_EQ(LogY(10, 3, 300, 400), 399 - 100);
    EXPECT_EQ(LogY(1000, 3, 300, 400), 399 - 300);
    EXPECT_EQ(LogY(100000, 3, 300, 400), 399 - 300); // held at the top
    EXPECT_EQ(LogY(500, 0, 300, 400), 399);          // less than one decade: bottom

    EXPECT_EQ(LogLabel(12, 6, 12), 1000000u); // the top label is exactly 10^decades
    EXPECT_EQ(LogLabel(4, 6, 12), 100u);
    EXPECT_EQ(LogLabel(1, 6, 12), 3u);
    EXPECT_EQ(LogLabel(7, 19, 7), 10000000000000000000u);
    EXPECT_EQ(LogLabel(3, 15, 5), 1000000000u);
}

// In bytes, a rate from one GiB up is plotted in decimal thousands, so a GiB plots as 10^9 and
// RateOfPlotValue turns 10^9 back into a GiB. One byte below a GiB, plot values below 10^9 and any
// value in bits pass unchanged. The loop checks that whole multiples of a GiB survive the round
// trip.
TEST(HistogramScale, GigaByteRatesUseDecimalThousandsBothWays) {
    constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
    EXPECT_EQ(PlotValueOfRate(kGiB - 1, false), kGiB - 1);
    EXPECT_EQ(PlotValueOfRate(kGiB, false), 1000000000u);
    EXPECT_EQ(PlotValueOfRate(5 * kGiB, true), 5 * kGiB);
    EXPECT_EQ(RateOfPlotValue(1000000000, false), kGiB);
    EXPECT_EQ(RateOfPlotValue(999999999, false), 999999999u);
    EXPECT_EQ(RateOfPlotValue(4000000000, true), 4000000000u);
    for (uint64_t rate : {kGiB, 3 * kGiB, 1000 * kGiB})
        EXPECT_EQ(RateOfPlotValue(PlotValueOfRate(rate, false), false), rate);
}

// Line step 1 at 96 pixels per inch and scale 1 stays 1 for bars and columns but is 2 for a line.
// A step of 3 comes out 2, 3 at 120 ppi comes out 4, and 4 at scale 1.5 comes out 6 for a line.
// Numeric mode draws no samples and gets 0, and a step of zero or below falls back to the type's
// minimum.
TEST(HistogramGeometry, SampleStepIsEvenAndAtLeastOneOrTwo) {
    struct {
        int LineStep;
        double Scale;
        int Ppi;
        TGraphLineType Type;
        int Expected;
    } const cases[] = {
        {1, 1.0, 96, ltHistogram, 1},  {1, 1.0, 96, ltPolyline, 2},  {1, 1.0, 96, ltColumns, 1},
        {3, 1.0, 96, ltHistogram, 2},  {1, 2.0, 96, ltHistogram, 2}, {2, 1.0, 120, ltHistogram, 2},
        {3, 1.0, 120, ltHistogram, 4}, {4, 1.5, 96, ltPolyline, 6},  {5, 1.0, 96, ltNumeric, 0},
        {0, 1.0, 96, ltHistogram, 1},  {-3, 1.0, 96, ltPolyline, 2},
    };
    // The cases carry no names, so each failure prints its inputs.
    for (const auto& c : cases)
        EXPECT_EQ(GraphSampleStep(c.LineStep, c.Scale, c.Ppi, c.Type), c.Expected)
            << c.LineStep << " " << c.Scale << " " << c.Ppi << " " << int(c.Type);
}

// A 400-pixel graph with 70 pixels of labels shows 332 samples at step 1, 167 at step 2 and none
// at step 0. The offset limit keeps the visible samples inside the hour: 300 visible allow 3240
// seconds back and 59 allow 3540, while 3540 or more visible allow no scrolling at all.
TEST(HistogramGeometry, ScrollLimitFollowsTheVisibleSamples) {
    EXPECT_EQ(VisibleSampleCount(400, 70, 1), 332);
    EXPECT_EQ(VisibleSampleCount(400, 70, 2), 167);
    EXPECT_EQ(VisibleSampleCount(400, 70, 0), 0);
    EXPECT_EQ(MaxScrollOffset(300), 3240);
    EXPECT_EQ(MaxScrollOffset(59), 3540);
    EXPECT_EQ(MaxScrollOffset(3540), 0);
    EXPECT_EQ(MaxScrollOffset(3600), 0); // the whole hour is visible: no scrolling
    EXPECT_EQ(MaxScrollOffset(8000), 0);
}

TEST(HistogramGeometry, PlotLeavesFrameLabelsAndTimeStrip) {
    const QRect graph(0, 0, 400, 180);
    // A 400 x 180 graph with text height 14 and 60 pixels of labels. With true the labels take the
    // left, so the plot starts at x 61, past the labels and a one-pixel frame. With false they
    // take the right, ending the plot at 398 - 60 = 338, and a 20-pixel strip lifts the bottom
    // from 177 to 157. The top is 7 = 14 / 2 in both.
    EXPECT_EQ(GraphPlotArea(graph, 14, 60, true, 0), QRect(QPoint(61, 7), QPoint(398, 177)));
    EXPECT_EQ(GraphPlotArea(graph, 14, 60, false, 20), QRect(QPoint(1, 7), QPoint(338, 157)));
}

TEST(HistogramSamples, SmoothingAveragesTheNextSamples) {
    // Sample i is 0, 10 or 20 by i mod 3, and SmoothedSample averages the sample at the index with
    // the next n. Index 0 with n 2 averages 0, 10 and 20 to 10. At 3597, where 3597 mod 3 = 0, it
    // averages the same three. At 3598 it would need index 3600, past the last of the 3600
    // samples, so it gives nothing.
    const TSpeedHistory history = MakeHistory(3600, [](int i) { return uint64_t(i % 3 * 10); });
    EXPECT_EQ(SmoothedSample(history, 0, 2), 10u); // 0, 10, 20
    EXPECT_EQ(SmoothedSample(history, 1, 1), 15u); // 10, 20
    EXPECT_EQ(SmoothedSample(history, 2, 1), 10u); // 20, 0
    EXPECT_EQ(SmoothedSample(history, 3597, 2), 10u);
    EXPECT_EQ(SmoothedSample(history, 3598, 2), std::nullopt); // would run past the hour
}

TEST(HistogramSamples, ColumnsFollowBlocksOfPushes) {
    // 3602 pushes: blocks of five start at index 2; sample i is its own block's number.
    const TSpeedHistory history =
        MakeHistory(3602, [](int i) { return uint64_t((i + 3) / 5 * 5); });
    // 3602 mod 5 = 2 is what puts the block boundaries at indexes 2, 7, 12 and so on, on which the
    // expected values rest.
    ASSERT_EQ(history.Pushes() % 5, 2u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ColumnSample(history, i, 5), 5u) << i; // samples 2..6
    // Positions 0 to 4 all read the same block, so a column's value stays the same across the
    // positions of one block. In the last check, position 3599 falls in the block 3597 to 3601, of
    // which only 3597 to 3599 exist. Each of those is (3597 + 3) / 5 x 5 = 3600, so the sum 10800
    // over five samples gives 2160.
    EXPECT_EQ(ColumnSample(history, 5, 5), 10u);         // samples 7..11
    // The last block runs past the hour: the missing samples count as nothing.
    EXPECT_EQ(ColumnSample(history, 3599, 5), 3600u * 3 / 5);
}

TEST(HistogramText, ScrollDistance) {
    EXPECT_EQ(ScrollText(180).toStdString(), "-3 min 0 s");
    EXPECT_EQ(ScrollText(59).toStdString(), "-59 s");
    EXPECT_EQ(ScrollText(3725).toStdString(), "-1 h 2 min 5 s");
    EXPECT_EQ(ScrollText(3600).toStdString(), "-1 h 0 min 0 s");
    // The language is set back to English before the check, so a failing check does not leave
    // Russian for the tests that follow.
    Language().SetLanguage("Russian");
    const QString russian = ScrollText(3725);
    Language().SetLanguage("English");
    EXPECT_EQ(russian.toStdString(), "-1 ч 2 мин 5 с");
}

TEST_F(HistogramTest, BarsStandAtTheirValuesNewestAtTheChosenEdge) {
    fGraph.SetData(Constant(500), Constant(250));
    // Each pass edits the settings and calls Apply(), trying both edges for the newest sample:
    // right-to-left first, then left-to-right.
    for (bool leftToRight : {false, true}) {
        fSettings.LeftToRight = leftToRight;
        Apply();
        const QImage image = Render();
        const QRect plot = Plot();
        ASSERT_EQ(Scale(1000).Maximum, 1000u);
        // One pixel in from the newest edge, where the newest sample's bar stands.
        const int x = leftToRight ? plot.left() + 1 : plot.right() - 1;
        const int recvTop = BarTop(500, 1000), sentTop = BarTop(250, 1000);
        EXPECT_EQ(image.pixel(x, recvTop), Rgb(kRecv)) << leftToRight;
        // The receive colour runs down to the row above the sent bar's top, and the sent colour
        // from there to the bottom, so the smaller sent bar is drawn over the receive bar.
        EXPECT_EQ(image.pixel(x, sentTop - 1), Rgb(kRecv));
        EXPECT_EQ(image.pixel(x, sentTop), Rgb(kSend));
        EXPECT_EQ(image.pixel(x, plot.bottom()), Rgb(kSend));
        EXPECT_NE(image.pixel(x, recvTop - 1), Rgb(kRecv));
        // One pixel stays free at the newest edge.
        const int edge = leftToRight ? plot.left() : plot.right();
        EXPECT_EQ(image.pixel(edge, plot.bottom()), Rgb(kBack));
    }
}

// A picture made by scrolling the last one and drawing the newest samples equals the one
// drawn whole, in every form that scrolls.
struct TScrollCase {
    // Name becomes the test's name through the instantiation's name lambda. Set edits the
    // fixture's settings for one form. PushesPerPicture is how many samples each new picture adds:
    // 3 in the case with GraphLineStep 3.
    const char* Name;
    std::function<void(THistogramSettings&)> Set;
    int PushesPerPicture = 1;
};

class HistogramScrollTest : public HistogramTest,
                            public ::testing::WithParamInterface<TScrollCase> {};

// The graph is kept across pictures so that it can scroll its previous picture; each picture is
// then checked against a fresh graph drawn from the same histories.
TEST_P(HistogramScrollTest, EqualsThePictureDrawnWhole) {
    GetParam().Set(fSettings);
    Apply();
    fGraph.SetShowBorder(true);
    uint32_t seed = 7;
    // A fixed-seed linear congruential sequence gives the same values on every run. Dropping the
    // low 16 bits and taking the rest mod 900 keeps each value below the fixed scale of 1000.
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint64_t(seed >> 16) % 900;
    };
    TSpeedHistory received, sent;
    const auto push = [&](int samples) {
        for (int i = 0; i < samples; ++i) {
            received.Push(next());
            sent.Push(next());
        }
        fGraph.SetData(received, sent);
    };
    push(500);
    // The first picture is drawn whole; later ones can scroll from it.
    Render();
    int scrolled = 0;
    for (int picture = 0; picture < 10; ++picture) {
        push(GetParam().PushesPerPicture);
        const QImage image = Render();
        // Summed over ten pictures. The check after the loop needs more than five renders to have
        // scrolled, since a graph that always drew whole would pass the comparisons without
        // testing scrolling at all.
        scrolled += fGraph.LastRenderScrolled();
        THistogram whole;
        whole.resize(fGraph.size());
        whole.ApplySettings(fSettings);
        whole.SetShowBorder(true);
        whole.SetData(received, sent);
        // ASSERT stops at the first differing picture, so later pictures do not repeat the same
        // failure.
        ASSERT_TRUE(image == whole.Render()) << "picture " << picture;
    }
    EXPECT_GT(scrolled, 5);
    // Histories that do not continue the shown ones are drawn whole.
    fGraph.SetData(Constant(500), Constant(250));
    Render();
    EXPECT_FALSE(fGraph.LastRenderScrolled());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HistogramScrollTest,
    ::testing::Values(TScrollCase{"NewestRight",
                                  [](THistogramSettings&) {
                                  }},
                      TScrollCase{"NewestLeft",
                                  [](THistogramSettings& s) {
                                      s.LeftToRight = true;
                                  }},
                      TScrollCase{"LabelsLeft",
                                  [](THistogramSettings& s) {
                                      s.OriginAxis = true;
                                  }},
                      TScrollCase{"WideStepsThreePushes",
                                  [](THistogramSettings& s) { s.GraphLineStep = 3; }, 3},
                      TScrollCase{"Gradient",
                                  [](THistogramSettings& s) {
                                      s.EnableGradient = true;
                                      s.GradientColor = RGBToColor(90, 160, 250);
                                  }},
                      TScrollCase{"LogScale",
                                  [](THistogramSettings& s) {
                                      s.LogScale = true;
                                  }},
                      TScrollCase{"AutomaticScaleInBits",
                                  [](THistogramSettings& s) {
                                      // A maximum of 0 lets the scale follow the data. DisplayUnit
                                      // 1 shows bits, with the graph holding each rate times 8, as
                                      // SwitchingToBitsKeepsThePicture checks.
                                      s.FixedScaleMaximum = 0;
                                      s.DisplayUnit = 1;
                                  }}),
    [](const ::testing::TestParamInfo<TScrollCase>& scrollCase) { return scrollCase.param.Name; });

// A graph that follows its histories second by second shows what a graph given them whole
// shows, through every change that is not a plain push: a clear refilled to the pushes it
// had, an item rewritten, a gap of over an hour, one direction pushed alone, another history,
// a return to a copy of the past shown, uneven histories after level ones, a unit switch
// there and back with a rate too large for bits.
struct TFollowCase {
    const char* Name;
    // Changes the histories between two seconds.
    std::function<void(TSpeedHistory& received, TSpeedHistory& sent, THistogram& graph,
                       THistogramSettings& settings)>
        Change;
};

class HistogramFollowTest : public HistogramTest,
                            public ::testing::WithParamInterface<TFollowCase> {};

// Feeds the graph as it is fed while running: each second pushes one sample per direction, hands
// over both histories and renders. Between two such seconds the case's Change edits the histories,
// the graph or its settings. Afterwards the graph's own copies of the histories, and its picture,
// must equal those of a graph given the final histories in one go.
TEST_P(HistogramFollowTest, EqualsTheHistoriesTakenWhole) {
    fGraph.SetShowBorder(true);
    TSpeedHistory received = MakeHistory(700, [](int i) { return uint64_t(i * 37 % 900); });
    TSpeedHistory sent = MakeHistory(700, [](int i) { return uint64_t(i * 53 % 400); });
    // Sent gets a third of the received value, so 170 pushes 56 for sent.
    const auto second = [&](uint64_t value) {
        received.Push(value);
        sent.Push(value / 3);
        fGraph.SetData(received, sent);
        Render();
    };
    fGraph.SetData(received, sent);
    Render();
    second(610);
    GetParam().Change(received, sent, fGraph, fSettings);
    second(170);
    THistogram whole;
    whole.resize(fGraph.size());
    whole.ApplySettings(fSettings);
    whole.SetShowBorder(true);
    whole.SetData(received, sent);
    // Compares the stored histories of both graphs, received and sent alike: count, pushes and
    // every index up to the capacity, not only the picture.
    for (const auto& [followed, taken] : {std::pair{&fGraph.Received(), &whole.Received()},
                                          std::pair{&fGraph.Sent(), &whole.Sent()}}) {
        ASSERT_EQ(followed->Count(), taken->Count());
        ASSERT_EQ(followed->Pushes(), taken->Pushes());
        for (int i = 0; i < TSpeedHistory::kCapacity; ++i)
            ASSERT_EQ(followed->GetItem(i), taken->GetItem(i)) << "sample " << i;
    }
    // Once the histories match, the picture of the graph that followed them must equal the one
    // drawn whole.
    EXPECT_TRUE(Render() == whole.Render());
}

// Pushes values until the history has made that many pushes.
void RefillTo(TSpeedHistory& history, uint32_t pushes, uint64_t value) {
    // Stops as soon as the push count is reached, and pushes nothing when it already is. value++ %
    // 800 changes the value with each push and keeps it below the fixed scale of 1000.
    while (history.Pushes() < pushes)
        history.Push(value++ % 800);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HistogramFollowTest,
    ::testing::Values(
        TFollowCase{"PlainPushes",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram&, THistogramSettings&) {
                        // A plain push with no render between, so the next second brings two new
                        // samples at once.
                        r.Push(5);
                        s.Push(6);
                    }},
        TFollowCase{"ClearedAndRefilledToThePushesShown",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram&, THistogramSettings&) {
                        // After the clear and refill, the push count equals the one shown while
                        // every sample differs, so a push count alone cannot tell the graph that
                        // the histories continue.
                        const uint32_t pushes = r.Pushes();
                        r.Clear();
                        s.Clear();
                        RefillTo(r, pushes, 300);
                        RefillTo(s, pushes, 100);
                    }},
        TFollowCase{"ItemRewritten",
                    [](TSpeedHistory& r, TSpeedHistory&, THistogram&, THistogramSettings&) {
                        // Rewrites an older sample in place with no push, leaving the push count
                        // unchanged.
                        r.SetItem(40, 880);
                    }},
        TFollowCase{"GapOfMoreThanAnHour",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram&, THistogramSettings&) {
                        // 3700 pushes, more than the capacity, so nothing the graph shows is still
                        // in the histories.
                        RefillTo(r, r.Pushes() + 3700, 11);
                        RefillTo(s, s.Pushes() + 3700, 22);
                    }},
        TFollowCase{"OnlyOneDirectionPushed",
                    [](TSpeedHistory& r, TSpeedHistory&, THistogram&, THistogramSettings&) {
                        // Received runs one push ahead of sent, so the two histories no longer
                        // move in step.
                        r.Push(777);
                    }},
        TFollowCase{"ReplacedByAnotherWithMorePushes",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram&, THistogramSettings&) {
                        // Built with as many pushes as r has, so the push counts of the old and
                        // new histories agree while the values differ.
                        TSpeedHistory other =
                            MakeHistory(r.Pushes(), [](int i) { return uint64_t(i % 13 * 60); });
                        r = other;
                        s = other;
                    }},
        TFollowCase{"BackToAForkOfTheShownPast",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram& graph, THistogramSettings&) {
                        // The graph is shown histories one push ahead, then given back copies from
                        // before that push. The next second's push brings the copies to the pushes
                        // shown, with 170 where the graph last saw 999.
                        const TSpeedHistory forkReceived = r, forkSent = s;
                        r.Push(999);
                        s.Push(333);
                        graph.SetData(r, s);
                        r = forkReceived; // the next push makes the pushes shown
                        s = forkSent;
                    }},
        TFollowCase{"UnevenAfterLevel",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram& graph, THistogramSettings&) {
                        // The graph is cleared, given level histories and rendered, and a level
                        // second then keeps its picture. Only after that come histories whose
                        // newest samples equal the level values while older samples are uneven, so
                        // the kept level picture must not be taken for them.
                        graph.Clear();
                        r = Constant(170);
                        s = Constant(56);
                        graph.SetData(r, s);
                        graph.Render();
                        r.Push(170);
                        s.Push(56);
                        graph.SetData(r, s); // level: the picture stays
                        // Newest samples as the next second brings, older ones uneven.
                        r = MakeHistory(700,
                                        [](int i) { return uint64_t(i ? i * 37 % 900 : 170); });
                        // Index 0 holds 170 and 56, the same values the constant histories carry,
                        // so only the older samples differ.
                        s = MakeHistory(700, [](int i) { return uint64_t(i ? i * 53 % 400 : 56); });
                        graph.SetData(r, s);
                        graph.Render();
                    }},
        TFollowCase{"UnitSwitchedThereAndBack",
                    [](TSpeedHistory& r, TSpeedHistory& s, THistogram& graph,
                       THistogramSettings& settings) {
                        // In bits the graph holds each rate times 8, and 2^62 x 8 = 2^65 does not
                        // fit in 64 bits. After switching back to bytes, the stored received
                        // history must still equal the one taken whole.
                        r.Push(uint64_t(1) << 62); // eight times as many bits wrap around
                        s.Push(0);
                        settings.DisplayUnit = 1;
                        // ApplySettings is called at each unit change, and SetData arrives while
                        // bits are shown.
                        graph.ApplySettings(settings);
                        graph.SetData(r, s);
                        settings.DisplayUnit = 0;
                        graph.ApplySettings(settings);
                    }}),
    [](const ::testing::TestParamInfo<TFollowCase>& followCase) { return followCase.param.Name; });

// Seconds of level traffic keep the shown picture and repaint nothing, in every form; the
// next change is drawn.
struct TLevelCase {
    // Name, line type and whether smoothing is on; MeanSamples is set to 5 for every case.
    const char* Name;
    TGraphLineType LineType;
    bool Smooth = false;
};

class HistogramLevelTest : public HistogramTest,
                           public ::testing::WithParamInterface<TLevelCase> {};

// Level seconds must cause no repaint yet still leave a picture equal to the one drawn whole; the
// first change must cause exactly one repaint.
TEST_P(HistogramLevelTest, KeepsThePicture) {
    fSettings.LineType = GetParam().LineType;
    fSettings.SmoothGraph = GetParam().Smooth;
    fSettings.MeanSamples = 5;
    Apply();
    // Level where the picture reads, with an older burst beyond its reach.
    TSpeedHistory received = MakeHistory(TSpeedHistory::kCapacity, [](int i) {
        // Samples 0 to 999 are level at 400; from 1000 on they vary with i mod 900, beyond what a
        // 400-pixel plot shows.
        return i < 1000 ? uint64_t(400) : uint64_t(i % 900);
    });
    TSpeedHistory sent = Constant(100);
    fGraph.SetData(received, sent);
    // The graph is shown and its pending events handled before the probe exists, so the first
    // paint is not counted.
    fGraph.show();
    QCoreApplication::processEvents();
    TEventProbe paints(fGraph, QEvent::Paint);
    const auto expectAsDrawnWhole = [&](const char* when) {
        THistogram whole;
        whole.resize(fGraph.size());
        whole.ApplySettings(fSettings);
        whole.SetData(received, sent);
        EXPECT_TRUE(Render() == whole.Render()) << when;
    };
    // Three level seconds in a row, each with events handled, so that any repaint an update queued
    // would be counted.
    for (int second = 0; second < 3; ++second) {
        received.Push(400);
        sent.Push(100);
        fGraph.SetData(received, sent);
        QCoreApplication::processEvents();
        expectAsDrawnWhole("level");
    }
    EXPECT_EQ(paints.Count, 0);
    received.Push(900);
    sent.Push(100);
    fGraph.SetData(received, sent);
    QCoreApplication::processEvents();
    // The push of 900 differs from the level 400 and must repaint exactly once.
    EXPECT_EQ(paints.Count, 1);
    expectAsDrawnWhole("changed");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HistogramLevelTest,
    ::testing::Values(TLevelCase{"Bars", ltHistogram},
                      TLevelCase{"SmoothedBars", ltHistogram, true},
                      TLevelCase{"SmoothedLine", ltPolyline, true}, TLevelCase{"Line", ltPolyline},
                      TLevelCase{"Columns", ltColumns}, TLevelCase{"Numeric", ltNumeric}),
    [](const ::testing::TestParamInfo<TLevelCase>& levelCase) { return levelCase.param.Name; });

// Level traffic under minute ticks keeps the picture while the clock stays in the minute
// drawn, and is drawn again when the ticks' clock labels turn to the next one.
TEST_F(HistogramTest, LevelTrafficUnderMinuteTicksIsDrawnWhenTheMinuteTurns) {
    // The lambda captures now by reference, so each addSecs below moves the graph's clock too.
    // 14:29:58 puts the first second at 14:29:59, still in the minute drawn, and the next at
    // 14:30:00.
    QDateTime now(QDate(2026, 3, 1), QTime(14, 29, 58));
    SetClockForTesting([&now] { return now; });
    fSettings.MinuteTicks = true;
    Apply();
    TSpeedHistory received = Constant(400), sent = Constant(100);
    fGraph.SetData(received, sent);
    fGraph.show();
    QCoreApplication::processEvents();
    const QImage first = Render();
    TEventProbe paints(fGraph, QEvent::Paint);
    // paintsSoFar is the paint count expected after each second: none at 14:29:59, and one once
    // the minute turns.
    for (int paintsSoFar : {0, 1}) { // 14:29:59, then 14:30:00
        now = now.addSecs(1);
        received.Push(400);
        sent.Push(100);
        fGraph.SetData(received, sent);
        QCoreApplication::processEvents();
        EXPECT_EQ(paints.Count, paintsSoFar) << now.toString().toStdString();
        THistogram whole;
        whole.resize(fGraph.size());
        whole.ApplySettings(fSettings);
        whole.SetData(received, sent);
        EXPECT_TRUE(Render() == whole.Render()) << now.toString().toStdString();
    }
    // The picture at 14:30:00 differs from the first one, drawn at 14:29:58.
    EXPECT_FALSE(Render() == first);
    // Restores the real clock for later tests. No ASSERT precedes it, so it runs even when a check
    // fails.
    SetClockForTesting(nullptr);
}

// Sent at 730 is the larger bar. Its colour shows at its own top and just above the 230 row, while
// the receive colour shows from the 230 row down, so the smaller bar is drawn last.
TEST_F(HistogramTest, TheSmallerBarIsDrawnOverTheLarger) {
    fGraph.SetData(Constant(230), Constant(730));
    const QImage image = Render();
    const int x = Plot().center().x();
    EXPECT_EQ(image.pixel(x, BarTop(730, 1000)), Rgb(kSend));
    EXPECT_EQ(image.pixel(x, BarTop(230, 1000) - 1), Rgb(kSend));
    EXPECT_EQ(image.pixel(x, BarTop(230, 1000)), Rgb(kRecv));
}

TEST_F(HistogramTest, OlderSamplesLieTowardTheFarEdge) {
    // Sample i is 630 for the first 100 seconds, then 130.
    fGraph.SetData(MakeHistory(3600, [](int i) { return uint64_t(i < 100 ? 630 : 130); }),
                   TSpeedHistory());
    const QImage image = Render();
    const QRect plot = Plot();
    const int top = BarTop(630, 1000);
    // With the newest sample at plot.right() - 1, sample i stands at plot.right() - 1 - i: sample
    // 99 at right - 100 and sample 100 at right - 101, where the 630 row is already background.
    EXPECT_EQ(image.pixel(plot.right() - 100, top), Rgb(kRecv)); // sample 99
    EXPECT_EQ(image.pixel(plot.right() - 101, top), Rgb(kBack)); // sample 100
    EXPECT_EQ(image.pixel(plot.right() - 101, BarTop(130, 1000)), Rgb(kRecv));
    // A full 3600 samples reach the left edge of the plot.
    EXPECT_EQ(image.pixel(plot.left(), BarTop(130, 1000)), Rgb(kRecv)); // up to the far edge
}

TEST_F(HistogramTest, PolylineRunsThroughTheValues) {
    fSettings.LineType = ltPolyline;
    Apply();
    fGraph.SetData(Constant(830), Constant(330));
    const QImage image = Render();
    const int x = Plot().center().x();
    EXPECT_EQ(image.pixel(x, BarTop(830, 1000)), Rgb(kRecv));
    EXPECT_EQ(image.pixel(x, BarTop(330, 1000)), Rgb(kSend));
    EXPECT_EQ(image.pixel(x, BarTop(580, 1000)), Rgb(kBack));
    EXPECT_EQ(image.pixel(x, Plot().bottom()), Rgb(kBack));
}

TEST_F(HistogramTest, ColumnsLeaveEveryFifthPositionEmpty) {
    fSettings.LineType = ltColumns;
    fSettings.MeanSamples = 5;
    Apply();
    // Blocks of five pushes start at index 2; alternate blocks carry 500 and 0. A column
    // that mixed two blocks would stand at 300 or 200.
    fGraph.SetData(MakeHistory(3602, [](int i) { return uint64_t((i + 3) / 5 % 2 ? 500 : 0); }),
                   TSpeedHistory());
    const QImage image = Render();
    const QRect plot = Plot();
    // Positions count from the newest column, one pixel in from the right edge, as with bars.
    const auto column = [&](int position) {
        return plot.right() - 1 - position;
    };
    const int top = BarTop(500, 1000);
    // With blocks starting at index 2, positions 1 to 4 show samples 2 to 6, which carry 500, and
    // positions 11 and 12 show the next block of 500.
    for (int position : {1, 2, 3, 4, 11, 12})
        EXPECT_EQ(image.pixel(column(position), top), Rgb(kRecv)) << position;
    // Positions 0, 5 and 10 are the empty gaps between columns, background even on the bottom row.
    for (int position : {0, 5, 10})
        EXPECT_EQ(image.pixel(column(position), plot.bottom()), Rgb(kBack)) << position;
    // Positions 6 to 9 show the block of zeros, so even the row above the bottom stays background.
    for (int position : {6, 7, 8, 9})
        EXPECT_EQ(image.pixel(column(position), plot.bottom() - 1), Rgb(kBack)) << position;
}

TEST_F(HistogramTest, GridLinesFollowTheLinearScale) {
    // With an automatic scale the maximum comes from the data, and one sample at each maximum sets
    // it.
    fSettings.FixedScaleMaximum = 0;
    for (uint64_t maximum : {123456u, 1000u, 7u}) {
        Apply();
        fGraph.SetData(MakeHistory(1, [maximum](int) { return maximum; }), TSpeedHistory());
        const QImage image = Render();
        const TLinearScale scale = Scale(maximum);
        std::vector<int> expected;
        for (int i = scale.LineCount; i >= 1; --i)
            expected.push_back(Plot().top() +
                               (scale.LineCount - i) * Plot().height() / scale.LineCount);
        EXPECT_EQ(GridRows(image, Plot().center().x()), expected) << maximum;
    }
}

// 1, 2 or 5 times a power of ten.
bool IsRound(double value) {
    // Dividing by 10 to the floor of the logarithm leaves a mantissa from 1 to just under 10: 0.05
    // gives 5 and 300 gives 3. The tolerance allows for floating-point error in the division.
    const double mantissa = value / std::pow(10.0, std::floor(std::log10(value)));
    return std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 ||
           std::abs(mantissa - 5) < 1e-9;
}

// The settings window's sample graph in Mbit, as the formatter writes the labels: every grid
// line is labelled, one round step above the one below, and the lines are evenly spaced.
TEST(HistogramLabels, EveryLineReadsTheNextRoundStep) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    TSettings::Instance().Modify([](TSettingsValues& live) {
        live.DisplayFormat = 2;
        live.Hidden.NumberOfDecimals = 0;
    });
    TSettingsValues values;
    values.DisplayUnit = 1;
    values.DisplayFormat = 2;
    values.FontSize = 9;
    for (QSize size : {QSize(260, 150), QSize(400, 300), QSize(300, 600)})
        for (uint64_t maximum : {300000u, 123456u, 1000000u, 4700000u, 80000000u}) {
            THistogram graph;
            graph.resize(size);
            // The graph settings come from the stored values with bits as the unit; the fixed
            // maximum is then overridden in bits per second.
            THistogramSettings settings = HistogramSettingsFrom(values);
            settings.FixedScaleMaximum = maximum;
            graph.ApplySettings(settings);
            graph.Render();
            // Pairs of row and label, lowest line first: label i reads (i + 1) steps, and the row
            // difference of the first two lines is the spacing all others must match.
            const std::vector<std::pair<int, QString>> lines = graph.GridLines();
            const std::string where =
                std::to_string(maximum) + " bit/s at " + std::to_string(size.height()) + " pixels";
            ASSERT_GE(lines.size(), 2u) << where;
            // The lowest line reads one step, so its number is the step.
            const double step = lines[0].second.section(' ', 0, 0).toDouble();
            EXPECT_TRUE(IsRound(step)) << where << ": " << step;
            const int spacing = lines[0].first - lines[1].first;
            for (size_t i = 0; i < lines.size(); ++i) {
                const QString& label = lines[i].second;
                EXPECT_TRUE(label.endsWith(QStringLiteral(" Mbit")))
                    << where << ": " << label.toStdString();
                EXPECT_NEAR(label.section(' ', 0, 0).toDouble(), step * double(i + 1), 1e-9)
                    << where << ": " << label.toStdString();
                if (i > 0) {
                    // Rows are whole pixels, so the spacing may vary by one from line to line.
                    EXPECT_NEAR(lines[i - 1].first - lines[i].first, spacing, 1) << where;
                }
            }
        }
    TSettings::Instance().Modify([](TSettingsValues& live) { live.DisplayFormat = 0; });
    QLocale::setDefault(QLocale::system());
}

TEST_F(HistogramTest, EmptyHistoriesGetNoGridUnlessTheUnitSetsAFloor) {
    fSettings.FixedScaleMaximum = 0;
    Apply();
    EXPECT_TRUE(GridRows(Render(), Plot().center().x()).empty());
    // Format 1 sets a floor of one kilo, 1024 in bytes, so even empty histories get the scale of
    // 1024 and its lines.
    fSettings.DisplayFormat = 1; // at least one kilo (1024 in bytes)
    Apply();
    EXPECT_EQ(GridRows(Render(), Plot().center().x()).size(), size_t(Scale(1024).LineCount));
    // Makes sure the count compared above is not zero, which an empty grid would also match.
    EXPECT_GT(Scale(1024).LineCount, 0);
}

TEST_F(HistogramTest, LogarithmicScaleSpreadsDecades) {
    fSettings.LogScale = true;
    fSettings.FixedScaleMaximum = 1000000;
    Apply();
    // A hundred seconds of data; older positions leave the grid uncovered.
    fGraph.SetData(MakeHistory(100, [](int) { return uint64_t(1000); }),
                   MakeHistory(100, [](int) { return uint64_t(1); }));
    const QImage image = Render();
    const QRect plot = Plot();
    // Grid lines stand a truncated 1.5 text heights apart, and the log scale uses only as many
    // rows as fit a whole number of spacings, counted up from the bottom.
    const int spacing = int(fGraph.Layout().TextHeight * 1.5);
    const int scaleHeight = plot.height() / spacing * spacing;
    const int x = plot.right() - 1;
    // The fixed maximum of 10^6 gives 6 decades. Received at 1000 tops out on its row, and the row
    // above is background.
    EXPECT_EQ(image.pixel(x, LogY(1000, 6, scaleHeight, plot.bottom() + 1)), Rgb(kRecv));
    EXPECT_EQ(image.pixel(x, LogY(1000, 6, scaleHeight, plot.bottom() + 1) - 1), Rgb(kBack));
    EXPECT_EQ(image.pixel(x, LogY(1, 6, scaleHeight, plot.bottom() + 1)), Rgb(kSend));
    std::vector<int> expected;
    for (int i = plot.height() / spacing; i >= 1; --i)
        expected.push_back(plot.bottom() + 1 - spacing * i);
    // Near the left edge only grid lines show, since a hundred samples cover just the newest part
    // of the plot.
    EXPECT_EQ(GridRows(image, plot.left() + 2), expected);
}

// No value above 1: no decade, and the lines of the scale all stand for 1.
TEST_F(HistogramTest, LogarithmicScaleOfNoDecadeDrawsItsLines) {
    fSettings.LogScale = true;
    fSettings.FixedScaleMaximum = 0;
    Apply();
    // Only 1s, so the maximum 1 gives no decade, yet the grid still gets a line at every spacing.
    fGraph.SetData(MakeHistory(100, [](int) { return uint64_t(1); }), TSpeedHistory());
    const QImage image = Render();
    const QRect plot = Plot();
    const int spacing = int(fGraph.Layout().TextHeight * 1.5);
    std::vector<int> expected;
    for (int i = plot.height() / spacing; i >= 1; --i)
        expected.push_back(plot.bottom() + 1 - spacing * i);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(GridRows(image, plot.left() + 2), expected);
    const std::vector<std::pair<int, QString>> lines = fGraph.GridLines();
    ASSERT_EQ(lines.size(), expected.size());
    // KiloText(1) reads "0.0 k", the label for 1.
    EXPECT_EQ(lines.front().second, KiloText(1)) << "the lowest line";
}

TEST_F(HistogramTest, SwitchingToBitsKeepsThePicture) {
    fSettings.FixedScaleMaximum = 1000;
    Apply();
    fGraph.SetData(MakeHistory(3600, [](int i) { return uint64_t(i % 7 * 100); }), Constant(50));
    const QImage bytes = Render().copy(Plot());
    fSettings.DisplayUnit = 1;
    // 1000 bytes per second is 8000 bits.
    fSettings.FixedScaleMaximum = 8000; // the settings convert a fixed scale to the unit
    Apply();
    // Index 1 holds 100 (1 mod 7 x 100) in bytes, so 800 in bits; index 3599 of sent holds 50, so
    // 400.
    EXPECT_EQ(fGraph.Received().GetItem(1), 800u);
    EXPECT_EQ(fGraph.Sent().GetItem(3599), 400u);
    // Grid lines may differ between units (other round steps); the bars may not.
    const QImage bits = Render().copy(Plot());
    // Only pixels in a bar or background colour in both pictures are compared. Grid lines and
    // labels, which may differ between units, and blended pixels are left out.
    const auto pure = [](QRgb pixel) {
        return pixel == Rgb(kRecv) || pixel == Rgb(kSend) || pixel == Rgb(kBack);
    };
    int differing = 0;
    for (int y = 0; y < bits.height(); ++y)
        for (int x = 0; x < bits.width(); ++x)
            differing += pure(bits.pixel(x, y)) && pure(bytes.pixel(x, y)) &&
                         bits.pixel(x, y) != bytes.pixel(x, y);
    EXPECT_EQ(differing, 0);
    // New data arrives in bytes and is shown in bits.
    fGraph.SetData(Constant(10), Constant(20));
    // Data handed over after the switch is in bytes and is stored in bits: 10 becomes 80.
    EXPECT_EQ(fGraph.Received().GetItem(0), 80u);
    fSettings.DisplayUnit = 0;
    Apply();
    // After switching back, stored values are in bytes again: 20.
    EXPECT_EQ(fGraph.Sent().GetItem(0), 20u);
}

TEST_F(HistogramTest, ValuesStripOrderAndColours) {
    fGraph.SetData(Constant(500), Constant(250));
    for (uint8_t order : {0, 1}) {
        fSettings.DisplayOrder = order;
        Apply();
        const QImage image = Render();
        const QRect strip = fGraph.Layout().Strip;
        const auto countIn = [&](const QRect& area, TColor color) {
            int count = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    count += image.pixel(x, y) == Rgb(color);
            return count;
        };
        QRect left = strip, right = strip;
        left.setRight(strip.center().x());
        right.setLeft(strip.center().x() + 1);
        // Order 0 puts received in the left half of the strip and sent in the right; order 1 swaps
        // them. Requiring more than 10 pixels guards against a stray pixel.
        EXPECT_GT(countIn(order == 0 ? left : right, kRecv), 10) << int(order);
        EXPECT_EQ(countIn(order == 0 ? right : left, kRecv), 0) << int(order);
        EXPECT_GT(countIn(order == 0 ? right : left, kSend), 10) << int(order);
    }
}

TEST_F(HistogramTest, NumericModeShowsOnlyTheRatesAndIgnoresScrolling) {
    fSettings.LineType = ltNumeric;
    fSettings.DisplayOrder = 1; // sent on top
    Apply();
    fGraph.SetData(Constant(500), Constant(250));
    fGraph.ScrollBack(60);
    // In numeric mode the scroll offset stays 0.
    EXPECT_EQ(fGraph.ScrollOffset(), 0);
    const QImage image = Render();
    // The rates strip takes the whole picture; no plot is drawn.
    EXPECT_EQ(fGraph.Layout().Strip, image.rect());
    bool sentTop = false, recvTop = false, recvBottom = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The halves split at half the height: order 1 puts sent in the upper half and
            // received only in the lower.
            const bool top = y < image.height() / 2;
            sentTop |= top && image.pixel(x, y) == Rgb(kSend);
            recvTop |= top && image.pixel(x, y) == Rgb(kRecv);
            recvBottom |= !top && image.pixel(x, y) == Rgb(kRecv);
        }
    EXPECT_TRUE(sentTop);
    EXPECT_FALSE(recvTop);
    EXPECT_TRUE(recvBottom);
}

TEST_F(HistogramTest, ScrollingStaysWithinTheHour) {
    // Offsets add up: three steps of 60 make 180, and scrolling forward past the newest sample
    // stops at 0.
    for (int i = 0; i < 3; ++i)
        fGraph.ScrollBack(60);
    EXPECT_EQ(fGraph.ScrollOffset(), 180);
    fGraph.ScrollForward(500);
    EXPECT_EQ(fGraph.ScrollOffset(), 0);
    // 300 visible samples: at most 3240 seconds back.
    fGraph.resize(298 + fGraph.Layout().LabelWidth, 200);
    // In the geometry table, 400 - 70 = 330 pixels show 332 samples, so label width + 298 shows
    // 300, whose limit is 3240 seconds back.
    fGraph.ScrollBack(5000);
    EXPECT_EQ(fGraph.ScrollOffset(), 3240);
    // A graph wide enough for the whole hour does not scroll.
    fGraph.resize(3700 + fGraph.Layout().LabelWidth, 200);
    fGraph.ScrollBack(60);
    EXPECT_EQ(fGraph.ScrollOffset(), 0);
}

TEST_F(HistogramTest, ScrolledViewStartsAtTheOffset) {
    fGraph.SetData(MakeHistory(3600, [](int i) { return uint64_t(i < 60 ? 900 : 100); }),
                   TSpeedHistory());
    // Sixty seconds back, so the newest shown sample is index 60, the first of the 100s.
    fGraph.ScrollBack(60);
    const QImage image = Render();
    const int x = Plot().right() - 1;
    EXPECT_EQ(image.pixel(x, BarTop(100, 1000)), Rgb(kRecv));
    EXPECT_EQ(image.pixel(x, BarTop(100, 1000) - 1), Rgb(kBack));
}

// At 14:30:00 exactly, a minute boundary falls at the newest sample, so ticks stand every 60
// pixels in from the right edge.
TEST_F(HistogramTest, MinuteTicksEverySixtySamples) {
    SetClockForTesting([] { return QDateTime(QDate(2026, 3, 1), QTime(14, 30, 0)); });
    fSettings.MinuteTicks = true;
    Apply();
    const QImage image = Render();
    const QRect plot = Plot();
    EXPECT_GT(fGraph.Layout().TimeStripHeight, 0);
    // Checked three rows below the plot top. The pixel left of each tick is background, so each
    // tick is one pixel wide there.
    const int y = plot.top() + 3;
    // k runs while the tick stays inside the plot.
    for (int k = 1; plot.right() - 60 * k >= plot.left(); ++k) {
        EXPECT_TRUE(IsGridPixel(image.pixel(plot.right() - 60 * k, y))) << k;
        EXPECT_EQ(image.pixel(plot.right() - 60 * k - 1, y), Rgb(kBack)) << k;
    }
    SetClockForTesting(nullptr);
}

TEST_F(HistogramTest, BackgroundGradientPictureAndBorder) {
    QImage image = Render();
    const QRect graph = fGraph.Layout().Graph;
    // Two rows below the graph's top, inside the frame; with no gradient or picture the background
    // is plain white.
    EXPECT_EQ(image.pixel(graph.center().x(), graph.top() + 2), Rgb(kBack));

    fSettings.EnableGradient = true;
    fSettings.GradientColor = RGBToColor(0, 200, 0);
    Apply();
    image = Render();
    // With the gradient colour set to green, the graph's top row reads mostly green with almost no
    // red.
    EXPECT_GT(qGreen(image.pixel(graph.center().x(), graph.top() + 1)), 190);
    EXPECT_LT(qRed(image.pixel(graph.center().x(), graph.top() + 1)), 20);

    // A missing or unreadable picture leaves the plain background.
    QTemporaryDir dir;
    // One file holds text rather than an image, one is a 10 x 10 red PNG, and a third name is
    // never created.
    const QString bad = dir.filePath("bad.png"), red = dir.filePath("red.png");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    QImage picture(10, 10, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(red));
    fSettings.EnableGradient = false;
    fSettings.EnableBackImage = true;
    for (const QString& name : {dir.filePath("missing.png"), bad}) {
        fSettings.BackImageFileName = name;
        Apply();
        EXPECT_EQ(Render().pixel(graph.center().x(), graph.top() + 2), Rgb(kBack))
            << name.toStdString();
    }
    fSettings.BackImageFileName = red;
    Apply();
    // Red stays 255 while green lands near 191, so the pixel shows neither the picture's pure red
    // nor the plain background.
    const QRgb tinted = Render().pixel(graph.center().x(), graph.top() + 2);
    EXPECT_EQ(qRed(tinted), 255);
    EXPECT_NEAR(qGreen(tinted), 255 - 64, 2);

    // The bottom-left corner of the rates strip: background without a border, text colour with
    // one.
    const QPoint stripCorner(0, fGraph.Layout().Strip.bottom());
    EXPECT_EQ(Render().pixel(stripCorner), Rgb(kBack));
    fGraph.SetShowBorder(true);
    EXPECT_EQ(Render().pixel(stripCorner), Rgb(kText));
}

TEST_F(HistogramTest, DemoDataFillsTheHourAroundTheFixedScale) {
    fSettings.FixedScaleMaximum = 400000;
    Apply();
    fGraph.FillDemoData();
    ASSERT_EQ(fGraph.Received().Count(), 3600);
    ASSERT_EQ(fGraph.Sent().Count(), 3600);
    // Received stays from 75% of the fixed maximum of 400000 up to just below it; sent stays from
    // 25% to just below 50% of it.
    for (int i = 0; i < 3600; ++i) {
        EXPECT_GE(fGraph.Received().GetItem(i), 300000u);
        EXPECT_LT(fGraph.Received().GetItem(i), 400000u);
        EXPECT_GE(fGraph.Sent().GetItem(i), 100000u);
        EXPECT_LT(fGraph.Sent().GetItem(i), 200000u);
    }
}

TEST_F(HistogramTest, TooSmallForAPlotDrawsWithoutFailing) {
    // Down to a single pixel and a 20-pixel height, where no plot fits; the render must still give
    // a picture of the widget's size.
    for (QSize size : {QSize(30, 12), QSize(1, 1), QSize(400, 20)}) {
        fGraph.resize(size);
        fGraph.SetData(Constant(500), Constant(250));
        EXPECT_EQ(Render().size(), size);
    }
}

TEST_F(HistogramTest, FontFollowsTheSettingsAndFallsBackToTheInheritedOne) {
    // The inherited font's height is the reference; size 30 must give text more than about twice
    // that.
    const int inherited = QFontMetrics(QFont()).height();
    fSettings.FontSize = 30;
    Apply();
    const int large = fGraph.Layout().TextHeight;
    EXPECT_GT(large, 2 * inherited - 4);
    // SetFontScale halves the text height within 2 pixels, and scale 1.0 restores it before the
    // next check.
    fGraph.SetFontScale(0.5);
    EXPECT_NEAR(fGraph.Layout().TextHeight, large / 2, 2);
    fGraph.SetFontScale(1.0);
    // FontSize 0 takes the widget's inherited font.
    fSettings.FontSize = 0;
    Apply();
    EXPECT_EQ(fGraph.Layout().TextHeight, inherited);
}

TEST_F(HistogramTest, PaintingShowsTheRenderedPicture) {
    fGraph.SetData(Constant(530), Constant(260));
    // grab() paints the widget, so this picture comes from the paint path rather than a direct
    // Render() call.
    const QImage shown = fGraph.grab().toImage();
    const int x = Plot().center().x();
    EXPECT_EQ(shown.pixel(x, BarTop(530, 1000)), Rgb(kRecv));
    EXPECT_EQ(shown.pixel(x, BarTop(260, 1000)), Rgb(kSend));
}

TEST(HistogramSettings, TakenFromTheSettingsStore) {
    TSettingsValues values;
    values.LineType = ltColumns;
    values.LeftToRight = true;
    values.LogScale = true;
    values.Hidden.OriginAxis = true;
    values.Hidden.SmoothGraph = true;
    values.Hidden.MeanSamples = 7;
    values.MinuteTicks = true;
    values.FixedScale = true;
    values.FixedScaleValue = 10;
    values.FixedScaleUnit = 1; // MB/s
    values.DisplayUnit = 1;
    values.DisplayOrder = 1;
    values.DisplayFormat = 2;
    values.BackColor = 1;
    values.RecvColor = 2;
    values.SendColor = 3;
    values.TextColor = 4;
    values.GradientColor = 5;
    values.EnableGradient = true;
    values.EnableBackImage = true;
    values.BackImageFileName = "/tmp/back.png";
    values.GraphLineStep = 3;
    values.FontName = "Serif";
    values.FontSize = 11;
    const THistogramSettings graph = HistogramSettingsFrom(values);
    EXPECT_EQ(graph.LineType, ltColumns);
    EXPECT_TRUE(graph.LeftToRight && graph.LogScale && graph.OriginAxis && graph.SmoothGraph &&
                graph.MinuteTicks && graph.EnableGradient && graph.EnableBackImage);
    EXPECT_EQ(graph.MeanSamples, 7u);
    // 10 MB is taken as 10 x 1024 x 1024 bytes and multiplied by 8 for the bits display unit.
    EXPECT_EQ(graph.FixedScaleMaximum, 10u * 1024 * 1024 * 8); // in bits per second
    EXPECT_EQ(graph.DisplayUnit, 1);
    EXPECT_EQ(graph.DisplayOrder, 1);
    EXPECT_EQ(graph.DisplayFormat, 2);
    EXPECT_EQ(std::vector<TColor>({graph.BackColor, graph.RecvColor, graph.SendColor,
                                   graph.TextColor, graph.GradientColor}),
              std::vector<TColor>({1, 2, 3, 4, 5}));
    EXPECT_EQ(graph.BackImageFileName.toStdString(), "/tmp/back.png");
    EXPECT_EQ(graph.GraphLineStep, 3);
    EXPECT_EQ(graph.FontName.toStdString(), "Serif");
    EXPECT_EQ(graph.FontSize, 11);
    // With FixedScale off the maximum is 0, which lets the scale follow the data.
    values.FixedScale = false;
    EXPECT_EQ(HistogramSettingsFrom(values).FixedScaleMaximum, 0u);

    // Labels in the rate format of the display unit, as the live settings write it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    TSettings::Instance().Modify([](TSettingsValues& live) {
        live.DisplayFormat = 0;
        live.Hidden.NumberOfDecimals = 0;
    });
    // In bits the unit is decimal, so 1500000 reads 1.5 Mbit; in bytes it is binary, so 2 x 1024 x
    // 1024 reads 2.0 MB.
    EXPECT_EQ(graph.RateText(1500000).toStdString(), "1.5 Mbit");
    values.DisplayUnit = 0;
    EXPECT_EQ(HistogramSettingsFrom(values).RateText(2 * 1024 * 1024).toStdString(), "2.0 MB");
    QLocale::setDefault(QLocale::system());
}

struct TStyle {
    // Name goes into the file name; Scheme names a colour scheme that is looked up by name.
    const char* Name;
    TGraphLineType Type;
    bool Log;
    bool Ticks;
    bool LeftToRight;
    const char* Scheme;
};

// Renders every style at two sizes with the real formatter and colour schemes; with
// VQ_SCREENSHOT_DIR set the pictures are written there as PNG files for a look by eye.
TEST(HistogramScreenshots, EveryStyleRendersAtBothSizes) {
    const TStyle styles[] = {
        {"histogram", ltHistogram, false, false, false, "Citrus"},
        {"polyline", ltPolyline, false, true, false, "Sunset"},
        {"columns", ltColumns, false, false, true, "Springtime"},
        {"numeric", ltNumeric, false, false, false, "Ocean"},
        {"histogram-log", ltHistogram, true, true, false, "Frost"},
    };
    // A fixed clock keeps the minute tick labels the same on every run.
    SetClockForTesting([] { return QDateTime(QDate(2026, 3, 1), QTime(14, 30, 0)); });
    TSettings::Instance().Modify([](TSettingsValues& live) {
        live.DisplayFormat = 0;
        live.Hidden.ThousandSeparator = true;
    });
    // When the variable is unset, no file is written, but the renders still run and their sizes
    // are still checked.
    const QString dir = qEnvironmentVariable("VQ_SCREENSHOT_DIR");
    // Traffic is a slow sine wave plus a pseudo-random ripple from i x 7919 mod 97. It stays
    // positive, at least 300000 - 250000 = 50000 for received.
    const TSpeedHistory received = MakeHistory(3600, [](int i) {
        return uint64_t(300000 + 250000 * std::sin(i / 40.0) + (i * 7919 % 97) * 2000);
    });
    const TSpeedHistory sent = MakeHistory(3600, [](int i) {
        return uint64_t(90000 + 60000 * std::cos(i / 25.0) + (i * 104729 % 89) * 900);
    });
    for (const TStyle& style : styles)
        for (QSize size : {QSize(600, 300), QSize(200, 100)}) {
            // The result is used directly, so each name in the table is expected to name an
            // existing scheme.
            const TColorScheme& scheme = *FindColorScheme(style.Scheme);
            TSettingsValues values;
            values.LineType = style.Type;
            values.LogScale = style.Log;
            values.MinuteTicks = style.Ticks;
            values.LeftToRight = style.LeftToRight;
            values.DisplayUnit = 1;
            values.GraphLineStep = 1;
            values.Hidden.SmoothGraph = true;
            values.Hidden.MeanSamples = 5;
            values.Hidden.OriginAxis = true;
            values.EnableGradient = true;
            values.BackColor = scheme.BackColor;
            // The gradient colour is derived from the scheme's background instead of being set.
            values.GradientColor = DeriveGradientColor(scheme.BackColor);
            values.RecvColor = scheme.RecvColor;
            values.SendColor = scheme.SendColor;
            values.TextColor = scheme.TextColor;
            THistogram graph;
            graph.resize(size);
            // The stored values go straight to the graph here, without building THistogramSettings
            // first.
            graph.ApplySettings(values);
            graph.SetData(received, sent);
            const QImage& image = graph.Render();
            // Render's picture is in device pixels: the widget's size times its device pixel
            // ratio.
            ASSERT_EQ(image.size(), (QSizeF(size) * graph.devicePixelRatioF()).toSize());
            if (!dir.isEmpty()) {
                // For example "polyline-600x300.png".
                const QString name = QStringLiteral("%1-%2x%3.png")
                                         .arg(style.Name)
                                         .arg(size.width())
                                         .arg(size.height());
                EXPECT_TRUE(image.save(QDir(dir).filePath(name)));
            }
        }
    SetClockForTesting(nullptr);
}

} // namespace
