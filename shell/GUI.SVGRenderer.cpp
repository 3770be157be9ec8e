/*
 * Renders named SVG resources from the ":/svg/" prefix into images, icons, painters and widgets.
 * RenderToImage does the work for all of them. It sizes a transparent image in device pixels and
 * fits the drawing with PlaceInside, keeping its proportions. It can grey the result, and it tags
 * the image with its device pixel ratio. RenderToIcon and RenderToCanvas call it and collect or
 * draw its result. Nothing is kept between calls, so each one reloads and rasterises the SVG
 * again.
 */
#include "GUI.SVGRenderer.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QWidget>

#include <cmath>

namespace {

QString ResourcePath(const QString& name) {
    return QStringLiteral(":/svg/") + name;
}

// A drawing with an empty default size fills the whole box. Otherwise it is scaled to fit with its
// aspect ratio kept. For example, a 100x50 drawing in a 40x40 box becomes 40x20. Vertically
// centred, that gives y = (40 - 20) / 2 = 10; bottom-aligned, y = 40 - 20 = 20.
QRectF PlaceInside(QSizeF drawing, QRectF box, THorzAlign horz, TVertAlign vert) {
    QSizeF fitted =
        drawing.isEmpty() ? box.size() : drawing.scaled(box.size(), Qt::KeepAspectRatio);
    double x = box.left(), y = box.top();
    if (horz == THorzAlign::Right)
        x = box.right() - fitted.width();
    else if (horz == THorzAlign::Center)
        x += (box.width() - fitted.width()) / 2;
    if (vert == TVertAlign::Bottom)
        y = box.bottom() - fitted.height();
    else if (vert == TVertAlign::Center)
        y += (box.height() - fitted.height()) / 2;
    return QRectF(QPointF(x, y), fitted);
}

} // namespace

void ToGrey(QImage& image) {
    // The conversion fixes the 32-bit pixel layout that the QRgb scanline cast below relies on.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The channels are premultiplied already, so their grey is too: it never exceeds
            // alpha and must not be multiplied by it again.
            const int grey = qGray(line[x]);
            line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
        }
    }
}

bool TSVGRenderer::Exists(const QString& name) {
    return QFile::exists(ResourcePath(name));
}

QImage TSVGRenderer::RenderToImage(const QString& name, QSizeF size, bool greyed, THorzAlign horz,
                                   TVertAlign vert, double scale) const {
    // Device pixels are rounded. For example, 16.5x16 logical pixels at scale 1.5 gives 24.75 → 25
    // and 24.
    QSize pixels(static_cast<int>(std::nearbyint(size.width() * scale)),
                 static_cast<int>(std::nearbyint(size.height() * scale)));
    // Expanding to at least 1x1 keeps a zero or negative size a valid image. Such an image is
    // returned transparent by the check below.
    QImage image(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer svg(ResourcePath(name));
    // A missing or unreadable resource gives a transparent image rather than an error.
    if (!svg.isValid() || pixels.isEmpty())
        return image;
    {
        // The painter lives in its own scope so that it has finished before ToGrey rewrites the
        // pixels.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter,
                   PlaceInside(svg.defaultSize(), QRectF(QPointF(), QSizeF(pixels)), horz, vert));
    }
    if (greyed)
        ToGrey(image);
    // With the ratio set, the image's logical size is size again, so drawImage and QIcon treat it
    // as a high-density picture.
    image.setDevicePixelRatio(scale);
    return image;
}

QIcon TSVGRenderer::RenderToIcon(const QString& name, int size) const {
    QIcon icon;
    // The icon gets two renderings, at 1x and 2x device pixels, each tagged with its own ratio.
    for (double scale : {1.0, 2.0})
        icon.addPixmap(QPixmap::fromImage(RenderToImage(
            name, QSizeF(size, size), false, THorzAlign::Center, TVertAlign::Center, scale)));
    return icon;
}

void TSVGRenderer::RenderToCanvas(QPainter& painter, const QString& name, const QRectF& target,
                                  bool greyed, THorzAlign horz, TVertAlign vert,
                                  double scale) const {
    QImage image = RenderToImage(name, target.size(), greyed, horz, vert, scale);
    // drawImage maps the image onto target. On a device whose ratio equals scale, this maps one
    // image pixel to one device pixel.
    painter.drawImage(target, image);
}

void TSVGRenderer::RenderToControl(QWidget& control, const QString& name, bool greyed,
                                   THorzAlign horz, TVertAlign vert) const {
    QPainter painter(&control);
    RenderToCanvas(painter, name, control.rect(), greyed, horz, vert, control.devicePixelRatioF());
}

// The function-local static is built on the first call and shared afterwards.
TSVGRenderer& SVGRenderer() {
    static TSVGRenderer renderer;
    return renderer;
}
