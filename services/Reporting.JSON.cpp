/*
 * Writes a report as one JSON document, {"tables": [{"id", "caption", "records": [...], "summary":
 * {...}}]}. TJsonWriter keeps a stack of open objects and arrays and writes the comma and
 * indentation before each member. It allows only objects inside arrays and name-value pairs inside
 * objects. A value of decimal digits, with an optional sign, that fits in 64 bits goes out as a
 * bare number; anything else goes out as an escaped string.
 */
#include "Reporting.JSON.h"

namespace {

void AppendEscaped(QString& out, QChar c) {
    switch (c.unicode()) {
    case u'"':
        out += QLatin1String("\\\"");
        return;
    case u'\\':
        out += QLatin1String("\\\\");
        return;
    case u'\b':
        out += QLatin1String("\\b");
        return;
    case u'\f':
        out += QLatin1String("\\f");
        return;
    case u'\n':
        out += QLatin1String("\\n");
        return;
    case u'\r':
        out += QLatin1String("\\r");
        return;
    case u'\t':
        out += QLatin1String("\\t");
        return;
    default:
        if (c.unicode() < 0x20)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
}

bool IsDecimalInteger(QStringView text) {
    // One leading sign is dropped before the digit check, so "+" or "-" alone ends up empty and is
    // rejected.
    if (!text.isEmpty() && (text[0] == u'-' || text[0] == u'+'))
        text = text.mid(1);
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

} // namespace

TJsonWriter::TJsonWriter(QIODevice& stream) : TStreamWriter(stream, TEncoding::UTF8()) {}

QString TJsonWriter::Quote(QStringView text) {
    QString out = QStringLiteral("\"");
    out.reserve(text.size() + 2);
    for (QChar c : text)
        AppendEscaped(out, c);
    return out + QLatin1Char('"');
}

QString TJsonWriter::IntegerText(const QString& value) {
    // Text such as "1.5", "1e3" or " 7" is not an integer and stays a string.
    if (!IsDecimalInteger(value))
        return {};
    bool ok = false;
    qlonglong signedValue = value.toLongLong(&ok);
    // Accepted text is rewritten in its plain form: "+007" becomes 7.
    if (ok)
        return QString::number(signedValue);
    // Digits beyond the signed range, e.g. 18446744073709551615, still parse as unsigned; beyond
    // 64 bits both fail and the value is quoted.
    qulonglong unsignedValue = value.toULongLong(&ok);
    return ok ? QString::number(unsignedValue) : QString();
}

// The separator from the previous member, then the indentation and the name, if any.
void TJsonWriter::WriteMemberStart(std::optional<QStringView> name) {
    TContainer& container = fContainers.back();
    QString text = container.Empty ? QString() : QStringLiteral(",\n");
    container.Empty = false;
    text += Indentation();
    if (name)
        text += Quote(*name) + QLatin1String(": ");
    WriteString(text);
}

void TJsonWriter::BeginContainer(const QString& name, TContainerType kind) {
    // The outermost container has no parent, so it gets no separator or name.
    if (!fContainers.empty())
        WriteMemberStart(name.isEmpty() ? std::nullopt : std::optional<QStringView>(name));
    WriteString(kind == ctObject ? u"{\n" : u"[\n");
    fContainers.push_back({true, kind});
}

void TJsonWriter::BeginObject(const QString& name) {
    BeginContainer(name, ctObject);
}

void TJsonWriter::BeginArray(const QString& name) {
    if (!fContainers.empty() && fContainers.back().Kind == ctArray)
        throw EVelquarError(QStringLiteral("Arrays can only contain objects"));
    BeginContainer(name, ctArray);
}

void TJsonWriter::CloseContainer() {
    if (fContainers.empty())
        throw EVelquarError(QStringLiteral("No open array or object to close"));
    TContainerType kind = fContainers.back().Kind;
    fContainers.pop_back();
    WriteString(QLatin1Char('\n') + Indentation() +
                (kind == ctObject ? QLatin1Char('}') : QLatin1Char(']')));
}

void TJsonWriter::WriteValue(const QString& name, const QString& value) {
    if (fContainers.empty())
        throw EVelquarError(QStringLiteral("No open container to write a value."));
    if (fContainers.back().Kind == ctArray)
        throw EVelquarError(QStringLiteral("Values can only be written within an object."));
    WriteMemberStart(name); // even an empty name, or the member would not be valid JSON
    QString number = IntegerText(value);
    WriteString(number.isEmpty() ? Quote(value) : number);
}

TJSONReportWriter::TJSONReportWriter(QIODevice& stream)
    : TKeyedReportWriter(std::make_unique<TJsonWriter>(stream)) {
    // The root object and its "tables" array stay open until Finish closes them.
    Writer().BeginObject({});
    Writer().BeginArray(QStringLiteral("tables"));
    MarkTableStart();
}

// EndTable closes the records array when no summary did, then the table object.
void TJSONReportWriter::BeginTable(const QString& id, const QString& caption) {
    MarkTableStart();
    Writer().BeginObject({});
    if (!id.isEmpty())
        Writer().WriteValue(QStringLiteral("id"), id);
    if (!caption.isEmpty())
        Writer().WriteValue(QStringLiteral("caption"), caption);
    Writer().BeginArray(QStringLiteral("records"));
}

void TJSONReportWriter::BeginRow() {
    Writer().BeginObject({});
}

void TJSONReportWriter::BeginSummary() {
    // Closes the records array, which needs the last row's object already closed by EndRow, so
    // "summary" becomes a member of the table object.
    Writer().CloseContainer();
    Writer().BeginObject(QStringLiteral("summary"));
}

void TJSONReportWriter::WriteCell(const QString& key, const QString& value) {
    // The key comes from TColumnKeys, so a value beyond the header's columns throws before
    // anything is written.
    Writer().WriteValue(key, value);
}
