/*
 * Converts TDateTime day numbers (whole days since 1899-12-30, with the fraction as the time of
 * day) to and from Qt's date types, and keeps a replaceable clock that Now and Today read. A
 * negative value keeps its day by truncation and its time by the absolute fraction, so -1.25 is
 * 1899-12-29 at 06:00.
 */
#include "Core.DateTime.h"

#include <cmath>

namespace {

const QDate kDayZero(1899, 12, 30);
constexpr double kMsecPerDay = 86400000.0;

// Empty until SetClockForTesting sets it; while it is empty, Now reads the system clock.
std::function<QDateTime()>& Clock() {
    static std::function<QDateTime()> clock;
    return clock;
}

} // namespace

TDateTime ToDateTime(const QDate& value) {
    return static_cast<double>(kDayZero.daysTo(value));
}

TDateTime ToDateTime(const QDateTime& value) {
    QTime time = value.time();
    return ToDateTime(value.date()) + time.msecsSinceStartOfDay() / kMsecPerDay;
}

QDate ToQDate(TDateTime value) {
    return kDayZero.addDays(static_cast<qint64>(std::trunc(value)));
}

QDateTime ToQDateTime(TDateTime value) {
    return QDateTime(ToQDate(value), ToQTime(value));
}

QTime ToQTime(TDateTime value) {
    double fraction = std::fabs(value - std::trunc(value));
    auto msec = static_cast<int>(std::nearbyint(fraction * kMsecPerDay));
    // A fraction just under one rounds to 86400000, which is no valid time, so it is held at
    // 23:59:59.999.
    msec = std::min(msec, static_cast<int>(kMsecPerDay) - 1);
    return QTime::fromMSecsSinceStartOfDay(msec);
}

TDateTime DateOf(TDateTime value) {
    return std::trunc(value);
}

TDateTime TimeOf(TDateTime value) {
    return std::fabs(value - std::trunc(value));
}

TDateTime EncodeDate(int year, int month, int day) {
    return ToDateTime(QDate(year, month, day));
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    return (((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMsecPerDay;
}

int HourOf(TDateTime value) {
    return ToQDateTime(value).time().hour();
}

TDateTime Now() {
    return ToDateTime(Clock() ? Clock()() : QDateTime::currentDateTime());
}

TDateTime Today() {
    return DateOf(Now());
}

void SetClockForTesting(std::function<QDateTime()> clock) {
    Clock() = std::move(clock);
}

TDateTime UnixToLocalDateTime(int64_t seconds) {
    return ToDateTime(QDateTime::fromSecsSinceEpoch(seconds).toLocalTime());
}
