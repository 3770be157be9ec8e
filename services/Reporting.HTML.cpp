/*
 * Writes a report as one UTF-8 HTML page. THTMLWriter writes the head and leaves html and body
 * open. THTMLReportWriter maps each table, header row, data row and summary row onto table, tr, th
 * and td tags.
 */
#include "Reporting.HTML.h"

thread_local QString HTMLPageTitle;

namespace {

const QString kStyleSheet = QStringLiteral("th { background-color: gold; }\n"
                                           "td { background-color: lightyellow; padding: 10px; }\n"
                                           ".sum {font-weight: bold; }\n"
                                           "table { border-spacing: 2px; }");

} // namespace

THTMLWriter::THTMLWriter(QIODevice& stream) : TTagStreamWriter(stream, TEncoding::UTF8()) {
    // A plain stream writer, so no byte-order mark is written; the meta tag declares the same
    // UTF-8.
    WriteLine(u"<!DOCTYPE html>");
    OpenTag(QStringLiteral("html"));
    OpenTag(QStringLiteral("head"));
    WriteVoidTag(QStringLiteral("meta"), QStringLiteral("charset=\"UTF-8\""));
    WriteElement(QStringLiteral("title"), HTMLPageTitle);
    WriteElement(QStringLiteral("style"), kStyleSheet);
    // Closes head and leaves html and body open, so the report writer's table depth starts at 2.
    CloseTag();
    OpenTag(QStringLiteral("body"));
}

THTMLReportWriter::THTMLReportWriter(QIODevice& stream)
    : TNestedReportWriter(std::make_unique<THTMLWriter>(stream)) {}

void THTMLReportWriter::BeginTable(const QString& id, const QString& caption) {
    // Records the depth before the table opens, so EndTable also closes a row left open.
    MarkTableStart();
    Writer().OpenTable(id, caption);
}

void THTMLReportWriter::WriteHeader(const QStringList& names) {
    Writer().OpenTag(QStringLiteral("tr"));
    for (const QString& name : names)
        Writer().WriteElement(QStringLiteral("th"), name);
    Writer().CloseTag();
}

void THTMLReportWriter::BeginRow() {
    Writer().OpenTag(QStringLiteral("tr"));
}

void THTMLReportWriter::EndRow() {
    Writer().CloseTag();
}

void THTMLReportWriter::BeginSummary() {
    // The class matches the .sum rule of the style sheet.
    Writer().OpenTag(QStringLiteral("tr"), QStringLiteral("class=\"sum\""));
}

void THTMLReportWriter::EndSummary() {
    Writer().CloseTag();
}

void THTMLReportWriter::WriteValue(const QString& value) {
    Writer().WriteElement(QStringLiteral("td"), value);
}
