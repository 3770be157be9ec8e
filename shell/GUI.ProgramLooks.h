#pragma once

#include <QByteArray>

#include <optional>

// The looks that the program entry fixes for the whole application.

// Forms scale with the desktop only above 120 pixels per inch; up to exactly 120 they keep
// their size while their text follows the desktop's resolution.
bool FormScalingOn(int pixelsPerInch);
// The value of "Xft.dpi" in an X resource database as Qt's X platform reads it (a whole
// number above 0); nullopt when the database does not set it.
std::optional<int> XftDpiOf(const QByteArray& resources);
// The pixels per inch that Qt's X platform will use: the X resource "Xft.dpi" of the display,
// 96 where it is unset. nullopt where Qt will not use X or no X display can be reached
// (a Wayland session), and the desktop's own scaling holds.
std::optional<int> XDesktopPixelsPerInch();
// Before the QApplication is made: at 120 pixels per inch and below, windows are not scaled
// (a device-pixel ratio of 1).
void ApplyFormScaling();
// The X desktop's pixels per inch as ApplyFormScaling read them; nullopt before it ran or
// where it read none.
std::optional<int> StartPixelsPerInch();
// After the QApplication is made and before any window: push buttons show no glyph, in
// message boxes and button boxes too, whatever the desktop's theme says.
void HideButtonGlyphs();
