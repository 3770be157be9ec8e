/*
 * Draws the received and sent rate histories as a graph, as bars, columns, a polyline or numbers
 * only, on a linear or logarithmic scale, with grid labels, optional minute ticks and a
 * scroll-back offset. THistogram keeps its own copies of the histories, multiplied by 8 while bits
 * are shown, and counts the samples pushed since its canvas was last painted. SetData appends only
 * the new samples while each source still continues the copy, and copies it whole otherwise.
 * Render keeps the cached canvas, shifts it and repaints the rest, or has a THistogramPainter
 * paint it all; any settings, scroll, font-scale or border change forces the full paint through
 * Redraw. paintEvent then shows the canvas.
 */
#include "GUI.Histogram.h"

#include "Core.Color.h"
#include "Core.DateTime.h"
#include "Core.Formatter.h"
#include "Core.Lang.h"
#include "Core.Settings.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Every index into a history is bounded by this capacity; scroll offsets, smoothing windows and
// level runs are all clamped to it.
constexpr int kHistorySize = TSpeedHistory::kCapacity;
constexpr int kTicksPerMinute = 60;
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMsPerMinute = 60000;
constexpr int kGridAlpha = 50;
constexpr int kBackImageAlpha = 64;
// A binary and a decimal giga, used to switch byte rates over to decimal plot values from one
// binary giga up.
constexpr uint64_t kGiga1024 = 1024ull * 1024 * 1024;
constexpr uint64_t kGiga1000 = 1000000000ull;
// (1000 / 1024)^3, exact in binary.
constexpr double kGigaRatio = double(kGiga1000) / double(kGiga1024);

using uint128 = unsigned __int128;

// Integer power by repeated multiplication; an exponent of 0 or below gives 1, so PowerOf(1024, 2)
// is 1048576 and PowerOf(10, 0) is 1.
uint64_t PowerOf(uint64_t base, int exponent) {
    uint64_t result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= base;
    return result;
}

QColor Translucent(TColor color, int alpha) {
    QColor result = ToQColor(color);
    result.setAlpha(alpha);
    return result;
}

// A local time in whole milliseconds from day zero, as ToQDateTime reads it.
int64_t WallClockMs(TDateTime time) {
    // The whole-day part times the milliseconds of a day, plus the time of day in milliseconds: a
    // time of 2.5 days gives 2 * 86400000 + 43200000 = 216000000.
    return int64_t(std::trunc(time)) * kMsPerDay + ToQTime(time).msecsSinceStartOfDay();
}

// "HH:mm" of a local time in whole milliseconds from day zero.
QString ClockText(int64_t ms) {
    // Splits the value back into its day and its milliseconds within the day, the inverse of
    // WallClockMs, before formatting.
    return QDateTime(ToQDate(TDateTime(ms / kMsPerDay)),
                     QTime::fromMSecsSinceStartOfDay(int(ms % kMsPerDay)))
        .toString(QStringLiteral("HH:mm"));
}

// Moves the pixels of a rectangle dx pixels sideways within the image.
void MovePixels(QImage& image, const QRect& source, int dx) {
    // Bytes per pixel come from the image depth, so the depth must be a whole number of bytes and
    // the moved span must stay inside the scan line.
    const size_t bytes = size_t(image.depth() / 8);
    for (int y = source.top(); y <= source.bottom(); ++y) {
        uchar* line = image.scanLine(y);
        // Source and destination overlap on the same scan line, which memmove allows and memcpy
        // does not.
        std::memmove(line + size_t(source.left() + dx) * bytes,
                     line + size_t(source.left()) * bytes, size_t(source.width()) * bytes);
    }
}

} // namespace

// Copies the settings the graph reads into a self-contained struct, so the painter needs no access
// to the full settings.
THistogramSettings HistogramSettingsFrom(const TSettingsValues& settings) {
    THistogramSettings result;
    result.LineType = TGraphLineType(settings.LineType);
    result.LeftToRight = settings.LeftToRight;
    result.LogScale = settings.LogScale;
    result.OriginAxis = settings.Hidden.OriginAxis;
    result.MinuteTicks = settings.MinuteTicks;
    // A negative fixed rate is clamped to 0, which ComputeScale reads as no fixed maximum: the
    // scale then follows the visible samples.
    result.FixedScaleMaximum = uint64_t(std::max<int64_t>(0, settings.FixedScaleDisplayRate()));
    result.DisplayUnit = settings.DisplayUnit;
    result.DisplayOrder = settings.DisplayOrder;
    result.DisplayFormat = settings.DisplayFormat;
    result.SmoothGraph = settings.Hidden.SmoothGraph;
    result.MeanSamples = settings.Hidden.MeanSamples;
    result.BackColor = settings.BackColor;
    result.RecvColor = settings.RecvColor;
    result.SendColor = settings.SendColor;
    result.TextColor = settings.TextColor;
    result.GradientColor = settings.GradientColor;
    result.EnableGradient = settings.EnableGradient;
    result.EnableBackImage = settings.EnableBackImage;
    result.BackImageFileName = settings.BackImageFileName;
    result.GraphLineStep = settings.GraphLineStep;
    result.FontName = settings.FontName;
    result.FontSize = settings.FontSize;
    // The unit is fixed when the formatter is captured; DisplayUnit 1 formats bit rates, any other
    // value byte rates.
    result.RateText = [bits = settings.DisplayUnit == 1](uint64_t rate) {
        const TFormatter& formatter = TFormatter::Instance();
        return bits ? formatter.FormatBitSpeed(rate) : formatter.FormatByteSpeed(rate);
    };
    return result;
}

// Width in device pixels of one sample's column; the numeric mode draws no graph and gets 0, which
// VisibleSampleCount and the layout treat as no columns.
int GraphSampleStep(int graphLineStep, double scaleFactor, int screenPpi, TGraphLineType type) {
    if (type == ltNumeric)
        return 0;
    // The step in logical pixels is scaled to device pixels and rounded first, then scaled by the
    // screen's resolution over 96.
    const double device = std::nearbyint(graphLineStep * scaleFactor);
    // Clearing the lowest bit rounds the step down to an even number: a step of 3 at ratio 1 and
    // 120 ppi gives 3.75, rounded to 4, which stays 4; at 96 ppi it gives 3, cleared to 2.
    const int step = int(std::nearbyint(device * screenPpi / 96.0)) & ~1;
    // A step cleared to 0 is raised back; a polyline needs at least 2 pixels, since its pen is as
    // wide as the step.
    return std::max(step, type == ltPolyline ? 2 : 1);
}

// Samples that fit beside the label column, counting two more for the partly shown columns at the
// edges: a width of 400, labels 80 wide and step 2 give (320 + 4) / 2 = 162.
int VisibleSampleCount(int bitmapWidth, int labelColumnWidth, int step) {
    if (step <= 0)
        return 0;
    return std::max(0, (bitmapWidth - labelColumnWidth + 2 * step) / step);
}

