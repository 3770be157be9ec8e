#pragma once

#include <QRect>
#include <QString>

#include <optional>

class TSQLiteDBEx;

// A graph window's stored place in its adapter's ADAPTER row; a value is unset when it was
// never saved or the row is missing.
struct TGraphBounds {
    std::optional<int> Left;
    std::optional<int> Top;
    std::optional<int> Width;
    std::optional<int> Height;
};

// A graph window's stored options.
struct TGraphOptions {
    double FontScale = 1.0;
    bool Pinned = false; // opens when monitoring starts
    bool Locked = false; // cannot be moved or resized
};

// Each call takes the database lock for its statement.
TGraphBounds LoadGraphBounds(TSQLiteDBEx& db, const QString& adapterName);
void SaveGraphBounds(TSQLiteDBEx& db, const QString& adapterName, const QRect& bounds);
// Defaults when the row is missing; a stored font scale out of range is brought into range.
TGraphOptions LoadGraphOptions(TSQLiteDBEx& db, const QString& adapterName);
void SaveGraphOptions(TSQLiteDBEx& db, const QString& adapterName, const TGraphOptions& options);

// Where a graph window opens: the stored box when it is wholly set and lies within the desktop
// grown by 50 pixels on every side; otherwise half the primary screen wide and a quarter high,
// centred on it.
QRect PlaceGraphWindow(const TGraphBounds& stored, const QRect& desktop, const QRect& primary);

constexpr double kMinFontScale = 0.4;
constexpr double kMaxFontScale = 5.4;
constexpr double kFontScaleStep = 0.2;
// Within the bounds, rounded to one decimal.
double ClampFontScale(double scale);
// One step up (direction 1) or down (-1).
double StepFontScale(double scale, int direction);

constexpr int kMinAlpha = 25;
constexpr int kMaxAlpha = 255;
constexpr int kAlphaStep = 25;
// The window alpha of an opacity in per cent.
int OpacityAlpha(int percent);
// One step up (direction 1) or down (-1), kept within the bounds.
int StepAlpha(int alpha, int direction);
