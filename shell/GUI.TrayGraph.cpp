/*
 * Draws the tray's traffic graph into an image kept between calls. Draw copies both histories, and
 * the chosen style only records fill rectangles in fPlanned. They are painted only when the plan
 * differs from the last one painted, and Draw reports whether the image changed. SetSize replaces
 * the image and forgets the painted plan, so the next Draw paints again. TrayGraphStyleOf copies
 * the settings into a style, and TrayIconPicture renders a symbol with an optional mark in its
 * lower-right quarter.
 */
#include "GUI.TrayGraph.h"

#include "Core.Color.h"
#include "Core.Settings.h"
#include "GUI.SVGRenderer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

void TTrayGraph::SetSize(QSize size) {
    // A new QImage's pixels are uninitialised. Clearing fPainted keeps the next Draw from skipping
    // the paint as unchanged.
    if (fImage.size() == size)
        return;
    fImage = QImage(size, QImage::Format_ARGB32);
    fPainted.clear();
}

uint64_t TTrayGraph::GetScale(uint64_t recentMax, const TTrayGraphStyle& style) {
    // A fixed scale of 0 falls through to the automatic scale.
    if (style.FixedScale && style.FixedScaleByteRate != 0)
        return style.FixedScaleByteRate;
    // The scale is never below a floor set by the format. For example, format 2 with unit 1 gives
    // 1000 * 1000 / 8 = 125000; with any other unit it gives 1024 * 1024 = 1048576. An unknown
    // format gives 1024.
    const uint64_t base = style.DisplayUnit == 1 ? 1000 : 1024;
    const uint64_t divisor = style.DisplayUnit == 1 ? 8 : 1;
    uint64_t floor = 1024;
    switch (style.DisplayFormat) {
    case 1:
        floor = base / divisor;
        break;
    case 2:
        floor = base * base / divisor;
        break;
    case 3:
        floor = base * base * base / divisor;
        break;
    default:
        break;
    }
    return std::max(recentMax, floor);
}

int TTrayGraph::Level(uint64_t value, uint64_t scale, int n) {
    // For example, value 300, scale 1000 and n 12 give 3.6, which rounds to 4. Values above the
    // scale are capped at n.
    double level = std::nearbyint(double(value) / double(scale) * n);
    return static_cast<int>(std::min(double(n), level));
}

bool TTrayGraph::Draw(const TSpeedHistory& received, const TSpeedHistory& sent,
                      const TTrayGraphStyle& style) {
    RecvHistory = received;
    SendHistory = sent;
    fPlanned.clear();
    switch (style.GraphIconKind) {
    case ikHistogram:
        DrawGraph(style);
        break;
    case ikThickBars:
        DrawBars(2, style);
        break;
    case ikThinBars:
        DrawBars(1, style);
        break;
    default:
        break;
    }
    // An unknown kind plans nothing, and an unchanged plan needs no paint; both return false.
    if (fPlanned.empty() || fPlanned == fPainted)
        return false;
    QPainter painter(&fImage);
    for (const TFill& fill : fPlanned)
        painter.fillRect(fill.Rect, ToQColor(fill.Color));
    // After the swap, fPainted holds what the image now shows. The old plan in fPlanned is cleared
    // by the next Draw.
    std::swap(fPainted, fPlanned);
    return true;
}

void TTrayGraph::AddFill(int x, int y, int width, int height, TColor color) {
    fPlanned.push_back({QRect(x, y, width, height), color});
}

void TTrayGraph::DrawFrame(const TTrayGraphStyle& style) {
    const int w = fImage.width(), h = fImage.height();
    // The whole image is filled in the text colour, then everything but its outer pixel in the
    // back colour, leaving a one-pixel border.
    AddFill(0, 0, w, h, style.TextColor);
    AddFill(1, 1, w - 2, h - 2, style.BackColor);
}

void TTrayGraph::DrawGraph(const TTrayGraphStyle& style) {
    DrawFrame(style);
    const int w = fImage.width(), h = fImage.height();
    // The inner area has h - 2 rows, and a full column leaves the top inner row empty. For
    // example, h = 16 gives 13 levels, so a full column spans rows 2 to 14.
    const int plotHeight = (h - 2) - 1;
    const uint64_t recvScale = GetScale(RecvHistory.RecentMax(style.MeanSamples), style);
    const uint64_t sendScale = GetScale(SendHistory.RecentMax(style.MeanSamples), style);
    // A column of `level` pixels standing on the bottom row of the plot.
    auto column = [&](int x, int level, TColor color) {
        if (level > 0)
            AddFill(x, h - 2 - level + 1, 1, level, color);
    };
    // Item 0 goes in the rightmost inner column, and item i in column w - 2 - i.
    for (int i = 0, x = w - 2; x >= 1; ++i, --x) {
        const uint64_t recv = RecvHistory.GetItem(i), send = SendHistory.GetItem(i);
        const int r = Level(recv, recvScale, plotHeight), s = Level(send, sendScale, plotHeight);
        // The taller column is drawn first and the shorter one over it, so both stay visible.
        // Equal levels give one column, coloured by the larger raw value, or in the text colour on
        // a tie.
        if (r > 0 && s < r) {
            column(x, r, style.RecvColor);
            column(x, s, style.SendColor);
        } else if (s > 0 && r < s) {
            column(x, s, style.SendColor);
            column(x, r, style.RecvColor);
        } else if (r > 0) {
            column(x, r,
                   recv > send   ? style.RecvColor
                   : send > recv ? style.SendColor
                                 : style.TextColor);
        }
    }
}

