#pragma once

#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

enum class THorzAlign { Left, Right, Center };
enum class TVertAlign { Top, Center, Bottom };

// Draws the named SVG resources (":/svg/NAME") at the resolution needed; caches nothing.
class TSVGRenderer {
public:
    // Draws the drawing as large as it fits in target (logical pixels), proportions kept,
    // placed by the alignments; scale is the painter's device pixel ratio.
    void RenderToCanvas(QPainter& painter, const QString& name, const QRectF& target, bool greyed,
                        THorzAlign horz, TVertAlign vert, double scale) const;
    // The same into a widget's whole client rectangle; call from its paintEvent.
    void RenderToControl(QWidget& control, const QString& name, bool greyed, THorzAlign horz,
                         TVertAlign vert) const;
    // A transparent picture of size x scale device pixels holding the placed drawing.
    QImage RenderToImage(const QString& name, QSizeF size, bool greyed, THorzAlign horz,
                         TVertAlign vert, double scale) const;
    // The drawing as a square icon of that many logical pixels, sharp at single and double
    // density.
    QIcon RenderToIcon(const QString& name, int size) const;

    static bool Exists(const QString& name);
};

// Turns a picture grey in place, keeping its transparency (held premultiplied afterwards).
void ToGrey(QImage& image);

// The process-wide renderer.
TSVGRenderer& SVGRenderer();
