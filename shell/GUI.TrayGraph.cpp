#include "GUI.TrayGraph.h"

#include "Core.Color.h"
#include "Core.Settings.h"
#include "GUI.SVGRenderer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

void TTrayGraph::SetSize(QSize size) {
    if (fImage.size() != size)
        fImage = QImage(size, QImage::Format_ARGB32);
}

uint64_t TTrayGraph::GetScale(uint64_t recentMax, const TTrayGraphStyle& style) {
    if (style.FixedScale && style.FixedScaleByteRate != 0)
        return style.FixedScaleByteRate;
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
    double level = std::nearbyint(double(value) / double(scale) * n);
    return static_cast<int>(std::min(double(n), level));
}

void TTrayGraph::Draw(const TSpeedHistory& received, const TSpeedHistory& sent,
                      const TTrayGraphStyle& style) {
    RecvHistory = received;
    SendHistory = sent;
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
}

void TTrayGraph::DrawFrame(const TTrayGraphStyle& style) {
    const int w = fImage.width(), h = fImage.height();
    QPainter painter(&fImage);
    painter.fillRect(0, 0, w, h, ToQColor(style.TextColor));
    painter.fillRect(1, 1, w - 2, h - 2, ToQColor(style.BackColor));
}

void TTrayGraph::DrawGraph(const TTrayGraphStyle& style) {
    DrawFrame(style);
    const int w = fImage.width(), h = fImage.height();
    const int plotHeight = (h - 2) - 1;
    const uint64_t recvScale = GetScale(RecvHistory.RecentMax(style.MeanSamples), style);
    const uint64_t sendScale = GetScale(SendHistory.RecentMax(style.MeanSamples), style);
    const QColor recvColor = ToQColor(style.RecvColor), sendColor = ToQColor(style.SendColor),
                 textColor = ToQColor(style.TextColor);
    QPainter painter(&fImage);
    // A column of `level` pixels standing on the bottom row of the plot.
    auto column = [&](int x, int level, const QColor& color) {
        if (level > 0)
            painter.fillRect(x, h - 2 - level + 1, 1, level, color);
    };
    for (int i = 0, x = w - 2; x >= 1; ++i, --x) {
        uint64_t received = RecvHistory.GetItem(i), sent = SendHistory.GetItem(i);
        int r = Level(received, recvScale, plotHeight), s = Level(sent, sendScale, plotHeight);
        if (r > 0 && s < r) {
            column(x, r, recvColor);
            column(x, s, sendColor);
        } else if (s > 0 && r < s) {
            column(x, s, sendColor);
            column(x, r, recvColor);
        } else if (r > 0) {
            column(x, r, received > sent ? recvColor : sent > received ? sendColor : textColor);
        }
    }
}

void TTrayGraph::DrawBars(int segmentHeight, const TTrayGraphStyle& style) {
    DrawFrame(style);
    const int w = fImage.width(), h = fImage.height();
    const uint64_t received = RecvHistory.RecentAverage(style.MeanSamples);
    const uint64_t sent = SendHistory.RecentAverage(style.MeanSamples);
    const int segments = ((h - 2) - 2) / (segmentHeight + 1);
    const int r =
        Level(received, GetScale(RecvHistory.RecentMax(style.MeanSamples), style), segments);
    const int s = Level(sent, GetScale(SendHistory.RecentMax(style.MeanSamples), style), segments);
    const int halfWidth = (w - 6) / 2;
    const int leftX = 2, leftWidth = halfWidth;
    const int rightX = w - 2 - halfWidth - 1, rightWidth = halfWidth + 1;
    const bool receivedLeft = style.DisplayOrder == 0;
    QPainter painter(&fImage);
    auto bar = [&](int count, bool left, const QColor& color) {
        for (int k = 0; k < count; ++k) {
            int lower = (h - 2) - (segmentHeight + 1) * k;
            painter.fillRect(left ? leftX : rightX, lower - segmentHeight,
                             left ? leftWidth : rightWidth, segmentHeight, color);
        }
    };
    bar(s, !receivedLeft, ToQColor(style.SendColor));
    bar(r, receivedLeft, ToQColor(style.RecvColor));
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
    style.FixedScaleByteRate = uint64_t(std::max<int64_t>(0, settings.FixedScaleByteRate()));
    style.MeanSamples = int32_t(std::min<uint32_t>(settings.Hidden.MeanSamples, INT32_MAX));
    return style;
}

QImage TrayIconPicture(int kind, QSize size, bool deviceError) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const int w = size.width(), h = size.height();
    SVGRenderer().RenderToCanvas(painter, QString::fromLatin1(kSymbolIcons[kind]),
                                 QRectF(0, 0, w, h), false, THorzAlign::Left, TVertAlign::Top, 1.0);
    if (deviceError)
        SVGRenderer().RenderToCanvas(painter, QStringLiteral("CLOSE"),
                                     QRectF(w / 2, h / 2, w / 2, h / 2), false, THorzAlign::Left,
                                     TVertAlign::Top, 1.0);
    return image;
}
