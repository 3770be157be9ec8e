/*
 * Turns byte counts, rates, durations and dates into display text through one lazily made shared
 * formatter. Each public call takes one snapshot of the display settings and passes it to free
 * helpers. Volume and the rate helpers pick a unit power, fixed or automatic. Scaled and
 * WriteNumber then divide, choose the decimals and write the number in the default locale with a
 * translated unit name. Relative dates go through TRelativeDateFormat.
 */
#include "Core.Formatter.h"

#include "Core.DateFormat.h"
#include "Core.DateTime.h"
#include "Core.Lang.h"
#include "Core.Settings.h"

#include <QLocale>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// The formatter is made on the first Instance call and destroyed by FreeInstance, both under this
// lock; a later Instance call makes a new one.
std::mutex gInstanceLock;
std::unique_ptr<TFormatter> gInstance;

// Unit names by power of the unit step; rates never show below kilo.
const char* const kByteUnits[] = {"bytes", "KB", "MB", "GB", "TB"};
// Index 0 is never read: AutomaticPower never returns less than 1, and a power of 0 from RatePower
// gives empty text before any lookup.
const char* const kBitUnits[] = {nullptr, "kbit", "Mbit", "Gbit"};
constexpr int kLargestByteUnit = 4;
constexpr int kLargestBitUnit = 3;

QString UnitName(const char* name) {
    return Language().Translate(QString::fromLatin1(name));
}

uint64_t Power(uint64_t base, int exponent) {
    uint64_t result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= base;
    return result;
}

// The largest power of step, from 1 up to maxPower, that value reaches (at least 1).
int AutomaticPower(uint64_t value, uint64_t step, int maxPower) {
    // Starting at 1 keeps rates below one step in the kilo unit, so 500 B/s shows as 0.5 KB. With
    // step 1024, 5,000,000 reaches 1024^2 = 1,048,576 but not 1024^3, so the power is 2.
    int power = 1;
    while (power < maxPower && value >= Power(step, power + 1))
        ++power;
    return power;
}

QString WithPrefix(const QString& prefix, const QString& text) {
    return prefix.isEmpty() ? text : prefix + QLatin1Char(' ') + text;
}

uint64_t VolumeBaseOf(const TDisplaySettings& display) {
    return display.VolumeMult == 1 ? 1000 : 1024;
}

TNumberFormat NumberFormatOf(const TDisplaySettings& display, double value) {
    // A negative count of decimals counts as automatic; more than a double carries, as the most.
    int automatic = value < 10.0 ? 1 : 0;
    // Example: with 0 decimals set, 9.5 gets one decimal and 12.3 gets none; with 3 set, every
    // value gets three.
    int decimals = std::min(display.NumberOfDecimals, kMaxNumberOfDecimals);
    return {decimals > 0 ? decimals : automatic, display.ThousandSeparator};
}

QString GroupDigits(const TDisplaySettings& display, QString digits) {
    if (!display.ThousandSeparator)
        return digits;
    // Separators go in from the right of the bare digits: "1234567" gets them before positions 4
    // and 1, giving 1,234,567 with a comma.
    QString separator = QLocale().groupSeparator();
    for (qsizetype pos = digits.size() - 3; pos > 0; pos -= 3)
        digits.insert(pos, separator);
    return digits;
}

QString WriteNumber(double value, TNumberFormat format, const char* unit) {
    QLocale locale;
    if (!format.Grouped)
        locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', format.Decimals) + QLatin1Char(' ') + UnitName(unit);
}

// value / step^power with the unit of that power, in the automatic number format.
QString Scaled(const TDisplaySettings& display, uint64_t value, uint64_t step, int power,
               const char* const units[]) {
    double scaled = static_cast<double>(value) / static_cast<double>(Power(step, power));
    return WriteNumber(scaled, NumberFormatOf(display, scaled), units[power]);
}

QString PlainBytes(const TDisplaySettings& display, uint64_t bytes) {
    return GroupDigits(display, QString::number(bytes)) + QLatin1Char(' ') + UnitName("bytes");
}

QString Volume(const TDisplaySettings& display, uint64_t bytes) {
    uint64_t base = VolumeBaseOf(display);
    int fixedPower = 0;
    switch (display.VolumeUnit) {
    case 0:
        // Below 1024 bytes the text is plain bytes for either kilo size. Example with kilo 1000:
        // 1,000,000 bytes is below 1024^2, so power 1 is chosen and the text is 1000 KB; with kilo
        // 1024 it is 977 KB.
        if (bytes < 1024)
            return PlainBytes(display, bytes);
        // The unit changes at powers of 1024 whatever the size of a kilo.
        return Scaled(display, bytes, base, AutomaticPower(bytes, 1024, kLargestByteUnit),
                      kByteUnits);
    // Fixed units always show two decimals, whatever NumberOfDecimals says.
    case 1:
        fixedPower = 3;
        break;
    case 2:
        fixedPower = 2;
        break;
    case 3:
        fixedPower = 1;
        break;
    case 4:
        return PlainBytes(display, bytes);
    case 5:
        fixedPower = 4;
        break;
    default:
        return {};
    }
    double scaled = static_cast<double>(bytes) / static_cast<double>(Power(base, fixedPower));
    return WriteNumber(scaled, {2, display.ThousandSeparator}, kByteUnits[fixedPower]);
}

