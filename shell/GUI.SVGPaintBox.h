#pragma once

#include "GUI.SVGRenderer.h"

#include <QWidget>

// A control that shows one named SVG drawing, placed by its alignments, at any size.
class TSVGPaintBox : public QWidget {
    Q_OBJECT
public:
    TSVGPaintBox(const QString& svgName, THorzAlign horz, TVertAlign vert,
                 QWidget* parent = nullptr);

    QString SVGName() const { return fSVGName; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString fSVGName;
    THorzAlign fHorz;
    TVertAlign fVert;
};
