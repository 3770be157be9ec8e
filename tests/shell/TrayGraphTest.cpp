/*
 * Checks the tray graph bitmap pixel by pixel. The image is a one-pixel frame in the text colour
 * around a plot in the background colour. Histogram columns show the newest seconds with the
 * newest at the right, and bar kinds are drawn as countable segments. The tests also cover the
 * scale floor for each unit and format, and Draw's report of whether it changed any pixels. The
 * helpers read colours back as TColor, measure a column upward from the plot's bottom row, and
 * count painted runs in a column.
 */
#include "Core.Color.h"
#include "GUI.TrayGraph.h"

#include <gtest/gtest.h>

namespace {

// Four distinct colours, so each pixel can be attributed to the background, received, sent or
// text.
constexpr TColor kBack = 0x000000, kRecv = 0x00FF00, kSend = 0x0000FF, kText = 0xFFFFFF;

TTrayGraphStyle Style(int kind) {
    TTrayGraphStyle style;
    style.GraphIconKind = kind;
    style.BackColor = kBack;
    style.RecvColor = kRecv;
    style.SendColor = kSend;
    style.TextColor = kText;
    style.DisplayFormat = 2; // MB: a floor of 1 MB/s
    return style;
}

TColor At(const QImage& image, int x, int y) {
    return FromQColor(image.pixelColor(x, y));
}

// Rows, counted from the bottom row of the plot, that a column of x paints in colour.
int ColumnHeight(const QImage& image, int x, TColor color) {
    int height = 0;
    // Starts one row above the bottom frame and stops at the first pixel of another colour, or at
    // row 1 just under the top frame.
    for (int y = image.height() - 2; y >= 1 && At(image, x, y) == color; --y)
        ++height;
    return height;
}

int CountSegments(const QImage& image, int x, TColor color) {
    int segments = 0;
    bool inside = false;
    // Scans upward from the third row from the bottom to row 2.
    for (int y = image.height() - 3; y >= 2; --y) {
        bool painted = At(image, x, y) == color;
        // A segment is counted where a painted pixel follows an unpainted one.
        segments += painted && !inside;
        inside = painted;
    }
    return segments;
}

class TrayGraphTest : public ::testing::Test {
protected:
    TTrayGraph graph;
    TSpeedHistory received, sent;
};

TEST_F(TrayGraphTest, NoTrafficShowsFrameAndBackgroundOnly) {
    for (int kind : {ikHistogram, ikThickBars, ikThinBars}) {
        // With no samples pushed, every kind leaves only the frame in the text colour and
        // background inside it.
        graph.SetSize({22, 22});
        graph.Draw(received, sent, Style(kind));
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x) {
                bool border = x == 0 || y == 0 || x == 21 || y == 21;
                ASSERT_EQ(At(graph.Image(), x, y), border ? kText : kBack)
                    << kind << ' ' << x << ',' << y;
            }
    }
}

TEST_F(TrayGraphTest, ColumnsFollowTheNewestSecondsAtTheRight) {
    // At 22 x 22 the plot shows the newest 20 seconds in columns up to 19 pixels high.
    received.Push(1 << 20); // 21st newest: left of the plot, not drawn
    // Nineteen half-scale seconds plus the newest zero make the 20 drawn columns; the 1 MB/s
    // sample pushed first is the 21st newest.
    for (int i = 0; i < 19; ++i)
        received.Push(512 * 1024); // 9.5 of 19 rounds to the even 10
    received.Push(0);
    graph.SetSize({22, 22});
    graph.Draw(received, sent, Style(ikHistogram));
    // Column 20, just inside the right frame at 21, is the newest second; column 1 is the oldest
    // second shown.
    EXPECT_EQ(ColumnHeight(graph.Image(), 20, kRecv), 0);  // newest: no traffic
    EXPECT_EQ(ColumnHeight(graph.Image(), 19, kRecv), 10); // 512 KB/s on a 1 MB/s scale
    EXPECT_EQ(ColumnHeight(graph.Image(), 1, kRecv), 10);
    // A 10-pixel column fills rows 20 down to 11, so row 20 - 10 = 10 above it is background.
    EXPECT_EQ(At(graph.Image(), 1, 20 - 10), kBack);
}

TEST_F(TrayGraphTest, SmallerDirectionIsDrawnOverTheLarger) {
    received.Push(1 << 20);
    sent.Push(1 << 19);
    graph.SetSize({28, 28});
    graph.Draw(received, sent, Style(ikHistogram));
    const QImage& image = graph.Image();
    // 28 x 28: 25 pixel columns; the sent half (13 of 25, rounded) stands on the bottom.
    EXPECT_EQ(ColumnHeight(image, 26, kSend), 12);
    EXPECT_EQ(At(image, 26, 26 - 12), kRecv);
    EXPECT_EQ(At(image, 26, 26 - 24), kRecv);
    EXPECT_EQ(At(image, 26, 26 - 25), kBack);
}

TEST_F(TrayGraphTest, EqualSamplesDrawInTheTextColour) {
    received.Push(1 << 20);
    sent.Push(1 << 20);
    graph.SetSize({22, 22});
    graph.Draw(received, sent, Style(ikHistogram));
    // Equal samples at the 1 MB/s floor fill the whole 19-row column in the text colour.
    EXPECT_EQ(ColumnHeight(graph.Image(), 20, kText), 19);
}

