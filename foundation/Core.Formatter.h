#pragma once

#include "Core.Common.h"
#include "Core.DateFormat.h"

#include <QString>

#include <cstdint>

// The display settings the formatter reads, taken together at the start of each call.
struct TDisplaySettings {
    uint8_t VolumeUnit = 0;       // 0 automatic, 1 GB, 2 MB, 3 KB, 4 bytes, 5 TB
    uint8_t DisplayFormat = 0;    // rates: 0 automatic, 1 kilo, 2 mega, 3 giga
    uint8_t DisplayUnit = 0;      // rates in 0 bytes, 1 bits per second
    int32_t NumberOfDecimals = 0; // 0 (or negative) automatic, at most kMaxNumberOfDecimals
    bool ThousandSeparator = false;
    uint8_t VolumeMult = 0; // 1: kilo is 1000, else 1024
};

// How one scaled number is written.
struct TNumberFormat {
    int Decimals = 0;
    bool Grouped = false; // with the locale's thousand separators
};

// Turns byte counts, rates, durations and dates into display texts. Every call reads the
// display settings afresh (under the settings lock, so any thread may call), numbers follow
// the default locale's separators and unit names pass through the translation dictionary.
// Numbers round by their exact binary value, exact halves away from zero (10.5 KB with no
// decimals shows as 11 KB, 1.25 KB with one decimal as 1.3 KB).
class TFormatter {
public:
    static TFormatter& Instance();
    static void FreeInstance();

    // The current display settings.
    static TDisplaySettings DisplaySettings();

    // 1000 when VolumeMult is 1, else 1024.
    uint64_t VolumeBase() const;
    // Automatic decimals: one below 10, none from 10 on.
    TNumberFormat NumberFormat(double value) const;
    // The digits grouped by threes when ThousandSeparator is set.
    QString InsertThousandSeparators(const QString& digits) const;

    // An amount of data; empty when bytes is below minimum. A non-empty prefix goes in
    // front with a blank.
    QString FormatVolume(uint64_t bytes, const QString& prefix = {}, uint64_t minimum = 0) const;
    // A rate in the configured unit, without "/s"; empty when below minimum.
    QString FormatSpeed(uint64_t bytesPerSecond, const QString& prefix = {},
                        uint64_t minimum = 0) const;
    // KB, MB, GB or TB (never plain bytes).
    QString FormatByteSpeed(uint64_t bytesPerSecond) const;
    // kbit, Mbit or Gbit.
    QString FormatBitSpeed(uint64_t bitsPerSecond) const;
    // mm:ss below an hour, else hh:mm:ss with the hours not limited to 23.
    QString FormatDuration(int32_t seconds) const;
    // The locale's short date, or "Today"/"Yesterday" when relative.
    QString FormatDate(TDateTime date, bool relative) const;
    // FormatDate, a blank and the locale's short time.
    QString FormatDateAndTime(TDateTime dateTime, bool relative) const;
};

// Dates as FormatDate writes them relative, for many rows: today and the short date format
// are read once, when it is made.
class TRelativeDateFormat {
public:
    TRelativeDateFormat();
    QString Format(TDateTime date) const;

private:
    TDateTime fToday;
    TDateTimeFormat fShortDate;
};
