#include "Core.DateFormat.h"

#include "Core.DateTime.h"

#include <QList>

#include <algorithm>

namespace {

// Builds a Qt format: tokens as they are, literal runs quoted so that no letter of them is
// taken for a Qt token.
class TQtFormatBuilder {
public:
    void Token(const QString& token) {
        FlushLiteral();
        fOut += token;
    }
    void Literal(QStringView text) { fLiteral += text; }
    QString Result() {
        FlushLiteral();
        return fOut;
    }

private:
    void FlushLiteral() {
        if (fLiteral.isEmpty())
            return;
        fOut += QLatin1Char('\'');
        fOut += QString(fLiteral).replace(QLatin1Char('\''), QLatin1String("''"));
        fOut += QLatin1Char('\'');
        fLiteral.clear();
    }

    QString fOut;
    QString fLiteral;
};

// The first character of the locale's short date format that is neither a letter nor a
// quote: the date separator.
QString DateSeparator(const QLocale& locale) {
    for (QChar c : locale.dateFormat(QLocale::ShortFormat))
        if (!c.isLetter() && c != QLatin1Char('\''))
            return QString(c);
    return QStringLiteral("/");
}

qsizetype RunLength(QStringView format, qsizetype at) {
    QChar letter = format[at].toLower();
    qsizetype end = at;
    while (end < format.size() && format[end].toLower() == letter)
        ++end;
    return end - at;
}

QString Repeat(char letter, qsizetype count) {
    return QString(count, QLatin1Char(letter));
}

// The twelve-hour marker starting at `at`, or nothing; `length` receives its length.
QString AmPmMarker(QStringView format, qsizetype at, qsizetype& length) {
    for (QStringView marker : {u"am/pm", u"a/p"}) {
        if (format.mid(at, marker.size()).compare(marker, Qt::CaseInsensitive) == 0) {
            length = marker.size();
            return format[at].isUpper() ? QStringLiteral("AP") : QStringLiteral("ap");
        }
    }
    return {};
}

} // namespace

QString ToQtDateFormat(const QString& format, const QLocale& locale) {
    TQtFormatBuilder out;
    bool afterHour = false;
    qsizetype i = 0;
    while (i < format.size()) {
        QChar c = format[i];
        char letter = c.toLower().toLatin1();
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            qsizetype close = format.indexOf(c, i + 1);
            if (close < 0)
                close = format.size();
            out.Literal(QStringView(format).mid(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (c == QLatin1Char('/')) {
            out.Literal(DateSeparator(locale));
            ++i;
            continue;
        }
        qsizetype length = 1;
        QString token;
        bool hour = false;
        switch (letter) {
        case 'd':
            length = RunLength(format, i);
            if (length <= 4)
                token = Repeat('d', length);
            else
                token = locale.dateFormat(length == 5 ? QLocale::ShortFormat : QLocale::LongFormat);
            break;
        case 'm':
            length = RunLength(format, i);
            token = afterHour && length <= 2 ? Repeat('m', length)
                                             : Repeat('M', std::min<qsizetype>(length, 4));
            break;
        case 'y':
            length = RunLength(format, i);
            token = length <= 2 ? QStringLiteral("yy") : QStringLiteral("yyyy");
            break;
        case 'h':
            length = RunLength(format, i);
            token = length == 1 ? QStringLiteral("h") : QStringLiteral("hh");
            hour = true;
            break;
        case 'n':
        case 's':
            length = RunLength(format, i);
            token = Repeat(letter == 'n' ? 'm' : 's', std::min<qsizetype>(length, 2));
            break;
        case 'z':
            length = RunLength(format, i);
            token = QStringLiteral("zzz");
            break;
        case 't':
            length = RunLength(format, i);
            token = locale.timeFormat(length == 1 ? QLocale::ShortFormat : QLocale::LongFormat);
            break;
        case 'c':
            token = locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') +
                    locale.timeFormat(QLocale::LongFormat);
            break;
        case 'a':
            token = AmPmMarker(format, i, length);
            break;
        default:
            break;
        }
        if (token.isEmpty()) {
            out.Literal(QStringView(format).mid(i, 1));
        } else {
            out.Token(token);
            afterHour = hour;
        }
        i += length;
    }
    return out.Result();
}

namespace {

// True when a Qt format shows the time zone (an unquoted 't').
bool ShowsTimeZone(const QString& qtFormat) {
    bool quoted = false;
    for (QChar c : qtFormat) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('t'))
            return true;
    }
    return false;
}

} // namespace

