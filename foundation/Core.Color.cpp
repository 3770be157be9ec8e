/*
 * Resolves TColor values to RGB and converts them to and from QColor. A value with the high bit
 * set is mapped by RoleOf to a palette role and read from the Active group of the application
 * palette. Any other value keeps only its low 24 bits.
 */
#include "Core.Color.h"

#include <QGuiApplication>
#include <QPalette>

namespace {

QPalette::ColorRole RoleOf(TColor systemColor) {
    switch (systemColor) {
    case clWindowText:
        return QPalette::WindowText;
    case clBtnFace:
        return QPalette::Button;
    case clHighlight:
        return QPalette::Highlight;
    case clHighlightText:
        return QPalette::HighlightedText;
    case clGrayText:
        return QPalette::PlaceholderText;
    default:
        // Any unlisted system colour, including clWindow, resolves to the Base role.
        return QPalette::Base;
    }
}

} // namespace

TColor ColorToRGB(TColor color) {
    if ((color & 0x80000000u) == 0)
        return color & 0xFFFFFF;
    // Without a GUI application, for example in a console or test run, a default QPalette is used
    // instead.
    QPalette palette = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                           ? QGuiApplication::palette()
                           : QPalette();
    return FromQColor(palette.color(QPalette::Active, RoleOf(color)));
}

QColor ToQColor(TColor color) {
    TColor rgb = ColorToRGB(color);
    return QColor(Red(rgb), Green(rgb), Blue(rgb));
}

TColor FromQColor(const QColor& color) {
    return RGBToColor(color.red(), color.green(), color.blue());
}

double Luminance(TColor color) {
    TColor rgb = ColorToRGB(color);
    // The weights sum to 1, so the result lies between 0 and 255, for example 255 for white.
    return 0.3 * Red(rgb) + 0.59 * Green(rgb) + 0.11 * Blue(rgb);
}
