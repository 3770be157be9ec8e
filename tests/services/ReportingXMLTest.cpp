/*
 * Tests for the XML writer. The declaration is followed by a root element holding one table
 * element per table, with an id attribute and a caption. Each table has a records element with one
 * record per row, its children named from the header titles through ElementName, and an optional
 * summary. ReadBack parses the output with QXmlStreamReader to check that awkward text
 * round-trips. The ElementName cases check that every derived name parses as an element.
 */
#include "Reporting.XML.h"
#include "ReportingTestUtil.h"
#include "TestNames.h"

#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The document read back: for each table element its id, caption and the text of every
// cell (record cells, then summary cells) as name=value pairs.
struct TReadTable {
    QString Id;
    QString Caption;
    QList<QPair<QString, QString>> Cells;
};

// Walks start elements only: "table" opens a new entry, "caption" fills the last entry, and any
// other element that is not one of the four containers is a cell. The document must have a table
// element before any caption or cell, since tables.last() is used. *error is written only when the
// parse fails.
QList<TReadTable> ReadBack(const QByteArray& xml, QString* error) {
    QList<TReadTable> tables;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        QStringView name = reader.name();
        if (name == u"table") {
            tables.append({reader.attributes().value(QLatin1String("id")).toString(), {}, {}});
        } else if (name == u"caption") {
            // readElementText consumes up to the matching end element, so the loop resumes after
            // it.
            tables.last().Caption = reader.readElementText();
        } else if (name != u"root" && name != u"records" && name != u"record" &&
                   name != u"summary") {
            QString cell = name.toString();
            tables.last().Cells.append({cell, reader.readElementText()});
        }
    }
    if (reader.hasError())
        *error = reader.errorString();
    return tables;
}

TEST(XMLWriterTest, DocumentWithoutTables) {
    // Even with no tables, the root's start and end tags sit on separate lines.
    EXPECT_EQ(Render<TXMLReportWriter>([](TReportWriter&) {}), kDeclaration + "<root>\n</root>\n");
}

TEST(XMLWriterTest, TableWithRecordsAndSummary) {
    QByteArray out =
        RenderTables<TXMLReportWriter>({{QStringLiteral("usage"),
                                         QStringLiteral("March"),
                                         {QStringLiteral("Date"), QStringLiteral("Best ping")},
                                         {{QStringLiteral("2024-03-05"), QStringLiteral("12")},
                                          {QStringLiteral("2024-03-06"), QString()}},
                                         {QStringLiteral("Total"), QStringLiteral("12")}}});
    // An empty value becomes a start and end tag pair, not a self-closed element.
    EXPECT_EQ(out, kDeclaration + "<root>\n"
                                  " <table id=\"usage\">\n"
                                  "  <caption>March</caption>\n"
                                  "  <records>\n"
                                  "   <record>\n"
                                  "    <date>2024-03-05</date>\n"
                                  "    <best-ping>12</best-ping>\n"
                                  "   </record>\n"
                                  "   <record>\n"
                                  "    <date>2024-03-06</date>\n"
                                  "    <best-ping></best-ping>\n"
                                  "   </record>\n"
                                  "  </records>\n"
                                  "  <summary>\n"
                                  "   <date>Total</date>\n"
                                  "   <best-ping>12</best-ping>\n"
                                  "  </summary>\n"
                                  " </table>\n"
                                  "</root>\n");
}

TEST(XMLWriterTest, TablesWithoutSummaryAreSiblings) {
    QByteArray out = RenderTables<TXMLReportWriter>(
        {{QStringLiteral("a"), {}, {QStringLiteral("x")}, {{"1"}}, {}},
         {QStringLiteral("b"), {}, {QStringLiteral("x")}, {{"2"}}, {}}});
    // Without a summary a table ends right after its records, and the next table is a sibling
    // under the root.
    EXPECT_TRUE(out.contains("  </records>\n </table>\n <table id=\"b\">\n")) << out.constData();
    EXPECT_TRUE(out.endsWith("  </records>\n </table>\n</root>\n"));
}

