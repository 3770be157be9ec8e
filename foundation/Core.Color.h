#pragma once

#include "Core.Common.h"

#include <QColor>

// System colours: the high byte 0x80 and the index of the palette entry.
constexpr TColor clWindow = 0x80000005;
constexpr TColor clWindowText = 0x80000008;
constexpr TColor clBtnFace = 0x8000000F;
constexpr TColor clHighlight = 0x8000000D;
constexpr TColor clHighlightText = 0x8000000E;
constexpr TColor clGrayText = 0x80000011;

constexpr TColor RGBToColor(uint8_t r, uint8_t g, uint8_t b) {
    return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}
constexpr uint8_t Red(TColor c) {
    return c & 0xFF;
}
constexpr uint8_t Green(TColor c) {
    return (c >> 8) & 0xFF;
}
constexpr uint8_t Blue(TColor c) {
    return (c >> 16) & 0xFF;
}

// Resolves a system colour through the application palette; RGB colours pass unchanged.
TColor ColorToRGB(TColor color);
QColor ToQColor(TColor color);
TColor FromQColor(const QColor& color);

// 0.3 R + 0.59 G + 0.11 B of the resolved colour.
double Luminance(TColor color);
