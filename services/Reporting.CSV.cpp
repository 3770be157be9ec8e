/*
 * Writes report tables as comma-separated lines through a TBOMStreamWriter whose encoding
 * CSVEncoding picks when the writer is built; WriteValue counts a row's values against the
 * header's column count to place separators and reject a surplus.
 */
#include "Reporting.CSV.h"

std::atomic<uint8_t> CSVEncoding{0};

namespace {

QString Quoted(const QString& text) {
    // Each inner quote is doubled: a"b becomes "a""b".
    return QLatin1Char('"') + QString(text).replace(QLatin1String("\""), QLatin1String("\"\"")) +
           QLatin1Char('"');
}

// A field that would split the cell or the line (separator, quote, line break) is quoted;
// values are quoted for a blank too.
QString Field(const QString& text, bool quoteBlanks) {
    bool quote = (quoteBlanks && text.contains(QLatin1Char(' '))) ||
                 text.contains(TCSVReportWriter::Separator()) || text.contains(QLatin1Char('"')) ||
                 text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    return quote ? Quoted(text) : text;
}

} // namespace

TCSVReportWriter::TCSVReportWriter(QIODevice& stream)
    : TCSVReportWriter(stream, SelectedEncoding()) {}

TCSVReportWriter::TCSVReportWriter(QIODevice& stream, const TEncoding& encoding)
    : fWriter(std::make_unique<TBOMStreamWriter>(stream, encoding)) {}

const TEncoding& TCSVReportWriter::SelectedEncoding() {
    // Read once per writer, at construction; any value but 1 or 2 gives the locale's code page.
    switch (CSVEncoding.load()) {
    case 1:
        return TEncoding::UTF8();
    case 2:
        return TEncoding::UTF16LE();
    default:
        return TEncoding::Default();
    }
}

void TCSVReportWriter::BeginTable(const QString&, const QString& caption) {
    // On a fresh stream without a byte-order mark an empty caption writes nothing; once the stream
    // holds a byte, a UTF-8 or UTF-16 LE mark included, a caption line is written even when it is
    // empty.
    if (fWriter->StreamHoldsData() || !caption.isEmpty())
        fWriter->WriteLine(Field(caption, false));
}

void TCSVReportWriter::EndTable() {
    fWriter->WriteLineBreak();
}

void TCSVReportWriter::BeginRow() {
    fValueCount = 0;
}

void TCSVReportWriter::EndRow() {
    fWriter->WriteLineBreak();
}

void TCSVReportWriter::BeginSummary() {
    fValueCount = 0;
}

void TCSVReportWriter::EndSummary() {
    fWriter->WriteLineBreak();
}

void TCSVReportWriter::WriteHeader(const QStringList& names) {
    fColumnCount = static_cast<uint32_t>(names.size());
    fValueCount = 0;
    QStringList quoted;
    for (const QString& name : names)
        quoted.append(Quoted(name));
    fWriter->WriteLine(quoted.join(Separator()));
}

void TCSVReportWriter::WriteValue(const QString& value) {
    // A surplus value would run into the last cell without a separator.
    if (fValueCount >= fColumnCount)
        RaiseColumnIndexError(fValueCount);
    ++fValueCount;
    QString text = Field(value, true);
    // Every value but the last column's gets a separator: three columns go out as "a," "b," "c",
    // and EndRow adds the line feed.
    if (fValueCount < fColumnCount)
        text += Separator();
    fWriter->WriteString(text);
}
