#pragma once

#include "Core.Common.h"

#include <QDate>
#include <QDateTime>

#include <functional>

// TDateTime <-> Qt. Day 0 is 1899-12-30 00:00 local time; 2024-01-01 is 45292.0.
TDateTime ToDateTime(const QDateTime& value);
TDateTime ToDateTime(const QDate& value);
QDateTime ToQDateTime(TDateTime value);
QDate ToQDate(TDateTime value);
// The time of day of a value.
QTime ToQTime(TDateTime value);

// Whole day (truncated toward zero, as stored day numbers are) and time of day.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
int HourOf(TDateTime value);

// The clock every part reads; tests replace it.
TDateTime Now();
TDateTime Today();
void SetClockForTesting(std::function<QDateTime()> clock);

// Unix time (seconds, UTC) to a local TDateTime.
TDateTime UnixToLocalDateTime(int64_t seconds);