// Scrolling stops a minute short of the oldest sample, less the visible samples rounded down to
// whole minutes: 162 visible samples are 2 minutes, so the offset reaches the capacity less 180.
int MaxScrollOffset(int visibleCount) {
    return std::max(0, kHistorySize - kTicksPerMinute -
                           kTicksPerMinute * (visibleCount / kTicksPerMinute));
}

namespace {

// Round steps in plot values, ascending: 1, 2 and 5 times powers of ten of each rate unit,
// binary or decimal ones. Plot values from one giga up are decimal (see PlotValueOfRate).
std::vector<uint64_t> MakeRoundSteps(bool binary) {
    // Binary steps run 1 to 500 times 1, 1024 and 1024², whose largest, 524288000, stays below the
    // first decimal giga step, so the list stays ascending.
    constexpr uint64_t kMantissas[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
    std::vector<uint64_t> steps;
    if (binary)
        for (uint64_t unit : {uint64_t(1), uint64_t(1024), uint64_t(1024 * 1024)})
            for (uint64_t mantissa : kMantissas)
                steps.push_back(mantissa * unit);
    // The product is kept in 128 bits so the test below sees values past UINT64_MAX instead of a
    // wrapped one; the first such product ends the list.
    for (uint128 unit = binary ? kGiga1000 : 1;; unit *= 1000)
        for (uint64_t mantissa : kMantissas) {
            if (mantissa * unit > UINT64_MAX)
                return steps;
            steps.push_back(uint64_t(mantissa * unit));
        }
}

// Both lists are built once, on first use, as function-local statics.
const std::vector<uint64_t>& RoundSteps(bool binary) {
    static const std::vector<uint64_t> binarySteps = MakeRoundSteps(true),
                                       decimalSteps = MakeRoundSteps(false);
    return binary ? binarySteps : decimalSteps;
}

// Integer division rounded up; b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// Whether two neighbouring lines of the scale would read alike.
bool LabelsRepeat(uint64_t step, int count, const std::function<QString(uint64_t)>& label) {
    QString below;
    for (int i = 1; i <= count; ++i) {
        QString text = label(uint64_t(i) * step);
        if (i > 1 && text == below)
            return true;
        below = std::move(text);
    }
    return false;
}

} // namespace

// Picks a round grid step from how many label rows fit, then rounds the scale's top up to a whole
// number of steps.
TLinearScale LinearScale(uint64_t maximum, int plotHeight, int textHeight, bool bits,
                         const std::function<QString(uint64_t)>& label) {
    // Label rows are one and a half text heights apart; this must agree with ComputeScale's
    // fLineSpacing.
    const int spacing = int(textHeight * 1.5);
    // With nothing to show or no room for one row, no lines are drawn and the maximum is kept as
    // it is.
    if (maximum == 0 || spacing <= 0 || plotHeight < spacing)
        return {0, 0, maximum};
    // For a maximum of 1000, a plot 120 pixels high and text 12 high, spacing is 18, so 6 lines
    // fit and the least step is 167.
    const uint64_t lines = uint64_t(plotHeight / spacing);
    const uint64_t least = CeilDiv(maximum, lines);
    uint64_t step = least;
    // A scale reaching into decimal giga plot values steps in decimal ones throughout.
    for (uint64_t round : RoundSteps(!bits && maximum < kGiga1000)) {
        // The first round step at least the least one wins unless its labels repeat; with binary
        // steps, 200 follows 100 and gives 5 lines topping out at 1000.
        if (round < least)
            continue;
        step = round;
        // Without a formatter there are no labels to compare, so the first fitting round step is
        // taken; when no round step fits, the least step itself is kept.
        if (!label || !LabelsRepeat(step, int(CeilDiv(maximum, step)), label))
            break;
    }
    // The top of the scale is count times the step, so the highest grid line lands on the plot's
    // top edge.
    const int count = int(CeilDiv(maximum, step));
    return {count, step, uint64_t(count) * step};
}

// Row of a value's top on a linear scale: 500 of 1000 in a plot 120 high with its bottom at 200
// gives 200 - 1 - 60 = 139.
int LinearY(uint64_t value, uint64_t maximum, int plotBottom, int plotHeight) {
    if (maximum == 0 || plotHeight <= 0)
        return plotBottom - 1;
    // The product is taken in 128 bits so a large rate times the height cannot overflow; values
    // above the maximum are held at the top row.
    const uint128 pixels = uint128(value) * uint128(plotHeight) / maximum;
    return plotBottom - 1 - int(std::min<uint128>(pixels, uint128(plotHeight)));
}

// The smallest d with 10^d at least the maximum: 1000 gives 3, 1001 gives 4, and 0 or 1 give 0;
// the power runs in 128 bits so it can pass UINT64_MAX.
int LogDecades(uint64_t maximum) {
    int decades = 0;
    for (uint128 power = 1; power < maximum; power *= 10)
        ++decades;
    return decades;
}

// Row of a value on a log scale spanning decades over scaleHeight pixels: 100 with 3 decades over
// 90 pixels sits 2 / 3 * 90 = 60 pixels above the bottom.
int LogY(uint64_t value, int decades, int scaleHeight, int plotBottom) {
    if (decades < 1 || value == 0)
        return plotBottom - 1;
    // log10 of 1 is 0, which would leave a rate of 1 on the baseline like a rate of 0; it is
    // lifted to a fifth of a decade instead.
    const double level = value == 1 ? 0.2 : std::log10(double(value));
    const int pixels = int(level / decades * scaleHeight);
    return plotBottom - 1 - std::min(pixels, scaleHeight);
}

// Blanks each label equal to the last one still shown, so a run of alike labels keeps only its
// lowest; the blanked lines are still drawn.
QStringList DistinctLabels(QStringList labels) {
    QString shown;
    for (QString& label : labels) {
        if (label == shown)
            label.clear();
        else
            shown = label;
    }
    return labels;
}

uint64_t LogLabel(int i, int decades, int lineCount) {
    const int numerator = i * decades;
    // Where the exponent is whole, an integer power is used, since pow may come out just below the
    // exact value and truncate a step too low.
    if (numerator % lineCount == 0)
        return PowerOf(10, numerator / lineCount);
    return uint64_t(std::pow(10.0, double(numerator) / lineCount));
}

// Byte rates from one binary giga up are scaled by (1000 / 1024)^3, so a rate of 1024³ plots as
// 10^9 and the scale steps in decimal giga there; bit rates and smaller rates plot as they are.
uint64_t PlotValueOfRate(uint64_t rate, bool bits) {
    if (bits || rate < kGiga1024)
        return rate;
    // Scaled in double and rounded, so the value may differ from the exact one by rounding at
    // large rates.
    return uint64_t(std::nearbyint(double(rate) * kGigaRatio));
}

// The inverse of PlotValueOfRate for labels: plot values from 10^9 up are scaled back to byte
// rates.
uint64_t RateOfPlotValue(uint64_t value, bool bits) {
    if (bits || value < kGiga1000)
        return value;
    return uint64_t(std::nearbyint(double(value) / kGigaRatio));
}

// Mean of the sample at index and the span older ones after it: span 4 at index 10 averages items
// 10 to 14 over 5.
std::optional<uint64_t> SmoothedSample(const TSpeedHistory& history, int index, int span) {
    // A window that would run past the oldest sample gives no value; callers fall back to the raw
    // sample or skip it.
    if (index + span >= kHistorySize)
        return std::nullopt;
    uint64_t sum = 0;
    for (int i = index; i <= index + span; ++i)
        sum += history.GetItem(i);
    return sum / uint64_t(span + 1);
}

// Mean of the n-sample group holding index, with groups aligned to the push count so each column
// keeps the same samples as new ones shift the indices.
uint64_t ColumnSample(const TSpeedHistory& history, int index, int n) {
    // With n 5 and 7 pushes, index 12 starts at 10 + 2 = 12 and averages items 12 to 16; after one
    // more push the same samples sit at 13 to 17, and the start moves along.
    const int start = index / n * n + int(history.Pushes() % uint32_t(n));
    uint64_t sum = 0;
    for (int i = start; i < std::min(start + n, kHistorySize); ++i)
        sum += history.GetItem(i);
    // A group cut short by the end of the history is still divided by n.
    return sum / uint64_t(n);
}

// The scroll offset as a negative age in seconds, with translated units: 3725 gives "-1 h 2 min 5
// s"; hours are left out when zero, and minutes too when both are zero.
QString ScrollText(int seconds) {
    const TLanguage& language = Language();
    const QString h = language.Translate(QStringLiteral("h"));
    const QString min = language.Translate(QStringLiteral("min"));
    const QString s = language.Translate(QStringLiteral("s"));
    const int hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
    const auto n = [](int value) {
        return QString::number(value);
    };
    if (hours > 0)
        return QStringLiteral("-%1 %2 %3 %4 %5 %6").arg(n(hours), h, n(minutes), min, n(rest), s);
    if (minutes > 0)
        return QStringLiteral("-%1 %2 %3 %4").arg(n(minutes), min, n(rest), s);
    return QStringLiteral("-%1 %2").arg(n(rest), s);
}

namespace {

// MeanSamples bounded to the hour, so that odd settings cannot overflow the sums below.
int MeanSamplesOf(const THistogramSettings& settings) {
    return int(std::min<uint32_t>(settings.MeanSamples, kHistorySize));
}

// Samples per column in columns mode.
int ColumnGroup(const THistogramSettings& settings) {
    // Fewer than three mean samples still give two per column.
    const int n = MeanSamplesOf(settings);
    return n >= 3 ? n : 2;
}

// How many further samples a smoothed value averages.
int SmoothingSpan(const THistogramSettings& settings) {
    // A smoothed value always averages at least two samples.
    return std::max(1, MeanSamplesOf(settings) - 1);
}

// Column width of the value labels: the widest of three sample rates plus a margin.
int LabelColumnWidth(const QFontMetrics& metrics, const THistogramSettings& settings) {
    // Wide enough for the formatted rates of three magnitudes; without a formatter only the margin
    // is left.
    int widest = 0;
    if (settings.RateText)
        for (uint64_t rate : {999ull, 999999ull, 999999999ull})
            widest = std::max(widest, metrics.horizontalAdvance(settings.RateText(rate)));
    return widest + 10;
}

// One paint of the control into its canvas.
class THistogramPainter {
public:
    // clockMs: the local time of the newest sample shown (WallClockMs), which labels the ticks.
    THistogramPainter(const THistogramSettings& settings, const TSpeedHistory& received,
                      const TSpeedHistory& sent, int scrollOffset, const THistogramLayout& layout,
                      const QImage& backImage, int64_t clockMs = 0)
        : fSettings(settings), fReceived(received), fSent(sent), fOffset(scrollOffset),
          fClockMs(clockMs), fLayout(layout), fPlot(layout.Plot), fBackImage(backImage),
          fBits(settings.DisplayUnit == 1) {}

