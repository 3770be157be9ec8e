#pragma once

#include "Core.Common.h"

#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

// How the two values of a point are drawn.
enum TUsageChartMode : uint8_t {
    chStacked = 0, // received bar with the sent bar on top of it
    chRegular = 1, // received and sent bars side by side
    chReceivedOnly = 2,
    chSentOnly = 3,
};

struct TUsageChartPoint {
    QString Caption;
    uint64_t ValueIn = 0;
    uint64_t ValueOut = 0;

    // The sum, or the largest value where the sum would pass it.
    uint64_t Total() const {
        return ValueIn > UINT64_MAX - ValueOut ? UINT64_MAX : ValueIn + ValueOut;
    }
};

struct TUsageChartSeries {
    std::vector<TUsageChartPoint> Points;
    TUsageChartMode Mode = chStacked;
};

// Byte counts on the chart: bar heights use the value with every 1024 step taken as 1000,
// axis labels the grid value with every 1000 step taken as 1024, so that a grid line of
// 200 x 1000 x 1000 carries 200 x 1024 x 1024 bytes. 0 stays 0; a result beyond the 64-bit
// range is the largest value.
uint64_t ChartToDecimalScale(uint64_t value);
uint64_t ChartTo1024Scale(uint64_t value);

// The value axis: Lines grid lines Step apart up to Max (= Lines x Step, the largest 64-bit
// value where the product passes it). Lines and Step are 0 when the largest value is 0 or no
// line fits; Max is then the largest value.
struct TChartScale {
    int Lines = 0;
    uint64_t Step = 0;
    uint64_t Max = 0;

    // The value at the top of the axis, Lines x Step also beyond the 64-bit range.
    double Top() const {
        return Lines > 0 ? static_cast<double>(Lines) * static_cast<double>(Step)
                         : static_cast<double>(Max);
    }
};
// The scale for the largest visible value over axisHeight pixels (the height between the
// top margin and the base line) with text textHeight pixels high: the smallest step of 1 to
// 10 times a power of ten that keeps the lines textHeight x 1.5 apart. A largest value
// smaller than the number of lines that fit gets steps of 1.
TChartScale ChartScale(uint64_t maxValue, int axisHeight, int textHeight);

// Which points one screen shows.
struct TChartPage {
    int BarsPerPage = 1;
    int First = 0;
    int Last = 0;
};
// (clientWidth - legendWidth - 25) div 50 bars, at least 1, from offset clamped to the points.
TChartPage ChartPage(int clientWidth, int legendWidth, int offset, int count);

// The paged bar chart under the usage lists: one bar, or one pair of bars, per point,
// received and sent in the graph's colours, a value axis with round steps, a caption under
// every bar, two paging buttons and a button that switches stacked and side-by-side bars.
class TUsageChart : public QWidget {
    Q_OBJECT
public:
    // Logical pixels: the band for the captions and the size of a button.
    static constexpr int kCaptionBand = 40;
    static constexpr int kButtonSize = 16;
    // Left of the first bar and per bar.
    static constexpr int kAxisGap = 25;
    static constexpr int kBarPitch = 50;
    static constexpr int kTopMargin = 10;

    explicit TUsageChart(QWidget* parent = nullptr);

    // Appends a point; the owner repaints when it has added all.
    void AddPoint(uint64_t valueIn, uint64_t valueOut, const QString& caption);
    // Removes every point and repaints; the page offset stays until points come again, when it
    // is brought within them.
    void Clear();
    void SetMode(TUsageChartMode mode);
    TUsageChartMode Mode() const { return fSeries.Mode; }
    void ReversePoints();
    const TUsageChartSeries& Series() const { return fSeries; }

    // Values are plain numbers, not byte counts: no 1000/1024 conversion.
    bool PlainValues = false;
    // Index of the first bar shown; a paint or click brings it within the points.
    int Offset = 0;
    // Turns an axis value into its label; without it the decimal number.
    std::function<QString(uint64_t value)> OnValueText;
    // A click away from the buttons.
    std::function<void()> OnClick;

    // The layout of the last paint.
    int LegendWidth() const { return fLegendWidth; }
    const TChartScale& Scale() const { return fScale; }
    QRect ModeButtonRect() const { return fModeRect; }
    QRect LeftButtonRect() const { return fLeftRect; }
    QRect RightButtonRect() const { return fRightRect; }
    bool LeftEnabled() const { return fLeftEnabled; }
    bool RightEnabled() const { return fRightEnabled; }
    // The page for the current size, offset and legend width.
    TChartPage Page() const;
    // Handles a click at a point of the client area, as a mouse click does.
    void ClickAt(const QPoint& position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct TPaintColors;

    void FitOffset();
    uint64_t MaxValue(const TChartPage& page) const;
    QString ValueText(uint64_t value) const;
    uint64_t ToDecimal(uint64_t value) const;
    uint64_t To1024(uint64_t value) const;
    TChartPage MeasureLegend(QPainter& painter, int axisHeight, TChartScale& scale);
    void PaintAxis(QPainter& painter, const TPaintColors& colors, const TChartScale& scale,
                   int baseY);
    void PaintBars(QPainter& painter, const TPaintColors& colors, const TChartPage& page,
                   double valuePerPixel, int baseY);
    void PaintBar(QPainter& painter, const TPaintColors& colors, const QRect& bar, TColor color);
    void PaintButtons(QPainter& painter, const TChartPage& page);

    TUsageChartSeries fSeries;
    int fLegendWidth = 0;
    TChartScale fScale;
    QRect fModeRect;
    QRect fLeftRect;
    QRect fRightRect;
    bool fLeftEnabled = false;
    bool fRightEnabled = false;
};
