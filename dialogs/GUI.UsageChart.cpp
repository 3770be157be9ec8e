/*
 * Paints the paged usage bar chart and turns clicks on it into paging, mode switches or OnClick. A
 * paint takes one settings snapshot for its colours, clears the recorded button layout, brings
 * Offset within the points, and then works in order: legend and scale (which also fix the page),
 * axis, base line, bars, buttons. ClickAt tests the button rectangles and enabled flags that the
 * last paint recorded. Bar heights and axis labels go through ConvertThousands in opposite
 * directions, so both count in the same grid units. Saturating helpers keep rounded doubles and
 * products inside 64 bits.
 */
#include "GUI.UsageChart.h"

#include "Core.Color.h"
#include "Core.Settings.h"
#include "GUI.SVGRenderer.h"
#include "OSUtil.Linux.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

uint64_t SaturatedWhole(double value) {
    // 2^64 is exact as a double. Converting anything at or above it to uint64_t is undefined, so
    // it becomes UINT64_MAX; smaller values are truncated toward zero.
    constexpr double kBeyond = 18446744073709551616.0; // 2^64
    return value >= kBeyond ? UINT64_MAX : static_cast<uint64_t>(value);
}

uint64_t SaturatedProduct(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Moves a value by one factor per three decimal digits above the first three.
uint64_t ConvertThousands(uint64_t value, double factor) {
    if (value == 0)
        return 0;
    // digits is the decimal digit count minus one, taken from the input and not the changing
    // result. 999 gives 2, so there is no step. 2,000,000 gives 6, so there are two steps with the
    // decimal factor 0.9765625: 1,953,125, then 1,907,348.63, rounded to 1,907,349.
    int digits = static_cast<int>(std::log10(static_cast<double>(value)));
    double result = static_cast<double>(value);
    while (digits >= 3) {
        digits -= 3;
        result = std::nearbyint(result * factor);
    }
    return SaturatedWhole(result);
}

// The painter's rectangle for the pixels left..right-1 and top..bottom-1.
QRect SpanRect(int left, int top, int right, int bottom) {
    // QRect built from two QPoints includes both corners, hence the -1. SpanRect(x, 0, x + 25, h)
    // is exactly 25 pixels wide.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

} // namespace

uint64_t ChartToDecimalScale(uint64_t value) {
    return ConvertThousands(value, 1000.0 * (1.0 / 1024.0));
}

uint64_t ChartTo1024Scale(uint64_t value) {
    return ConvertThousands(value, 1024.0 / 1000.0);
}

TChartScale ChartScale(uint64_t maxValue, int axisHeight, int textHeight) {
    const int lineHeight = static_cast<int>(std::nearbyint(textHeight * 1.5));
    // With nothing to show, or no room for one line, Lines and Step are 0 and Max passes maxValue
    // through.
    if (maxValue == 0 || lineHeight <= 0 || axisHeight < lineHeight)
        return {0, 0, maxValue};
    const int fit = axisHeight / lineHeight;
    const double raw = static_cast<double>(maxValue) / fit;
    const double magnitude = std::pow(10.0, std::ceil(std::log10(raw) - 1));
    // Below one unit per line the rounded step would be 0: count in ones instead.
    const uint64_t step = std::max<uint64_t>(
        1, SaturatedWhole(std::nearbyint(std::ceil(raw / magnitude) * magnitude)));
    // Rounds up, so the top grid line is never below maxValue. 950 / 200 leaves 150 over, giving 5
    // lines and not 4.
    const uint64_t lines = maxValue / step + (maxValue % step != 0 ? 1 : 0);
    return {static_cast<int>(lines), step, SaturatedProduct(lines, step)};
}

TChartPage ChartPage(int clientWidth, int legendWidth, int offset, int count) {
    TChartPage page;
    // Example: width 600 and legend 40 give (600 - 40 - 25) / 50 = 10 bars. Last stops at the
    // final point, so the last page may be short.
    page.BarsPerPage =
        std::max(1, (clientWidth - legendWidth - TUsageChart::kAxisGap) / TUsageChart::kBarPitch);
    page.First = std::min(std::max(offset, 0), count - 1);
    page.Last = std::max(0, std::min(count - 1, page.First + page.BarsPerPage - 1));
    return page;
}

struct TUsageChart::TPaintColors {
    QColor Text;
    TColor Recv;
    TColor Send;
};

TUsageChart::TUsageChart(QWidget* parent) : QWidget(parent) {
    // Every paint fills the whole rect first, so Qt need not erase the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(1, 1);
}

void TUsageChart::AddPoint(uint64_t valueIn, uint64_t valueOut, const QString& caption) {
    fSeries.Points.push_back({caption, valueIn, valueOut});
}

void TUsageChart::Clear() {
    fSeries.Points.clear();
    update();
}

void TUsageChart::SetMode(TUsageChartMode mode) {
    fSeries.Mode = mode;
    update();
}

void TUsageChart::ReversePoints() {
    std::reverse(fSeries.Points.begin(), fSeries.Points.end());
}

// After a refill with fewer points the first page back is a click away.
void TUsageChart::FitOffset() {
    // Only the upper bound is applied here; a negative Offset is clamped by ChartPage. With no
    // points Offset stays as it is.
    if (!fSeries.Points.empty())
        Offset = std::min(Offset, static_cast<int>(fSeries.Points.size()) - 1);
}

TChartPage TUsageChart::Page() const {
    return ChartPage(width(), fLegendWidth, Offset, static_cast<int>(fSeries.Points.size()));
}

uint64_t TUsageChart::MaxValue(const TChartPage& page) const {
    uint64_t result = 0;
    // Only the visible page counts, so the axis scales to the bars on screen. Stacked uses Total,
    // which saturates.
    for (int i = page.First; i <= page.Last; ++i) {
        const TUsageChartPoint& point = fSeries.Points[i];
        switch (fSeries.Mode) {
        case chStacked:
            result = std::max(result, point.Total());
            break;
        case chRegular:
            result = std::max({result, point.ValueIn, point.ValueOut});
            break;
        case chReceivedOnly:
            result = std::max(result, point.ValueIn);
            break;
        case chSentOnly:
            result = std::max(result, point.ValueOut);
            break;
        }
    }
    return result;
}

QString TUsageChart::ValueText(uint64_t value) const {
    return OnValueText ? OnValueText(value) : QString::number(value);
}

uint64_t TUsageChart::ToDecimal(uint64_t value) const {
    return PlainValues ? value : ChartToDecimalScale(value);
}

uint64_t TUsageChart::To1024(uint64_t value) const {
    return PlainValues ? value : ChartTo1024Scale(value);
}

void TUsageChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // One snapshot per paint keeps all parts in the same colours.
    const TSettingsValues settings = TSettings::Instance().Snapshot();
    const TPaintColors colors{ToQColor(settings.TextColor), settings.RecvColor, settings.SendColor};
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setPen(colors.Text);
    painter.setBrush(ToQColor(settings.BackColor));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    // The layout is reset before the empty-series return, so a click on an empty chart hits no
    // button and goes to OnClick.
    fModeRect = fLeftRect = fRightRect = {};
    fLeftEnabled = fRightEnabled = false;
    fScale = {};
    if (fSeries.Points.empty())
        return;
    FitOffset();

    const int baseY = height() - kCaptionBand;
    const int axisHeight = baseY - kTopMargin;
    TChartScale& scale = fScale;
    TChartPage page = Page();
    // If the widget is shorter than the caption band plus top margin, there is no axis and there
    // are no bars. The base line and buttons are still drawn.
    if (axisHeight > 0) {
        page = MeasureLegend(painter, axisHeight, scale);
        PaintAxis(painter, colors, scale, baseY);
    }
    painter.setPen(QPen(colors.Text, 2));
    painter.drawLine(fLegendWidth + kAxisGap, baseY, width(), baseY);
    if (axisHeight > 0)
        PaintBars(painter, colors, page, scale.Top() / axisHeight, baseY);
    PaintButtons(painter, page);
}