TEST_F(TrayGraphTest, BarsHaveSegmentsOfTheirKindAndFollowDisplayOrder) {
    received.Push(1 << 20);
    sent.Push(1 << 19);
    const struct {
        int kind, order, receivedSegments, sentSegments;
    } cases[] = {{ikThickBars, 0, 6, 3}, {ikThinBars, 0, 9, 4}, {ikThickBars, 1, 6, 3}};
    for (const auto& c : cases) {
        TTrayGraphStyle style = Style(c.kind);
        style.DisplayOrder = c.order;
        graph.SetSize({22, 22});
        graph.Draw(received, sent, style);
        // Columns 5 and 15 sample the two bars.
        int left = 5, right = 15;
        int recvX = c.order == 0 ? left : right, sendX = c.order == 0 ? right : left;
        EXPECT_EQ(CountSegments(graph.Image(), recvX, kRecv), c.receivedSegments) << c.kind;
        // Half of the 1 MB/s floor: 4.5 thin segments round to the even 4.
        EXPECT_EQ(CountSegments(graph.Image(), sendX, kSend), c.sentSegments) << c.kind;
        // The centre pixel lies between the two bars and must stay background.
        EXPECT_EQ(At(graph.Image(), 10, 10), kBack) << "gap between the bars";
    }
}

// Each second's picture is the one a new graph paints for the same histories, yet it is
// painted (and so handed on to the tray as new) only when its pixels change.
TEST(TrayGraphPainting, PaintsOnlyAPictureThatChanged) {
    struct TStep {
        const char* what;
        uint64_t pushReceived, pushSent;
        int pushes; // seconds pushed before the draw
        QSize size;
        TColor back;
        bool graphPainted, barsPainted;
    };
    // The kinds differ once a steady rate moves across the graph. The histogram shifts its columns
    // and repaints each second, until all 20 seconds hold the same rate. The bars do not repaint
    // for the same rate a second later.
    const TStep steps[] = {
        {"first picture", 0, 0, 0, {22, 22}, kBack, true, true},
        {"the same histories", 0, 0, 0, {22, 22}, kBack, false, false},
        {"an idle second", 0, 0, 1, {22, 22}, kBack, false, false},
        {"traffic", 512 * 1024, 1 << 18, 1, {22, 22}, kBack, true, true},
        {"the same rate a second later", 512 * 1024, 1 << 18, 1, {22, 22}, kBack, true, false},
        {"the rate across the graph", 512 * 1024, 1 << 18, 40, {22, 22}, kBack, true, false},
        {"a steady rate", 512 * 1024, 1 << 18, 1, {22, 22}, kBack, false, false},
        {"another colour", 0, 0, 0, {22, 22}, 0x202020, true, true},
        {"another size", 0, 0, 0, {24, 24}, 0x202020, true, true},
        {"an idle second after traffic", 0, 0, 1, {24, 24}, 0x202020, true, true},
    };
    for (int kind : {ikHistogram, ikThickBars, ikThinBars}) {
        TTrayGraph graph;
        TSpeedHistory received, sent;
        for (const TStep& step : steps) {
            for (int i = 0; i < step.pushes; ++i) {
                received.Push(step.pushReceived);
                sent.Push(step.pushSent);
            }
            TTrayGraphStyle style = Style(kind);
            style.BackColor = step.back;
            graph.SetSize(step.size);
            const QImage before = graph.Image();
            // Draw returns whether it wrote new pixels.
            const bool painted = graph.Draw(received, sent, style);
            EXPECT_EQ(painted, kind == ikHistogram ? step.graphPainted : step.barsPainted)
                << kind << ": " << step.what;
            if (!painted) {
                // Without a repaint, the image still shares its buffer with the copy taken before
                // Draw, so no pixel was written.
                EXPECT_EQ(graph.Image().constBits(), before.constBits())
                    << kind << ": " << step.what;
            }
            // A new graph drawn from the same histories must match, so skipping a repaint never
            // leaves a stale picture.
            TTrayGraph fresh;
            fresh.SetSize(step.size);
            fresh.Draw(received, sent, style);
            EXPECT_EQ(graph.Image(), fresh.Image()) << kind << ": " << step.what;
        }
    }
}

TEST(TrayGraphScale, FloorsAndFixedScale) {
    TTrayGraphStyle bytes;
    TTrayGraphStyle bits;
    bits.DisplayUnit = 1;
    const struct {
        TTrayGraphStyle style;
        int format;
        uint64_t peak, expected;
    } cases[] = {
        {bytes, 0, 10, 1024},       {bytes, 1, 10, 1024},         {bytes, 2, 10, 1 << 20},
        {bytes, 3, 10, 1ull << 30}, {bits, 1, 10, 125},           {bits, 2, 10, 125000},
        {bits, 3, 10, 125000000},   {bytes, 2, 5 << 20, 5 << 20},
    };
    for (auto c : cases) {
        c.style.DisplayFormat = c.format;
        EXPECT_EQ(TTrayGraph::GetScale(c.peak, c.style), c.expected) << c.format;
    }
    TTrayGraphStyle fixed;
    fixed.FixedScale = true;
    fixed.FixedScaleByteRate = 10 << 20;
    // With FixedScale set, the 50 MiB peak is ignored in favour of the fixed 10 MiB.
    EXPECT_EQ(TTrayGraph::GetScale(50 << 20, fixed), uint64_t(10 << 20));
    EXPECT_EQ(TTrayGraph::Level(50 << 20, 10 << 20, 19), 19) << "cut at the full height";
}

} // namespace
