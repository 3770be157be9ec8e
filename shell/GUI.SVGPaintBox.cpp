/*
 * Paints the named SVG into itself on every paint event, placed by the alignment set at
 * construction.
 */
#include "GUI.SVGPaintBox.h"

TSVGPaintBox::TSVGPaintBox(const QString& svgName, THorzAlign horz, TVertAlign vert,
                           QWidget* parent)
    : QWidget(parent), fSVGName(svgName), fHorz(horz), fVert(vert) {}

void TSVGPaintBox::paintEvent(QPaintEvent*) {
    SVGRenderer().RenderToControl(*this, fSVGName, false, fHorz, fVert);
}