// The automatic or the configured power of a rate unit; 0 for a format that names none.
int RatePower(const TDisplaySettings& display, uint64_t rate, uint64_t step, int maxPower) {
    // A DisplayFormat of 4 or more gives 0, which ByteSpeed and BitSpeed turn into empty text.
    if (display.DisplayFormat == 0)
        return AutomaticPower(rate, step, maxPower);
    return display.DisplayFormat <= 3 ? display.DisplayFormat : 0;
}

QString ByteSpeed(const TDisplaySettings& display, uint64_t bytesPerSecond) {
    int power = RatePower(display, bytesPerSecond, 1024, kLargestByteUnit);
    return power == 0 ? QString() : Scaled(display, bytesPerSecond, 1024, power, kByteUnits);
}

QString BitSpeed(const TDisplaySettings& display, uint64_t bitsPerSecond) {
    int power = RatePower(display, bitsPerSecond, 1000, kLargestBitUnit);
    return power == 0 ? QString() : Scaled(display, bitsPerSecond, 1000, power, kBitUnits);
}

QString TwoDigits(int64_t value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

TFormatter& TFormatter::Instance() {
    std::lock_guard lock(gInstanceLock);
    if (!gInstance)
        gInstance = std::make_unique<TFormatter>();
    return *gInstance;
}

void TFormatter::FreeInstance() {
    std::lock_guard lock(gInstanceLock);
    // References returned by earlier Instance calls must not be used after this.
    gInstance.reset();
}

TDisplaySettings TFormatter::DisplaySettings() {
    // All six values come from one Read call, so a single call never mixes values from before and
    // after a settings change.
    return TSettings::Instance().Read([](const TSettingsValues& values) {
        return TDisplaySettings{values.VolumeUnit,
                                values.DisplayFormat,
                                values.DisplayUnit,
                                values.Hidden.NumberOfDecimals,
                                values.Hidden.ThousandSeparator,
                                values.Hidden.VolumeMult};
    });
}

uint64_t TFormatter::VolumeBase() const {
    return VolumeBaseOf(DisplaySettings());
}

TNumberFormat TFormatter::NumberFormat(double value) const {
    return NumberFormatOf(DisplaySettings(), value);
}

QString TFormatter::InsertThousandSeparators(const QString& digits) const {
    return GroupDigits(DisplaySettings(), digits);
}

QString TFormatter::FormatVolume(uint64_t bytes, const QString& prefix, uint64_t minimum) const {
    if (bytes < minimum)
        return {};
    return WithPrefix(prefix, Volume(DisplaySettings(), bytes));
}

QString TFormatter::FormatSpeed(uint64_t bytesPerSecond, const QString& prefix,
                                uint64_t minimum) const {
    if (bytesPerSecond < minimum)
        return {};
    TDisplaySettings display = DisplaySettings();
    QString text;
    // Bit rates are the byte rate times 8, stepped by 1000 from kbit to Gbit; byte rates step by
    // 1024 up to TB.
    if (display.DisplayUnit == 0)
        text = ByteSpeed(display, bytesPerSecond);
    else if (display.DisplayUnit == 1)
        text = BitSpeed(display, bytesPerSecond * 8);
    return WithPrefix(prefix, text);
}

QString TFormatter::FormatByteSpeed(uint64_t bytesPerSecond) const {
    return ByteSpeed(DisplaySettings(), bytesPerSecond);
}

QString TFormatter::FormatBitSpeed(uint64_t bitsPerSecond) const {
    return BitSpeed(DisplaySettings(), bitsPerSecond);
}

QString TFormatter::FormatDuration(int32_t seconds) const {
    // A negative duration shows its sign once, in front.
    int64_t total = seconds;
    // total is 64-bit, so negating the smallest int32 cannot overflow.
    QString sign = total < 0 ? QStringLiteral("-") : QString();
    total = total < 0 ? -total : total;
    // Example: -3725 gives minutes 62 % 60 = 2 and seconds 5, and with the hour 1 in front the
    // text is -01:02:05. Hours are only padded, so 100 hours shows as 100.
    QString minutesAndSeconds =
        TwoDigits(total / 60 % 60) + QLatin1Char(':') + TwoDigits(total % 60);
    if (total < 3600)
        return sign + minutesAndSeconds;
    return sign + TwoDigits(total / 3600) + QLatin1Char(':') + minutesAndSeconds;
}

QString TFormatter::FormatDate(TDateTime date, bool relative) const {
    // Each relative call makes a new TRelativeDateFormat, which reads today again.
    if (relative)
        return TRelativeDateFormat().Format(date);
    return FormatDateTime(QStringLiteral("ddddd"), date);
}

QString TFormatter::FormatDateAndTime(TDateTime dateTime, bool relative) const {
    return FormatDate(dateTime, relative) + QLatin1Char(' ') +
           FormatDateTime(QStringLiteral("t"), dateTime);
}

// An object kept past midnight still treats its construction day as Today.
TRelativeDateFormat::TRelativeDateFormat() : fToday(Today()), fShortDate(QStringLiteral("ddddd")) {}

QString TRelativeDateFormat::Format(TDateTime date) const {
    // Only the day part counts. Any time on that day is Today and the day before is Yesterday.
    // Every other date, future ones included, gets the short date.
    const TDateTime day = DateOf(date);
    if (day == fToday)
        return Language().Translate(QStringLiteral("Today"));
    if (day == fToday - 1)
        return Language().Translate(QStringLiteral("Yesterday"));
    return fShortDate.Format(date);
}