void TTrayGraph::DrawBars(int segmentHeight, const TTrayGraphStyle& style) {
    DrawFrame(style);
    const int w = fImage.width(), h = fImage.height();
    // For example, h = 16 gives (14 - 2) / 3 = 4 thick segments or 12 / 2 = 6 thin ones.
    const int segments = ((h - 2) - 2) / (segmentHeight + 1);
    // Bars show the recent average scaled against the recent maximum, unlike the histogram's
    // per-sample columns.
    const int r = Level(RecvHistory.RecentAverage(style.MeanSamples),
                        GetScale(RecvHistory.RecentMax(style.MeanSamples), style), segments);
    const int s = Level(SendHistory.RecentAverage(style.MeanSamples),
                        GetScale(SendHistory.RecentMax(style.MeanSamples), style), segments);
    // For example, w = 16 gives a half width of 5. The left bar covers x 2 to 6, and the right bar
    // covers x 8 to 13 with a width of 6.
    const int halfWidth = (w - 6) / 2;
    const int leftX = 2, leftWidth = halfWidth;
    const int rightX = w - 2 - halfWidth - 1, rightWidth = halfWidth + 1;
    // With DisplayOrder 0, received data goes in the left bar.
    const bool receivedLeft = style.DisplayOrder == 0;
    auto bar = [&](int count, bool left, TColor color) {
        for (int k = 0; k < count; ++k) {
            // Segment k's bottom edge is h - 2 - (segmentHeight + 1) * k. For example, h = 16,
            // thick: segment 0 covers rows 12 to 13 and segment 1 covers rows 9 to 10.
            const int lower = (h - 2) - (segmentHeight + 1) * k;
            AddFill(left ? leftX : rightX, lower - segmentHeight, left ? leftWidth : rightWidth,
                    segmentHeight, color);
        }
    };
    bar(s, !receivedLeft, style.SendColor);
    bar(r, receivedLeft, style.RecvColor);
}

namespace {

constexpr const char* kSymbolIcons[] = {"MAIN_ICON", "MAIN_ICON_MONO_DARK", "MAIN_ICON_MONO_LIGHT"};

} // namespace

TTrayGraphStyle TrayGraphStyleOf(const TSettingsValues& settings) {
    TTrayGraphStyle style;
    style.GraphIconKind = settings.GraphIconKind;
    style.BackColor = settings.BackColor;
    style.RecvColor = settings.RecvColor;
    style.SendColor = settings.SendColor;
    style.TextColor = settings.TextColor;
    style.DisplayOrder = settings.DisplayOrder;
    style.DisplayUnit = settings.DisplayUnit;
    style.DisplayFormat = settings.DisplayFormat;
    style.FixedScale = settings.FixedScale;
    // A negative fixed rate becomes 0, which GetScale treats as an automatic scale.
    style.FixedScaleByteRate = uint64_t(std::max<int64_t>(0, settings.FixedScaleByteRate()));
    // The sample count is clamped so it fits an int32_t.
    style.MeanSamples = int32_t(std::min<uint32_t>(settings.Hidden.MeanSamples, INT32_MAX));
    return style;
}

QImage TrayIconPicture(int kind, QSize size, bool deviceError) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const int w = size.width(), h = size.height();
    // The symbol is drawn at scale 1.0, as large as fits and placed at the top left, with its
    // proportions kept.
    SVGRenderer().RenderToCanvas(painter, QString::fromLatin1(kSymbolIcons[kind]),
                                 QRectF(0, 0, w, h), false, THorzAlign::Left, TVertAlign::Top, 1.0);
    if (deviceError)
        SVGRenderer().RenderToCanvas(painter, QStringLiteral("CLOSE"),
                                     QRectF(w / 2, h / 2, w / 2, h / 2), false, THorzAlign::Left,
                                     TVertAlign::Top, 1.0);
    return image;
}