    // The whole picture, or the part of it in clip.
    void Paint(QImage& canvas, bool border, const QRegion* clip = nullptr);
    // The picture from the last one, which showed the histories pushes samples ago with the
    // same layout and scale: its plot moves by those samples and the rest is drawn again.
    void PaintScrolled(QImage& canvas, bool border, int pushes);
    // Computes the scale and returns it, so Render can compare it with the scale of the canvas it
    // holds.
    TPlotScale Scale();
    // Rows of the grid lines from the bottom up, with their labels.
    std::vector<std::pair<int, QString>> GridLines() const;

private:
    void DrawValuesStrip(QPainter& painter, const QRect& strip, bool stacked);
    void DrawGraph(QPainter& painter, const QRect& area);
    void DrawBackground(QPainter& painter, const QRect& area);
    void ComputeScale();
    std::vector<uint64_t> SeriesValues(const TSpeedHistory& history) const;
    uint64_t VisibleMaximum() const;
    void DrawBars(QPainter& painter);
    void DrawLines(QPainter& painter);
    QString Label(uint64_t value) const;
    void DrawGrid(QPainter& painter);
    QRect LabelBox(int y) const;
    void DrawTicks(QPainter& painter, const QRect& area);
    void DrawScrollText(QPainter& painter, const QRect& area);
    int ValueY(uint64_t value) const;
    // Left edge of the column of the sample that many steps from the newest edge.
    int ColumnX(int position) const;
    int VisibleCount() const;
    bool NewestLeft() const { return fSettings.LeftToRight; }

    // The painter holds references only: settings, histories, layout and back image must outlive
    // it, which THistogram ensures by making one per render.
    const THistogramSettings& fSettings;
    const TSpeedHistory& fReceived;
    const TSpeedHistory& fSent;
    const int fOffset;
    const int64_t fClockMs;
    const THistogramLayout& fLayout;
    const QRect fPlot;
    const QImage& fBackImage;
    const bool fBits;

