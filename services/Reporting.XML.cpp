/*
 * Writes reports as XML. TXMLWriter emits the declaration and opens "root". ElementName makes each
 * column key a valid element name by testing its code points against the XML 1.0 name ranges
 * below. TXMLReportWriter opens "table" and "records" for each table, a "record" for each row, and
 * replaces "records" with "summary" when the summary begins.
 */
#include "Reporting.XML.h"

namespace {

struct TRange {
    char32_t First;
    char32_t Last;
};

// Name start characters of XML 1.0, without the namespace colon.
constexpr TRange kNameStart[] = {
    {U'A', U'Z'},     {U'_', U'_'},     {U'a', U'z'},     {0xC0, 0xD6},     {0xD8, 0xF6},
    {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F},
    {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};
// The characters that may follow the first one as well.
constexpr TRange kNameOnly[] = {
    {U'-', U'.'}, {U'0', U'9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
};

// A linear scan whose bounds are inclusive at both ends, so a single-character range such as
// {U'_', U'_'} matches just that character.
template <size_t N> bool InRanges(char32_t c, const TRange (&ranges)[N]) {
    for (const TRange& range : ranges)
        if (c >= range.First && c <= range.Last)
            return true;
    return false;
}

bool IsNameStart(char32_t c) {
    return InRanges(c, kNameStart);
}

bool IsNameChar(char32_t c) {
    return IsNameStart(c) || InRanges(c, kNameOnly);
}

} // namespace

TXMLWriter::TXMLWriter(QIODevice& stream) : TTagStreamWriter(stream, TEncoding::UTF8()) {
    WriteLine(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    OpenTag(QStringLiteral("root"));
}

QString TXMLWriter::ElementName(const QString& key) {
    // Testing whole code points lets a character outside the Basic Multilingual Plane be judged as
    // one character rather than as two surrogate halves.
    QList<uint> chars = key.toUcs4();
    QString name;
    // For example, "1st" becomes "_1st", "a b" becomes "a_b", and an empty key becomes "_".
    if (chars.isEmpty() || !IsNameStart(chars.first()))
        name += QLatin1Char('_');
    // The first character is still kept after the added "_": a leading digit is a valid name
    // character in any position after the first.
    for (char32_t c : chars)
        name += IsNameChar(c) ? QString::fromUcs4(&c, 1) : QStringLiteral("_");
    return name;
}

TXMLReportWriter::TXMLReportWriter(QIODevice& stream)
    : TKeyedReportWriter(std::make_unique<TXMLWriter>(stream)) {}

// EndTable closes the table element too when no summary closed "records", so that the
// next table stands beside this one.
void TXMLReportWriter::BeginTable(const QString& id, const QString& caption) {
    MarkTableStart();
    Writer().OpenTable(id, caption);
    Writer().OpenTag(QStringLiteral("records"));
}

void TXMLReportWriter::BeginRow() {
    Writer().OpenTag(QStringLiteral("record"));
}

void TXMLReportWriter::BeginSummary() {
    // Closing "records" first makes "summary" its sibling inside the table element.
    Writer().CloseTag();
    Writer().OpenTag(QStringLiteral("summary"));
}

void TXMLReportWriter::WriteCell(const QString& key, const QString& value) {
    // The cell becomes an element named after its key, with the value inside it.
    Writer().WriteElement(TXMLWriter::ElementName(key), value);
}
