#pragma once

#include "OSUtil.h"

#include "Core.Color.h"

class TPlatformOSUtil final : public TOSUtil {
public:
    bool IsAdmin() const override;
    bool IsDarkTheme() const override;
    QString UserName() const override;
    QString ComputerName() const override;
    QString ConfigDir() const override;
    QSize SmallIconSize() const override { return {16, 16}; }
    int FirstDayOfWeek() const override { return 1; }
    bool GetDiskSpace(const QString& path, uint64_t& available, uint64_t& total) const override;
    bool IsDirWritable(const QString& dir) const override;
    QString ExpandEnvVars(const QString& text) const override;
    bool GetFileInfo(const QString& path, TDateTime& changed, TDateTime& modified,
                     int64_t& size) const override;
};

// Hue in degrees 0..360, saturation and lightness in percent 0..100.
struct THSL {
    double Hue = 0;
    double Saturation = 0;
    double Lightness = 0;
};

THSL ColorToHSL(TColor color);
TColor HSLToColor(const THSL& hsl);
TColor DeriveGradientColor(TColor background);
TColor BlendColors(TColor first, TColor second, int percentOfFirst);
TColor LightenColor(TColor color, int percent);
TColor DarkenColor(TColor color, int percent);