    // Filled by ComputeScale; ValueY, GridLines and Scale read them, so ComputeScale must run
    // before any of those.
    int fLineSpacing = 0;
    // Used only on a linear scale.
    TLinearScale fLinear;
    // With fLogLines, used only on a log scale.
    int fDecades = 0;
    int fLogLines = 0;
};

// Paints the values strip and the graph in that order, then the border over the whole device area.
void THistogramPainter::Paint(QImage& canvas, bool border, const QRegion* clip) {
    QPainter painter(&canvas);
    if (clip)
        painter.setClipRegion(*clip);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(fLayout.Font);
    const QRect whole(QPoint(0, 0), fLayout.Device);
    DrawValuesStrip(painter, fLayout.Strip, fSettings.LineType == ltNumeric);
    DrawGraph(painter, fLayout.Graph);
    // The border is a one-pixel frame on the outermost pixels, drawn without antialiasing so it
    // stays crisp.
    if (border) {
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(ToQColor(fSettings.TextColor));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(whole.adjusted(0, 0, -1, -1));
    }
}

// The plot moves by the new samples, but for its free column at the newest edge; what is drawn
// over it at fixed places, the value labels, is drawn again.
void THistogramPainter::PaintScrolled(QImage& canvas, bool border, int pushes) {
    // With 3 new pushes and a step of 2, the plot moves 6 pixels; the kept area is the plot less 7
    // columns at the newest edge.
    const int shift = pushes * fLayout.Step;
    // The kept rectangle is where moved pixels land; it excludes the shift plus the one free pixel
    // column at the newest edge.
    const QRect kept =
        NewestLeft() ? fPlot.adjusted(1 + shift, 0, 0, 0) : fPlot.adjusted(0, 0, -1 - shift, 0);
    const int dx = NewestLeft() ? shift : -shift;
    // The source lies the shift back toward the newest edge, so old columns move away from it by
    // whole samples.
    MovePixels(canvas, kept.translated(-dx, 0), dx);
    // GridLines reads the scale, so it must be computed before the label boxes are gathered.
    ComputeScale();
    // Everything but the moved pixels is painted again, new columns and strip included.
    QRegion redraw = QRegion(QRect(QPoint(0, 0), fLayout.Device)) - kept;
    const QFontMetrics metrics(fLayout.Font);
    // Labels may run from the label column into the plot, where the moved pixels would carry them
    // along; their boxes, with a 2-pixel margin, are repainted in place.
    for (const auto& [y, label] : GridLines())
        if (!label.isEmpty())
            redraw += metrics.boundingRect(LabelBox(y), Qt::AlignLeft | Qt::AlignVCenter, label)
                          .adjusted(-2, -2, 2, 2);
    // Paint clips to the region, so the moved pixels outside it are left as they are.
    Paint(canvas, border, &redraw);
}

TPlotScale THistogramPainter::Scale() {
    ComputeScale();
    return {fLineSpacing, fLinear, fDecades, fLogLines};
}

// Fills the strip and shows each direction's recent mean rate in its own half.
void THistogramPainter::DrawValuesStrip(QPainter& painter, const QRect& strip, bool stacked) {
    painter.fillRect(strip, ToQColor(fSettings.BackColor));
    const QRect inner = strip.adjusted(2, 2, -2, -2);
    if (inner.isEmpty())
        return;
    QRect first = inner, second = inner;
    // The numeric mode has the whole widget as its strip and stacks the two rates; otherwise they
    // sit side by side.
    if (stacked) {
        first.setBottom(inner.top() + inner.height() / 2 - 1);
        second.setTop(inner.top() + inner.height() / 2);
    } else {
        first.setRight(inner.left() + inner.width() / 2 - 1);
        second.setLeft(inner.left() + inner.width() / 2);
    }
    // DisplayOrder 0 puts received in the first half, any other value sent.
    const bool receivedFirst = fSettings.DisplayOrder == 0;
    // The mean here uses MeanSamples as set, not bounded like MeanSamplesOf.
    const int32_t mean = int32_t(fSettings.MeanSamples);
    const auto rate = [&](const TSpeedHistory& history) {
        return fSettings.RateText ? fSettings.RateText(history.RecentAverage(mean)) : QString();
    };
    painter.setPen(ToQColor(fSettings.RecvColor));
    painter.drawText(receivedFirst ? first : second, Qt::AlignCenter,
                     QStringLiteral("▼ ") + rate(fReceived));
    painter.setPen(ToQColor(fSettings.SendColor));
    painter.drawText(receivedFirst ? second : first, Qt::AlignCenter,
                     QStringLiteral("▲ ") + rate(fSent));
}

// Paints background, plot, grid, ticks, scroll text and frame, in that order, within the graph
// area.
void THistogramPainter::DrawGraph(QPainter& painter, const QRect& area) {
    if (area.isEmpty())
        return;
    // Intersecting keeps a clip region set by PaintScrolled in force.
    painter.setClipRect(area, Qt::IntersectClip);
    DrawBackground(painter, area);
    if (fPlot.height() > 0 && fPlot.width() > 0) {
        ComputeScale();
        // The plot clip is undone after the series, so grid labels and tick labels may draw in the
        // label column and time strip.
        painter.save();
        painter.setClipRect(fPlot, Qt::IntersectClip);
        // Bars are whole-pixel rectangles: crisp and faster without antialiasing.
        painter.setRenderHint(QPainter::Antialiasing, fSettings.LineType == ltPolyline);
        if (fSettings.LineType == ltPolyline)
            DrawLines(painter);
        else
            DrawBars(painter);
        painter.restore();
        // The grid goes over the series, so its lines and labels stay visible over bars.
        DrawGrid(painter);
        DrawTicks(painter, area);
    }
    // The scroll text is drawn even without a plot, so a small widget still shows it.
    DrawScrollText(painter, area);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(ToQColor(fSettings.TextColor));
    painter.setBrush(Qt::NoBrush);
    // The frame's bottom is one pixel above the area's, matching the bottom line GraphPlotArea
    // leaves.
    painter.drawRect(area.adjusted(0, 0, -1, -2));
    // Clipping is turned off for what follows, which includes Paint's border.
    painter.setClipping(false);
}

void THistogramPainter::DrawBackground(QPainter& painter, const QRect& area) {
    // The gradient runs from GradientColor at the top to BackColor at the bottom, so a horizontal
    // shift in PaintScrolled leaves it unchanged.
    if (fSettings.EnableGradient) {
        QLinearGradient gradient(area.topLeft(), area.bottomLeft());
        gradient.setColorAt(0, ToQColor(fSettings.GradientColor));
        gradient.setColorAt(1, ToQColor(fSettings.BackColor));
        painter.fillRect(area, gradient);
    } else {
        painter.fillRect(area, ToQColor(fSettings.BackColor));
    }
    // The image is stretched over the whole area at an opacity of 64 / 255.
    if (fSettings.EnableBackImage && !fBackImage.isNull()) {
        painter.save();
        // The opacity is 64 / 255.
        painter.setOpacity(kBackImageAlpha / 255.0);
        painter.drawImage(area, fBackImage);
        painter.restore();
    }
}

int THistogramPainter::VisibleCount() const {
    return VisibleSampleCount(fLayout.Device.width(), fLayout.LabelWidth, fLayout.Step);
}

void THistogramPainter::ComputeScale() {
    // A fixed maximum overrides the data; otherwise the scale follows the visible samples.
    uint64_t maximum = fSettings.FixedScaleMaximum;
    if (maximum == 0) {
        maximum = VisibleMaximum();
        // DisplayFormat raises the top to at least one unit of that power: 2 in bytes gives 1024²
        // = 1048576.
        if (fSettings.DisplayFormat > 0)
            maximum = std::max(maximum, PowerOf(fBits ? 1000 : 1024, fSettings.DisplayFormat));
    }
    // The maximum is compared in plot values, the same as the drawn samples.
    maximum = PlotValueOfRate(maximum, fBits);
    fLineSpacing = int(fLayout.TextHeight * 1.5);
    if (fSettings.LogScale) {
        fDecades = LogDecades(maximum);
        // Log lines fill the plot height in whole spacings, with none when the text has no height.
        fLogLines = fLineSpacing > 0 ? fPlot.height() / fLineSpacing : 0;
    } else {
        fLinear = LinearScale(maximum, fPlot.height(), fLayout.TextHeight, fBits,
                              [this](uint64_t value) { return Label(value); });
    }
}

uint64_t THistogramPainter::VisibleMaximum() const {
    // Samples from the offset through the visible count, held within the history; both directions
    // share one maximum.
    const int last = std::min(fOffset + VisibleCount(), kHistorySize - 1);
    const int span = SmoothingSpan(fSettings);
    uint64_t maximum = 0;
    for (const TSpeedHistory* history : {&fReceived, &fSent})
        for (int i = fOffset; i <= last; ++i) {
            // Smoothed values are checked where the window fits; raw samples otherwise, including
            // the columns mode.
            if (!fSettings.SmoothGraph)
                maximum = std::max(maximum, history->GetItem(i));
            else if (auto mean = SmoothedSample(*history, i, span))
                maximum = std::max(maximum, *mean);
        }
    return maximum;
}

int THistogramPainter::ValueY(uint64_t value) const {
    // One row below the plot, so a zero value draws nothing above the bottom.
    const int bottom = fPlot.bottom() + 1;
    if (fSettings.LogScale)
        return LogY(value, fDecades, fLineSpacing * fLogLines, bottom);
    return LinearY(value, fLinear.Maximum, bottom, fPlot.height());
}

int THistogramPainter::ColumnX(int position) const {
    // Newest at left: position 0 starts one pixel inside the plot.
    if (NewestLeft())
        return fPlot.left() + 1 + position * fLayout.Step;
    // Newest at right: position 0 ends one pixel inside the plot; with right 399 and step 2 it
    // starts at 397.
    return fPlot.right() - (position + 1) * fLayout.Step;
}

// Plot values of the drawn samples, from the scroll offset to the far edge of the plot.
std::vector<uint64_t> THistogramPainter::SeriesValues(const TSpeedHistory& history) const {
    // Columns that fit in the plot less its free pixel column, rounded up, so a partial column at
    // the far edge is drawn too.
    const int columns = (fPlot.width() - 1 + fLayout.Step - 1) / fLayout.Step;
    // The series stops at the oldest sample, so when scrolled far back it may not fill the plot.
    const int end = std::min(kHistorySize, fOffset + std::max(columns, 0));
    const bool columnsMode = fSettings.LineType == ltColumns;
    const int group = ColumnGroup(fSettings);
    const int span = SmoothingSpan(fSettings);
    std::vector<uint64_t> values;
    values.reserve(std::max(end - fOffset, 0));
    for (int i = fOffset; i < end; ++i) {
        uint64_t value = 0;
        // Columns mode averages aligned groups; smoothing falls back to the raw sample where its
        // window runs past the oldest sample.
        if (columnsMode)
            value = ColumnSample(history, i, group);
        else if (fSettings.SmoothGraph)
            value = SmoothedSample(history, i, span).value_or(history.GetItem(i));
        else
            value = history.GetItem(i);
        // Converted to plot values so ValueY compares them with the plot-value scale.
        values.push_back(PlotValueOfRate(value, fBits));
    }
    return values;
}

void THistogramPainter::DrawBars(QPainter& painter) {
    // Both series come from the same offset and width, so they have the same length.
    const std::vector<uint64_t> received = SeriesValues(fReceived);
    const std::vector<uint64_t> sent = SeriesValues(fSent);
    const QColor recvColor = ToQColor(fSettings.RecvColor),
                 sendColor = ToQColor(fSettings.SendColor);
    const int bottom = fPlot.bottom() + 1, step = fLayout.Step;
    const int group = ColumnGroup(fSettings);
    // In columns mode, each sample whose index is a multiple of the group is left blank, as the
    // gap between columns.
    const bool gaps = fSettings.LineType == ltColumns;
    for (size_t position = 0; position < received.size(); ++position) {
        if (gaps && (fOffset + int(position)) % group == 0)
            continue;
        const int x = ColumnX(int(position));
        const int yRecv = ValueY(received[position]), ySent = ValueY(sent[position]);
        // Each bar reaches from its value's row down to the plot bottom.
        const QRect recvBar(x, yRecv, step, bottom - yRecv),
            sentBar(x, ySent, step, bottom - ySent);
        // The higher bar first, so the lower one stays visible over it.
        if (yRecv <= ySent) {
            painter.fillRect(recvBar, recvColor);
            painter.fillRect(sentBar, sendColor);
        } else {
            painter.fillRect(sentBar, sendColor);
            painter.fillRect(recvBar, recvColor);
        }
    }
}

void THistogramPainter::DrawLines(QPainter& painter) {
    // Points sit at the middle of each column.
    const double half = fLayout.Step / 2.0;
    const auto draw = [&](const TSpeedHistory& history, TColor color) {
        const std::vector<uint64_t> values = SeriesValues(history);
        QPolygonF line;
        line.reserve(int(values.size()));
        // Half a pixel down centres the point on the row ValueY gives.
        for (size_t position = 0; position < values.size(); ++position)
            line << QPointF(ColumnX(int(position)) + half, ValueY(values[position]) + 0.5);
        // The pen is a column wide, with flat caps and bevel joins, so the line covers the columns
        // the bars would.
        painter.setPen(
            QPen(ToQColor(color), fLayout.Step, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
        painter.drawPolyline(line);
    };
    draw(fReceived, fSettings.RecvColor);
    draw(fSent, fSettings.SendColor);
}

std::vector<std::pair<int, QString>> THistogramPainter::GridLines() const {
    std::vector<std::pair<int, uint64_t>> lines;
    const int top = fPlot.top(), height = fPlot.height(), bottom = fPlot.bottom() + 1;
    // Log lines go up from the bottom, one spacing apart.
    if (fSettings.LogScale) {
        for (int i = 1; i <= fLogLines; ++i)
            lines.emplace_back(bottom - fLineSpacing * i, LogLabel(i, fDecades, fLogLines));
    } else {
        const int count = fLinear.LineCount;
        // The product is taken in 64 bits before dividing.
        for (int i = 1; i <= count; ++i)
            lines.emplace_back(top + int(int64_t(count - i) * height / count),
                               uint64_t(i) * fLinear.Step);
    }
    QStringList labels;
    for (const auto& [y, value] : lines)
        labels.append(Label(value));
    // Repeated labels are blanked; the lines still draw, without text.
    labels = DistinctLabels(labels);
    std::vector<std::pair<int, QString>> result;
    for (qsizetype i = 0; i < labels.size(); ++i)
        result.emplace_back(lines[size_t(i)].first, labels[i]);
    return result;
}

// Grid values are plot values, turned back into rates before formatting.
QString THistogramPainter::Label(uint64_t value) const {
    return fSettings.RateText ? fSettings.RateText(RateOfPlotValue(value, fBits)) : QString();
}

void THistogramPainter::DrawGrid(QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    const std::vector<std::pair<int, QString>> lines = GridLines();
    // Lines are drawn at alpha 50 of the text colour; the labels that follow are opaque.
    painter.setPen(Translucent(fSettings.TextColor, kGridAlpha));
    for (const auto& [y, label] : lines)
        painter.drawLine(fPlot.left(), y, fPlot.right(), y);
    painter.setPen(ToQColor(fSettings.TextColor));
    for (const auto& [y, label] : lines)
        if (!label.isEmpty())
            painter.drawText(LabelBox(y), Qt::AlignLeft | Qt::AlignVCenter, label);
    painter.restore();
}

QRect THistogramPainter::LabelBox(int y) const {
    // The label column is at the device's left edge or just right of the plot.
    const int left = fLayout.LabelsLeft ? 1 : fPlot.right() + 1;
    // The box is two text heights tall, centred on the line's row, so vertically centred text sits
    // on the line.
    return QRect(left + 5, y - fLayout.TextHeight, fLayout.LabelWidth - 5, 2 * fLayout.TextHeight);
}

void THistogramPainter::DrawTicks(QPainter& painter, const QRect& area) {
    if (!fSettings.MinuteTicks)
        return;
    // One tick every 60 samples from the newest edge.
    const int spacing = fLayout.Step * kTicksPerMinute;
    const int sign = NewestLeft() ? 1 : -1;
    // The same edge ColumnX counts from.
    const int edge = NewestLeft() ? fPlot.left() + 1 : fPlot.right();
    // The time strip lies below the plot, across the area inside its frame.
    const QRect strip(area.left() + 1, fPlot.bottom() + 1, area.width() - 2,
                      fLayout.TimeStripHeight);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setFont(fLayout.TimeFont);
    // Ticks continue until one falls outside the plot: with step 2 and newest at right 399, they
    // fall at 279, 159 and 39.
    for (int k = 1;; ++k) {
        const int x = edge + sign * k * spacing;
        if (x < fPlot.left() || x > fPlot.right())
            break;
        painter.setPen(Translucent(fSettings.TextColor, kGridAlpha));
        painter.drawLine(x, area.top(), x, area.bottom());
        // The label fills the interval between this tick and the one before, on the side toward
        // the newest edge.
        const QRect interval(std::min(x, x - sign * spacing), strip.top(), spacing, strip.height());
        painter.setPen(ToQColor(fSettings.TextColor));
        // Interval k is labelled with the newest sample's clock less k - 1 minutes, the time at
        // its newer end.
        painter.drawText(interval, Qt::AlignCenter,
                         ClockText(fClockMs - int64_t(k - 1) * kMsPerMinute));
    }
    painter.restore();
}

void THistogramPainter::DrawScrollText(QPainter& painter, const QRect& area) {
    // Shown only when scrolled back.
    if (fOffset == 0)
        return;
    painter.setPen(ToQColor(fSettings.TextColor));
    // The offset is read as seconds and shown at the top centre of the graph area.
    painter.drawText(area.adjusted(0, 1, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                     ScrollText(fOffset));
}

} // namespace

THistogram::THistogram(QWidget* parent) : QWidget(parent) {
    // Every pixel is drawn from the canvas, so Qt need not clear the widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

THistogram::~THistogram() = default;

QFont FontOfSettings(const QString& name, int size) {
    QFont font;
    // An empty name or "default" keeps the default family; a size of 0 or below keeps its size.
    if (!name.isEmpty() && name != QLatin1String("default"))
        font.setFamily(name);
    if (size > 0)
        font.setPointSize(size);
    return font;
}

void THistogram::ApplySettings(const THistogramSettings& settings) {
    // The new settings may change anything on the canvas, so the next render paints it whole.
    Redraw();
    fSettings = settings;
    // Runs after the settings are stored, and converts the held samples if the unit changed.
    ConvertUnit(settings.DisplayUnit);
    // Reads BackImageFileName from the stored settings, so it must follow the assignment above.
    LoadBackImage();
    setFont(FontOfSettings(fSettings.FontName, fSettings.FontSize));
    update();
}

void THistogram::ApplySettings(const TSettingsValues& settings) {
    ApplySettings(HistogramSettingsFrom(settings));
}

void THistogram::ConvertUnit(uint8_t displayUnit) {
    // fUnitBase 1000 means the held samples are bits, 1024 that they are bytes.
    const bool toBits = displayUnit == 1;
    // Nothing to convert when the held samples already are in the wanted unit.
    if (toBits == (fUnitBase == 1000))
        return;
    // To bits multiplies by 8 (1000 bytes become 8000); back divides by 8, dropping any remainder.
    for (TSpeedHistory* history : {&fReceived, &fSent})
        for (int i = 0; i < fReceived.Count(); ++i)
            history->SetItem(i, toBits ? history->GetItem(i) * 8 : history->GetItem(i) >> 3);
    fUnitBase = toBits ? 1000 : 1024;
    // A rate too large for bits comes back from them changed: the next data is taken whole.
    Rewritten();
}

void THistogram::LoadBackImage() {
    // Cleared first, so a missing or unreadable file leaves no image.
    fBackImage = QImage();
    const QString& fileName = fSettings.BackImageFileName;
    if (fileName.isEmpty() || !QFileInfo(fileName).isFile())
        return;
    QImageReader reader(fileName);
    // Applies the orientation stored in the image's metadata.
    reader.setAutoTransform(true);
    fBackImage = reader.read(); // a null image when unreadable
}

uint64_t THistogram::InDisplayUnit(uint64_t sample) const {
    // Source samples are bytes; while bits are shown each is held times 8.
    return fUnitBase == 1000 ? sample * 8 : sample;
}

namespace {

// The pushes by which source runs ahead of the held history taken from it; -1 when it was
// changed otherwise since (or is another history) or runs a whole hour ahead.
int ContinuedPushes(const TSpeedHistory& held, uint64_t heldSource, const TSpeedHistory& source) {
    // A different generation, fewer pushes than held, or a whole history's worth of new pushes
    // means the copy cannot be continued.
    if (source.Generation() != heldSource || source.Pushes() < held.Pushes() ||
        source.Pushes() - held.Pushes() >= kHistorySize)
        return -1;
    // Held at 100 pushes and a source at 103 gives 3 new samples, items 0 to 2 of the source.
    return int(source.Pushes() - held.Pushes());
}

// How many samples from the newest on equal the newest, within the hour.
int LevelRun(const TSpeedHistory& history) {
    // At least 1, since the newest sample always equals itself.
    int run = 1;
    while (run < kHistorySize && history.GetItem(run) == history.GetItem(0))
        ++run;
    return run;
}

// Pushes the value and carries the history's level run along (0: not counted).
void PushCounted(TSpeedHistory& history, int& run, uint64_t value) {
    // A run of 0 stays unknown; Level counts it when needed. Otherwise a value equal to the newest
    // extends it, up to the capacity, and any other starts a new run of 1.
    if (run > 0)
        run = value == history.GetItem(0) ? std::min(run + 1, kHistorySize) : 1;
    // The comparison must come before the push, while item 0 is still the previous newest.
    history.Push(value);
}

} // namespace

void THistogram::SetData(const TSpeedHistory& received, const TSpeedHistory& sent) {
    // Both directions must continue by the same count; otherwise both are copied whole.
    const int pushes = ContinuedPushes(fReceived, fReceivedSource, received);
    if (pushes >= 0 && pushes == ContinuedPushes(fSent, fSentSource, sent)) {
        // Items pushes - 1 down to 0 run oldest to newest, so the held order matches the source.
        for (int i = pushes - 1; i >= 0; --i) {
            PushCounted(fReceived, fReceivedRun, InDisplayUnit(received.GetItem(i)));
            PushCounted(fSent, fSentRun, InDisplayUnit(sent.GetItem(i)));
        }
        // Level traffic (an idle line) moves into the same picture: nothing to repaint while
        // the minute ticks' clock stays in the minute drawn.
        if (fNewPushes == 0 && pushes > 0 && fScrollOffset == 0 && Level(pushes) &&
            TickClockMs() / kMsPerMinute == fCanvasMinute)
            return;
        // A pending full paint (-1) stays pending; otherwise the new samples add to those the next
        // render will scroll in.
        if (fNewPushes >= 0)
            fNewPushes += pushes;
    } else {
        // Source samples are in bytes; they are converted below when bits are shown.
        fReceived = received;
        fSent = sent;
        Rewritten();
        // Rewritten zeroes the recorded generations, so they are set after it.
        fReceivedSource = received.Generation();
        fSentSource = sent.Generation();
        // Copied samples are bytes; while bits are shown they are held times 8.
        if (fUnitBase == 1000)
            for (TSpeedHistory* history : {&fReceived, &fSent})
                for (int i = 0; i < fReceived.Count(); ++i)
                    history->SetItem(i, history->GetItem(i) * 8);
        // A whole new copy cannot be scrolled in, so the next render paints it whole.
        Redraw();
    }
    // Reached unless the picture stays the same, which returns before it.
    update();
}

void THistogram::Clear() {
    fReceived.Clear();
    fSent.Clear();
    Rewritten();
    Redraw();
    update();
}

// Whether every sample the picture reads, after that many pushes, is the same in each
// direction: the lines, bars, scale and rates shown are then those drawn. Beyond the visible
// samples, a smoothed value, a column and the rates read up to twice the mean's samples.
// The level runs, carried along the pushes, answer it without reading the samples.
bool THistogram::Level(int pushes) {
    // Uses the layout of the last render, the picture whose samples must stay equal.
    const int visible = VisibleSampleCount(fCanvasLayout.Device.width(), fCanvasLayout.LabelWidth,
                                           fCanvasLayout.Step);
    // The visible samples, the new ones and twice the mean's reach; with 162 visible, 1 push and
    // MeanSamples 5 that is 162 + 1 + 10 + 1 = 174, capped at the capacity.
    const int reach =
        std::min(kHistorySize, visible + pushes + 2 * std::max(MeanSamplesOf(fSettings), 2) + 1);
    // Runs not yet counted are counted from the samples once.
    for (auto [history, run] : {std::pair{&fReceived, &fReceivedRun}, std::pair{&fSent, &fSentRun}})
        if (*run == 0)
            *run = LevelRun(*history);
    // Both directions must be level at least that far back.
    return std::min(fReceivedRun, fSentRun) >= reach;
}

void THistogram::Redraw() {
    // -1 marks the canvas as stale: the next render paints it whole and new pushes do not count
    // against it.
    fNewPushes = -1;
}

void THistogram::Rewritten() {
    // Zeroes the recorded generations and the level runs; LevelRun recounts the runs on demand.
    fReceivedSource = 0;
    fSentSource = 0;
    fReceivedRun = 0;
    fSentRun = 0;
}

int64_t THistogram::TickClockMs() const {
    // The clock moves back by the scroll offset, read as seconds and turned into days; without
    // minute ticks it is 0, so the minute compared stays 0.
    return fSettings.MinuteTicks ? WallClockMs(Now() - fScrollOffset / 86400.0) : 0;
}

bool THistogram::Scrollable() const {
    // Shifting the picture holds only for plain bars at the newest samples: smoothing, minute
    // labels, the scroll text or a back image would be left at the wrong place.
    return fSettings.LineType == ltHistogram && !fSettings.SmoothGraph && !fSettings.MinuteTicks &&
           fScrollOffset == 0 && (!fSettings.EnableBackImage || fBackImage.isNull());
}

void THistogram::ScrollBack(int samples) {
    if (fSettings.LineType == ltNumeric)
        return;
    // Positive samples go back in time; the offset is held between 0 and MaxScrollOffset for the
    // current layout.
    fScrollOffset = std::clamp(fScrollOffset + samples, 0, MaxScrollOffset(VisibleCount()));
    Redraw();
    update();
}

void THistogram::ScrollForward(int samples) {
    ScrollBack(-samples);
}

void THistogram::SetFontScale(double factor) {
    fFontScale = factor;
    Redraw();
    update();
}

void THistogram::SetShowBorder(bool show) {
    fShowBorder = show;
    Redraw();
    update();
}

void THistogram::FillDemoData() {
    // The base is a quarter of the fixed maximum, or 100000; with a fixed maximum of 4000,
    // received runs 3000 to 3999 and sent 1000 to 1999.
    const uint64_t e = fSettings.FixedScaleMaximum > 0 ? fSettings.FixedScaleMaximum / 4 : 100000;
    QRandomGenerator& random = *QRandomGenerator::global();
    const auto noise = [&] {
        // bounded gives a value below e; a base of 0 gives no noise.
        return e > 0 ? random.bounded(quint64(e)) : 0;
    };
    fReceived.Clear();
    fSent.Clear();
    Rewritten();
    // A full history's worth of pushes, pushed as they are, without InDisplayUnit.
    for (int i = 0; i < kHistorySize; ++i) {
        fReceived.Push(3 * e + noise());
        fSent.Push(e + noise());
    }
    Redraw();
    update();
}

namespace {

// The clock label font: the graph font, smaller when needed to fit 80 % of a tick interval.
QFont TimeLabelFont(QFont font, int tickSpacing) {
    const QString sample = QStringLiteral("00:00");
    // From the font's pixel size down, to 2 at the least; a font without a pixel size is returned
    // as it is.
    for (int size = font.pixelSize(); size > 1; --size) {
        font.setPixelSize(size);
        // With a tick spacing of 120 pixels the sample must fit in 96.
        if (QFontMetrics(font).horizontalAdvance(sample) <= tickSpacing * 0.8)
            break;
    }
    return font;
}

} // namespace

QRect GraphPlotArea(const QRect& graph, int textHeight, int labelWidth, bool labelsLeft,
                    int timeStripHeight) {
    // Frame: one pixel on each side, the bottom line one pixel up.
    int left = graph.left() + 1, right = graph.right() - 1;
    // The label column takes its width on one side of the plot.
    if (labelsLeft)
        left += labelWidth;
    else
        right -= labelWidth;
    // Half a text height of room above the plot, at least one pixel, so the top label is not cut
    // off.
    const int top = graph.top() + std::max(1, textHeight / 2);
    // Two pixels up from the graph's bottom for the frame line, then the time strip's height.
    const int bottom = graph.bottom() - 2 - timeStripHeight;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

THistogramLayout THistogram::Layout() const {
    THistogramLayout layout;
    const double scale = devicePixelRatioF();
    // The layout works in device pixels, so the canvas is sharp on scaled screens.
    layout.Device = (QSizeF(size()) * scale).toSize();
    layout.Font = font();
    // The font's pixel size is scaled to device pixels and by fFontScale, then rounded, at least
    // 1.
    const double pixels = QFontInfo(font()).pixelSize() * scale * fFontScale;
    layout.Font.setPixelSize(std::max(1, int(std::nearbyint(pixels))));
    const QFontMetrics metrics(layout.Font);
    layout.TextHeight = metrics.height();
    layout.LabelWidth = LabelColumnWidth(metrics, fSettings);
    // The step is computed from the device pixel ratio and the logical resolution.
    layout.Step =
        GraphSampleStep(fSettings.GraphLineStep, scale, logicalDpiY(), fSettings.LineType);
    // Labels go on the left when OriginAxis equals LeftToRight.
    layout.LabelsLeft = fSettings.OriginAxis == fSettings.LeftToRight;
    const QRect whole(QPoint(0, 0), layout.Device);
    // The numeric mode is only the values strip; graph and plot stay empty.
    if (fSettings.LineType == ltNumeric) {
        layout.Strip = whole;
        return layout;
    }
    // The strip is a text height plus 5 pixels, no taller than the widget, at its bottom.
    const int stripHeight = std::min(layout.TextHeight + 5, whole.height());
    layout.Strip = whole.adjusted(0, whole.height() - stripHeight, 0, 0);
    layout.Graph = whole.adjusted(0, 0, 0, -stripHeight);
    if (fSettings.MinuteTicks) {
        // The clock font must fit a minute's width of columns.
        layout.TimeFont = TimeLabelFont(layout.Font, layout.Step * kTicksPerMinute);
        // The time strip is 1.2 clock font heights.
        layout.TimeStripHeight = int(QFontMetrics(layout.TimeFont).height() * 1.2);
    }
    layout.Plot = GraphPlotArea(layout.Graph, layout.TextHeight, layout.LabelWidth,
                                layout.LabelsLeft, layout.TimeStripHeight);
    return layout;
}

int THistogram::VisibleCount() const {
    // Computed from the current layout, which may differ from the last render's.
    const THistogramLayout layout = Layout();
    return VisibleSampleCount(layout.Device.width(), layout.LabelWidth, layout.Step);
}

// A picture that shows what the last one showed plus newer samples, with the same layout
// and scale, scrolls the last one; one with nothing new (and minute ticks, labelled with the
// clock, in the same minute) is the last one.
const QImage& THistogram::Render() {
    const THistogramLayout layout = Layout();
    fLastRenderScrolled = false;
    // A canvas of a new size holds nothing usable, so it is painted whole.
    if (fCanvas.size() != layout.Device) {
        fCanvas = QImage(layout.Device, QImage::Format_ARGB32_Premultiplied);
        Redraw();
    }
    // An empty widget gives a null canvas, returned without painting.
    if (fCanvas.isNull())
        return fCanvas;
    // Also decides, by its minute, whether the tick labels have changed.
    const int64_t clock = TickClockMs();
    THistogramPainter painter(fSettings, fReceived, fSent, fScrollOffset, layout, fBackImage,
                              clock);
    // The scale is computed before deciding, since a changed scale means a full paint.
    const TPlotScale scale = painter.Scale();
    // Same means no pending full paint and the layout and scale the canvas was painted with.
    const bool same = fNewPushes >= 0 && layout == fCanvasLayout && scale == fCanvasScale;
    // Nothing new and the tick labels still in the same minute: the canvas already is the picture.
    if (same && fNewPushes == 0 && clock / kMsPerMinute == fCanvasMinute)
        return fCanvas;
    // Scrolling also needs a plain bar graph at the newest samples.
    const bool continued = same && Scrollable();
    // The columns SeriesValues draws, the plot less its free column rounded up: a plot 300 wide at
    // step 2 gives 150.
    const int columns = layout.Step > 0 ? (layout.Plot.width() + layout.Step - 2) / layout.Step : 0;
    // The shift must leave some of the plot to keep, and the shown columns plus the new ones must
    // still be held, so that the kept pixels show samples still in the history.
    if (continued && fNewPushes * layout.Step < layout.Plot.width() - 2 &&
        columns + fNewPushes <= kHistorySize) {
        painter.PaintScrolled(fCanvas, fShowBorder, fNewPushes);
        fLastRenderScrolled = true;
    } else {
        painter.Paint(fCanvas, fShowBorder);
    }
    // The state the next render compares with.
    fCanvasLayout = layout;
    fCanvasScale = scale;
    fCanvasMinute = clock / kMsPerMinute;
    // The picture is current; later pushes count from here.
    fNewPushes = 0;
    return fCanvas;
}

std::vector<std::pair<int, QString>> THistogram::GridLines() const {
    // Uses the last render's layout, so the rows match the canvas; no clock is given, as grid
    // lines do not read it.
    THistogramPainter painter(fSettings, fReceived, fSent, fScrollOffset, fCanvasLayout,
                              fBackImage);
    // GridLines needs the scale computed first.
    painter.Scale();
    return painter.GridLines();
}

void THistogram::paintEvent(QPaintEvent*) {
    Guarded([this] {
        // Render returns the cached canvas when nothing has changed.
        const QImage& canvas = Render();
        QPainter painter(this);
        // The canvas is in device pixels; drawing it into the widget's logical rectangle maps it
        // one to one on a scaled screen.
        painter.drawImage(rect(), canvas);
    });
}
