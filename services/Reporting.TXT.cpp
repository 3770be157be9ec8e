/*
 * Keeps each table in memory as lists of cells, with control characters blanked, and writes it out
 * at EndTable, once every column's widest cell is known. The calls run in this order: BeginTable
 * writes the caption line, WriteHeader fixes the column count, BeginRow and BeginSummary each
 * start a line, WriteValue fills that line, and EndTable lays out and writes every line
 * right-aligned, then resets for the next table.
 */
#include "Reporting.TXT.h"

#include <algorithm>

namespace {

int CharacterCount(const QString& text) {
    // Counts code points rather than UTF-16 units, so a character outside the Basic Multilingual
    // Plane, stored as a surrogate pair, counts as one.
    return static_cast<int>(text.toUcs4().size());
}

// Control characters (line breaks, tabs, terminal escapes) would break the layout or act on
// the reader's terminal: each becomes a blank.
QString PlainText(QString text) {
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    return text;
}

} // namespace

TTextReportWriter::TTextReportWriter(QIODevice& stream)
    : fWriter(std::make_unique<TBOMStreamWriter>(stream, TEncoding::UTF8())) {}

void TTextReportWriter::BeginTable(const QString&, const QString& caption) {
    // The line is skipped only for a captionless table when the stream is still empty. Every later
    // table gets its caption line, or an empty line that separates it from the table before.
    if (fWriter->StreamHoldsData() || !caption.isEmpty())
        fWriter->WriteLine(PlainText(caption));
}

void TTextReportWriter::WriteHeader(const QStringList& names) {
    // The header fixes how many cells any later line may take.
    fColumnCount = static_cast<uint32_t>(names.size());
    QStringList header;
    for (const QString& name : names)
        header.append(PlainText(name));
    fLines.push_back(header);
}

void TTextReportWriter::BeginRow() {
    fLines.emplace_back();
}

void TTextReportWriter::BeginSummary() {
    fLines.emplace_back();
}

void TTextReportWriter::WriteValue(const QString& value) {
    // Raises when no line has been started, or when the current line is already full. With three
    // header names, a fourth value in a row raises with index 3.
    if (fLines.empty() || static_cast<uint32_t>(fLines.back().size()) >= fColumnCount)
        RaiseColumnIndexError(fLines.empty() ? 0 : fLines.back().size());
    fLines.back().append(PlainText(value));
}

std::vector<int> TTextReportWriter::ColumnWidths() const {
    std::vector<int> widths(fColumnCount, 0);
    for (const QStringList& line : fLines)
        for (qsizetype column = 0; column < line.size(); ++column)
            widths[column] = std::max(widths[column], CharacterCount(line[column]));
    return widths;
}

// A missing cell of a short row is blank, so later rows keep their columns.
QString TTextReportWriter::LayoutLine(const QStringList& cells,
                                      const std::vector<int>& widths) const {
    QString line;
    for (size_t column = 0; column < widths.size(); ++column) {
        QString cell = column < static_cast<size_t>(cells.size()) ? cells[column] : QString();
        // There is one separating blank before every column but the first. With widths {5, 3} and
        // cells "ab" and "x", the line is 3 blanks + "ab", then 3 - 1 + 1 = 3 blanks + "x".
        int padding = widths[column] - CharacterCount(cell) + (column > 0 ? 1 : 0);
        line += QString(padding, QLatin1Char(' ')) + cell;
    }
    return line;
}

void TTextReportWriter::EndTable() {
    std::vector<int> widths = ColumnWidths();
    QStringList rule;
    for (int width : widths)
        rule.append(QString(width, QLatin1Char('=')));
    QString text;
    for (size_t i = 0; i < fLines.size(); ++i) {
        text += LayoutLine(fLines[i], widths) + QLatin1Char('\n');
        // The rule goes under the first line, the header, and its single-blank joins match the
        // separators that LayoutLine adds.
        if (i == 0)
            text += rule.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }
    fWriter->WriteString(text);
    // Clearing both fields lets the next table size its columns from its own header alone.
    fLines.clear();
    fColumnCount = 0;
}