TEST(XMLWriterTest, AwkwardValuesParseAndReadBack) {
    TTable table = AwkwardTable();
    // "Device name" becomes "device-name"; in "Value (%)" the space becomes a hyphen and "(", "%"
    // and ")" each become "_", giving "value-___".
    table.Header = {QStringLiteral("Device name"), QStringLiteral("Value (%)")};
    QString error;
    QList<TReadTable> tables = ReadBack(RenderTables<TXMLReportWriter>({table}), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(tables.size(), 1);
    EXPECT_EQ(tables[0].Id, table.Id);
    EXPECT_EQ(tables[0].Caption, table.Caption);
    // Two cells per row plus the two summary cells.
    ASSERT_EQ(tables[0].Cells.size(), 2 * (table.Rows.size() + 1));
    for (qsizetype i = 0; i < table.Rows.size(); ++i) {
        EXPECT_EQ(tables[0].Cells[2 * i].first, QStringLiteral("device-name"));
        EXPECT_EQ(tables[0].Cells[2 * i + 1].first, QStringLiteral("value-___"));
        EXPECT_EQ(tables[0].Cells[2 * i + 1].second, table.Rows[i][1]);
    }
}

TEST(XMLWriterTest, ControlCharactersStillParse) {
    QString error;
    QList<TReadTable> tables =
        ReadBack(RenderTables<TXMLReportWriter>(
                     {{{}, {}, {QStringLiteral("v")}, {{QStringLiteral("a\x01z\x1b")}}, {}}}),
                 &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Control characters that XML cannot carry are replaced by U+FFFD, so the document still
    // parses.
    EXPECT_EQ(tables[0].Cells[0].second, QStringLiteral("a\uFFFDz\uFFFD"));
}

struct TNameCase {
    QString Key;
    QString Name;
};

void PrintTo(const TNameCase& c, std::ostream* os) {
    *os << Label(c.Key);
}

class XMLElementNameTest : public testing::TestWithParam<TNameCase> {};

TEST_P(XMLElementNameTest, KeyBecomesAValidName) {
    // The derived name must match and also parse as a self-closed element.
    EXPECT_EQ(TXMLWriter::ElementName(GetParam().Key), GetParam().Name);
    QByteArray xml = "<" + GetParam().Name.toUtf8() + "/>";
    QXmlStreamReader reader(xml);
    while (!reader.atEnd())
        reader.readNext();
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
}

// Letters from any script are kept, and empty text becomes "_". A leading digit or hyphen gets a
// "_" prefix, and ':', '/', '<', '>', '(' and ')' each become "_".
INSTANTIATE_TEST_SUITE_P(
    Keys, XMLElementNameTest,
    testing::Values(TNameCase{QStringLiteral("ping-best"), QStringLiteral("ping-best")},
                    TNameCase{QStringLiteral("größe"), QStringLiteral("größe")},
                    TNameCase{QStringLiteral("接收"), QStringLiteral("接收")},
                    TNameCase{QString(), QStringLiteral("_")},
                    TNameCase{QStringLiteral("1st"), QStringLiteral("_1st")},
                    TNameCase{QStringLiteral("-x"), QStringLiteral("_-x")},
                    TNameCase{QStringLiteral("a:b/c<d>"), QStringLiteral("a_b_c_d_")},
                    TNameCase{QStringLiteral("rate-(kb/s)"), QStringLiteral("rate-_kb_s_")}),
    ParamName());

TEST(XMLWriterTest, SurplusValueRaisesAndShortRecordHoldsFewerElements) {
    EXPECT_THROW(
        RenderTables<TXMLReportWriter>({{{}, {}, {QStringLiteral("a")}, {{"1", "2"}}, {}}}),
        EVelquarError);
    QByteArray out = RenderTables<TXMLReportWriter>(
        {{{}, {}, {QStringLiteral("a"), QStringLiteral("b")}, {{"1"}, {"2", "3"}}, {}}});
    // A short record holds only the elements it was given, with no empty element for the missing
    // column.
    EXPECT_TRUE(out.contains("   <record>\n    <a>1</a>\n   </record>\n"));
    EXPECT_TRUE(out.contains("   <record>\n    <a>2</a>\n    <b>3</b>\n   </record>\n"));
}

} // namespace