// The page and scale for the legend that the page's own largest label needs. The page
// depends on the legend width, so a changed width is measured once more.
TChartPage TUsageChart::MeasureLegend(QPainter& painter, int axisHeight, TChartScale& scale) {
    const int textHeight = painter.fontMetrics().height();
    TChartPage page = Page();
    // The legend width depends on the page's largest label, and the page depends on the legend
    // width. A width that changes is measured once more, at most two times in all.
    for (int pass = 0; pass < 2; ++pass) {
        scale = ChartScale(MaxValue(page), axisHeight, textHeight);
        const int legend = painter.fontMetrics().horizontalAdvance(ValueText(scale.Max));
        if (legend == fLegendWidth)
            break;
        fLegendWidth = legend;
        page = Page();
    }
    return page;
}

void TUsageChart::PaintAxis(QPainter& painter, const TPaintColors& colors, const TChartScale& scale,
                            int baseY) {
    const int axisX = fLegendWidth + kAxisGap;
    painter.setPen(QPen(colors.Text, 2));
    painter.drawLine(axisX, kTopMargin, axisX, baseY);
    painter.setPen(QPen(colors.Text, 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    const int textHeight = painter.fontMetrics().height();
    const double spacing = static_cast<double>(baseY - kTopMargin) / std::max(scale.Lines, 1);
    for (int i = 1; i <= scale.Lines; ++i) {
        const int y = static_cast<int>(std::nearbyint((scale.Lines - i) * spacing)) + kTopMargin;
        painter.drawLine(axisX, y, width(), y);
        const QString label = ValueText(To1024(SaturatedProduct(scale.Step, i)));
        // Places the text baseline so the label is centred on its line, 10 pixels from the left
        // edge.
        painter.drawText(QPoint(10, y - textHeight / 2 + painter.fontMetrics().ascent()), label);
    }
}

void TUsageChart::PaintBars(QPainter& painter, const TPaintColors& colors, const TChartPage& page,
                            double valuePerPixel, int baseY) {
    const int room = baseY - kTopMargin;
    auto heightOf = [&](uint64_t value) {
        // A zero value, or an all-zero page whose scale is 0, draws no bar.
        if (value == 0 || valuePerPixel == 0)
            return 0;
        // Converted to the decimal grid units the axis is built in, then clipped to the axis
        // height.
        const double pixels = std::nearbyint(ToDecimal(value) / valuePerPixel);
        return static_cast<int>(std::min<double>(pixels, room));
    };
    for (int i = page.First, slot = 0; i <= page.Last; ++i, ++slot) {
        const TUsageChartPoint& point = fSeries.Points[i];
        // Bars start 5 pixels right of the axis, which sits at the legend width plus kAxisGap, and
        // each one takes kBarPitch.
        const int x = fLegendWidth + 30 + kBarPitch * slot;
        const int in = heightOf(point.ValueIn);
        int out = heightOf(point.ValueOut);
        // A stack whose sum passes the 64-bit range reaches the top of the axis, no further.
        if (fSeries.Mode == chStacked)
            out = std::min(out, room - in);
        switch (fSeries.Mode) {
        case chStacked:
            // The received bar stands on the base line and the sent bar starts where it ends.
            PaintBar(painter, colors, SpanRect(x, baseY - in, x + 25, baseY), colors.Recv);
            PaintBar(painter, colors, SpanRect(x, baseY - in - out, x + 25, baseY - in),
                     colors.Send);
            painter.setPen(QPen(colors.Text, 1, Qt::DotLine));
            // A dotted line through the bar's centre, drawn over both parts, runs the full axis
            // height.
            painter.drawLine(x + 12, kTopMargin, x + 12, baseY);
            break;
        case chRegular:
            PaintBar(painter, colors, SpanRect(x, baseY - in, x + 12, baseY), colors.Recv);
            PaintBar(painter, colors, SpanRect(x + 12, baseY - out, x + 24, baseY), colors.Send);
            break;
        case chReceivedOnly:
            PaintBar(painter, colors, SpanRect(x, baseY - in, x + 25, baseY), colors.Recv);
            break;
        case chSentOnly:
            PaintBar(painter, colors, SpanRect(x, baseY - out, x + 25, baseY), colors.Send);
            break;
        }
        painter.setPen(colors.Text);
        painter.setBrush(Qt::NoBrush);
        // The caption box is 49 pixels wide, centred on the 25-pixel bar, from 5 pixels under the
        // base line to the bottom, and wraps words.
        painter.drawText(SpanRect(x - 12, baseY + 5, x + 37, height()),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, point.Caption);
    }
}

void TUsageChart::PaintBar(QPainter& painter, const TPaintColors& colors, const QRect& bar,
                           TColor color) {
    // A zero value gives top equal to bottom and therefore nothing to draw.
    if (bar.height() <= 0)
        return;
    const QColor base = ToQColor(color);
    const QColor light = ToQColor(LightenColor(color, 50));
    painter.setPen(colors.Text);
    painter.setBrush(base);
    painter.drawRect(bar.adjusted(0, 0, -1, -1));
    // Inside the outline, two gradients run base to light up to the middle and light to base after
    // it.
    const QRect inner = bar.adjusted(1, 1, -1, -1);
    if (inner.width() <= 0 || inner.height() <= 0)
        return;
    const int middle = inner.left() + inner.width() / 2;
    auto fill = [&](int left, int right, const QColor& from, const QColor& to) {
        QLinearGradient gradient(left, 0, right, 0);
        gradient.setColorAt(0, from);
        gradient.setColorAt(1, to);
        painter.fillRect(QRect(QPoint(left, inner.top()), QPoint(right - 1, inner.bottom())),
                         gradient);
    };
    fill(inner.left(), middle, base, light);
    fill(middle, inner.right() + 1, light, base);
}

void TUsageChart::PaintButtons(QPainter& painter, const TChartPage& page) {
    const int size = kButtonSize;
    // Too narrow for three buttons: their rectangles stay empty, so no click can hit them.
    if (3 * size >= width())
        return;
    // The buttons sit half a button in from the top-right corner, in the order mode, left, right.
    const int right = width() - size / 2;
    const int top = size / 2;
    fModeRect = QRect(right - 3 * size, top, size, size);
    fLeftRect = QRect(right - 2 * size, top, size, size);
    fRightRect = QRect(right - size, top, size, size);
    fLeftEnabled = page.First > 0;
    // Enabled while a point lies beyond this page. With 25 points and 10 per page, First 10 gives
    // 24 >= 20, so it is enabled; First 20 gives 24 >= 30, so it is not.
    fRightEnabled = static_cast<int>(fSeries.Points.size()) - 1 >= page.First + page.BarsPerPage;
    // The device pixel ratio goes to the SVG renderer so icons are drawn at the screen's
    // resolution.
    const double scale = painter.device()->devicePixelRatioF();
    auto render = [&](const char* name, const QRect& place, bool enabled) {
        SVGRenderer().RenderToCanvas(painter, QLatin1String(name), place, !enabled,
                                     THorzAlign::Center, TVertAlign::Center, scale);
    };
    // Only the two bar layouts that can swap get a mode icon; ClickAt ignores the rectangle
    // otherwise.
    if (fSeries.Mode == chStacked || fSeries.Mode == chRegular)
        render(fSeries.Mode == chStacked ? "STACKED" : "REGULAR", fModeRect, true);
    render("LEFT", fLeftRect, fLeftEnabled);
    render("RIGHT", fRightRect, fRightEnabled);
}

void TUsageChart::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left-button release inside the widget counts as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Guarded([&] { ClickAt(event->position().toPoint()); });
    QWidget::mouseReleaseEvent(event);
}

void TUsageChart::ClickAt(const QPoint& position) {
    FitOffset();
    // The step uses the current page width, but the enabled flags come from the last paint.
    const int barsPerPage = Page().BarsPerPage;
    if (fModeRect.contains(position)) {
        if (fSeries.Mode == chStacked || fSeries.Mode == chRegular)
            SetMode(fSeries.Mode == chStacked ? chRegular : chStacked);
    } else if (fLeftRect.contains(position)) {
        if (fLeftEnabled) {
            // Back one page, not below the first point.
            Offset = std::max(0, Offset - barsPerPage);
            update();
        }
    } else if (fRightRect.contains(position)) {
        if (fRightEnabled) {
            // The sum is done in 64 bits and capped at INT_MAX; the next paint or click brings
            // Offset within the points.
            Offset = static_cast<int>(std::min<int64_t>(int64_t(Offset) + barsPerPage, INT_MAX));
            update();
        }
    } else if (OnClick) {
        // Reached only away from all three buttons; a disabled paging button swallows the click.
        OnClick();
    }
}