// The fields are formatted as they stand; only a format that shows the time zone needs the
// value as local time, whose conversion costs more than the formatting itself.
QString FormatDateTime(const QString& format, TDateTime value) {
    return TDateTimeFormat(format).Format(value);
}

namespace {

// A field (a run of one date letter) or literal text: one character, or a quoted text whole.
struct TPatternToken {
    QString Text;
    bool Field = false;
};

QList<TPatternToken> PatternTokens(const QString& pattern) {
    QList<TPatternToken> tokens;
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        qsizetype end = i + 1;
        if (c == u'\'') {
            while (end < pattern.size() && pattern[end] != u'\'')
                ++end;
            end = std::min(end + 1, pattern.size());
        } else if (c.isLetter() && c.unicode() < 128) {
            while (end < pattern.size() && pattern[end] == c)
                ++end;
        }
        tokens.append({pattern.mid(i, end - i), c.isLetter() && c.unicode() < 128});
        i = end;
    }
    return tokens;
}

QString JoinPattern(const QList<TPatternToken>& tokens) {
    QString pattern;
    for (const TPatternToken& token : tokens)
        pattern += token.Text;
    return pattern;
}

bool IsMonthName(const TPatternToken& token) {
    return token.Field &&
           (token.Text == QLatin1String("MMM") || token.Text == QLatin1String("MMMM"));
}

// The format with its month names replaced by the given month's names that stand alone.
QString WithStandaloneMonth(const QList<TPatternToken>& tokens, const QLocale& locale, int month) {
    TQtFormatBuilder out;
    bool afterQuoted = false;
    for (const TPatternToken& token : tokens) {
        const bool quoted = token.Text.startsWith(QLatin1Char('\''));
        if (IsMonthName(token)) {
            out.Literal(locale.standaloneMonthName(
                month, token.Text.size() == 3 ? QLocale::ShortFormat : QLocale::LongFormat));
        } else if (quoted) {
            // Two quotes in a row stand for one: between quoted runs or as a run of their own.
            const bool closed = token.Text.size() > 1 && token.Text.endsWith(QLatin1Char('\''));
            const QString text = token.Text.mid(1, token.Text.size() - 1 - (closed ? 1 : 0));
            if (afterQuoted || text.isEmpty())
                out.Literal(u"'");
            out.Literal(text);
        } else if (token.Field) {
            out.Token(token.Text);
        } else {
            out.Literal(token.Text);
        }
        afterQuoted = quoted;
    }
    return out.Result();
}

// Qt's month names in a date format are the forms that go with a day, the genitive in
// Russian or Polish ("декабря"). A month without a day takes the name that stands alone
// ("декабрь 2026"): for such a format, the format of each month; none for any other format.
QStringList StandaloneMonthFormats(const QString& qtFormat, const QLocale& locale) {
    const QList<TPatternToken> tokens = PatternTokens(qtFormat);
    const bool withDay = std::any_of(tokens.begin(), tokens.end(), [](const TPatternToken& token) {
        return token.Field &&
               (token.Text == QLatin1String("d") || token.Text == QLatin1String("dd"));
    });
    if (withDay || std::none_of(tokens.begin(), tokens.end(), IsMonthName))
        return {};
    QStringList formats;
    for (int month = 1; month <= 12; ++month)
        formats.append(WithStandaloneMonth(tokens, locale, month));
    return formats;
}

} // namespace

TDateTimeFormat::TDateTimeFormat(const QString& format)
    : fQtFormat(ToQtDateFormat(format, fLocale)),
      fStandaloneMonthFormats(StandaloneMonthFormats(fQtFormat, fLocale)),
      fTimeZone(ShowsTimeZone(fQtFormat)) {}

QString TDateTimeFormat::Format(TDateTime value) const {
    const QDate date = ToQDate(value);
    const QString& format = fStandaloneMonthFormats.isEmpty() || !date.isValid()
                                ? fQtFormat
                                : fStandaloneMonthFormats[date.month() - 1];
    if (!fTimeZone)
        return fLocale.toString(QDateTime(date, ToQTime(value), Qt::UTC), format);
    return fLocale.toString(ToQDateTime(value), format);
}

QString ShortDateFormat(const QLocale& locale) {
    QList<TPatternToken> tokens = PatternTokens(locale.dateFormat(QLocale::ShortFormat));
    for (TPatternToken& token : tokens)
        if (token.Field && token.Text == QLatin1String("yy"))
            token.Text = QStringLiteral("yyyy");
    return JoinPattern(tokens).trimmed();
}
