#pragma once

#include "Core.Common.h"

#include <QLocale>
#include <QString>
#include <QStringList>

// Date and time formats are written in the classic letter set, which differs from Qt's:
//   d dd ddd dddd   day, two-digit day, short and long day name
//   ddddd dddddd    the locale's short and long date format
//   m mm mmm mmmm   month, two-digit month, short and long month name
//                   (m and mm right after an hour letter are minutes)
//   yy yyyy         two- and four-digit year
//   h hh n nn s ss  hour, minute, second (n is the minute)
//   z zzz           milliseconds
//   t tt c          the locale's short time, long time, short date + long time
//   am/pm a/p       twelve-hour clock with the marker in the letters' case
//   /               the locale's date separator
//   "..." '...'     literal text
// Letters are case-insensitive; everything else is literal.

// The same format in Qt's letters, the locale's formats expanded from `locale`.
QString ToQtDateFormat(const QString& format, const QLocale& locale = QLocale());

// The value formatted by the classic letter set in the default locale: its formats and its
// names of months and days, whatever the program's language.
QString FormatDateTime(const QString& format, TDateTime value);

// FormatDateTime with the format translated and the locales read once, for many values.
class TDateTimeFormat {
public:
    explicit TDateTimeFormat(const QString& format);
    QString Format(TDateTime value) const;

private:
    QLocale fLocale;
    QString fQtFormat;
    // For a format whose month names have no day beside them: its twelve monthly formats
    // with the names that stand alone.
    QStringList fStandaloneMonthFormats;
    bool fTimeZone;
};

// The locale's short date format in Qt's letters, with a four-digit year ("dd.MM.yyyy" in
// German, "yyyy/MM/dd" in Japanese): for date fields the user reads and types into.
QString ShortDateFormat(const QLocale& locale);
