/*
 * Tests for the JSON writer. The document is an object with a "tables" array, and each table
 * object gets "id" and "caption" only when they are non-empty. It also holds a "records" array of
 * objects keyed by the header titles, lower-cased with spaces as hyphens ("Best ping" becomes
 * "best-ping"), and an optional "summary" object. Values that read as integers within 64-bit range
 * are written bare and everything else is quoted. Parse reads output back with QJsonDocument for
 * round-trip checks, and the last test checks TJsonWriter's container order rules.
 */
#include "Reporting.JSON.h"
#include "ReportingTestUtil.h"
#include "TestNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <limits>

namespace {

// On a syntax error this fails the current test with the parser's message, the offset and the full
// text, but still returns the document's object, empty when parsing failed, so the caller can go
// on.
QJsonObject Parse(const QByteArray& json) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << error.errorString().toStdString() << " at " << error.offset << " in\n"
        << json.constData();
    return document.object();
}

TEST(JSONWriterTest, DocumentWithoutTables) {
    // An empty array still gets a blank line between its brackets.
    EXPECT_EQ(Render<TJSONReportWriter>([](TReportWriter&) {}), "{\n \"tables\": [\n\n ]\n}");
}

TEST(JSONWriterTest, TableWithRecordsAndSummary) {
    QByteArray out =
        RenderTables<TJSONReportWriter>({{QStringLiteral("usage"),
                                          QStringLiteral("March"),
                                          {QStringLiteral("Date"), QStringLiteral("Best ping")},
                                          {{QStringLiteral("2024-03-05"), QStringLiteral("12")},
                                           {QStringLiteral("2024-03-06"), QStringLiteral("7")}},
                                          {QStringLiteral("Total"), QStringLiteral("19")}}});
    // "12" and "7" come out as bare numbers, while the dash-separated dates stay strings.
    EXPECT_EQ(out, "{\n"
                   " \"tables\": [\n"
                   "  {\n"
                   "   \"id\": \"usage\",\n"
                   "   \"caption\": \"March\",\n"
                   "   \"records\": [\n"
                   "    {\n"
                   "     \"date\": \"2024-03-05\",\n"
                   "     \"best-ping\": 12\n"
                   "    },\n"
                   "    {\n"
                   "     \"date\": \"2024-03-06\",\n"
                   "     \"best-ping\": 7\n"
                   "    }\n"
                   "   ],\n"
                   "   \"summary\": {\n"
                   "    \"date\": \"Total\",\n"
                   "    \"best-ping\": 19\n"
                   "   }\n"
                   "  }\n"
                   " ]\n"
                   "}");
}

TEST(JSONWriterTest, TableWithoutRowsOrSummary) {
    // Empty id and caption are omitted, and a header with no rows still gives an empty "records"
    // array laid out with its blank line.
    QByteArray out = RenderTables<TJSONReportWriter>({{{}, {}, {QStringLiteral("a")}, {}, {}}});
    EXPECT_EQ(out, "{\n"
                   " \"tables\": [\n"
                   "  {\n"
                   "   \"records\": [\n"
                   "\n"
                   "   ]\n"
                   "  }\n"
                   " ]\n"
                   "}");
}

TEST(JSONWriterTest, TwoTablesInOneArray) {
    // Brace order is Id, Caption, Header, Rows, Summary.
    TTable table{QStringLiteral("t"), {}, {QStringLiteral("a")}, {{"1"}}, {"1"}};
    QJsonObject root = Parse(RenderTables<TJSONReportWriter>({table, table}));
    QJsonArray tables = root[QLatin1String("tables")].toArray();
    ASSERT_EQ(tables.size(), 2);
    for (const QJsonValue& t : tables)
        EXPECT_EQ(t.toObject()[QLatin1String("summary")].toObject()[QLatin1String("a")].toInt(), 1);
    // A table without a summary also ends where the next one starts.
    table.Summary.clear();
    EXPECT_EQ(Parse(RenderTables<TJSONReportWriter>({table, table}))[QLatin1String("tables")]
                  .toArray()
                  .size(),
              2);
}

// Value is the cell text given to the writer; Written is the exact JSON text expected, quotes
// included when the value is quoted.
struct TNumberCase {
    QString Value;
    QString Written;
};

// Lets gtest print a case by its label instead of dumping the struct's bytes.
void PrintTo(const TNumberCase& c, std::ostream* os) {
    *os << Label(c.Value);
}

class JSONNumberTest : public testing::TestWithParam<TNumberCase> {};

TEST_P(JSONNumberTest, WritesIntegersBare) {
    // IntegerText returns empty text for anything that is not an integer; the test then falls back
    // to Quote, which makes the same choice the writer makes per cell.
    QString number = TJsonWriter::IntegerText(GetParam().Value);
    QString written = number.isEmpty() ? TJsonWriter::Quote(GetParam().Value) : number;
    EXPECT_EQ(written, GetParam().Written);
}

// Leading zeros and a plus sign are dropped and "-0" becomes "0". The signed 64-bit minimum and
// unsigned maximum stay bare, and one past the unsigned maximum is quoted. Separators, a leading
// space, fractions, hex, a lone sign and empty text all stay strings.
INSTANTIATE_TEST_SUITE_P(
    Values, JSONNumberTest,
    testing::Values(
        TNumberCase{QStringLiteral("000123"), QStringLiteral("123")},
        TNumberCase{QStringLiteral("+5"), QStringLiteral("5")},
        TNumberCase{QStringLiteral("-0"), QStringLiteral("0")},
        TNumberCase{QStringLiteral("-9223372036854775808"), QStringLiteral("-9223372036854775808")},
        TNumberCase{QStringLiteral("18446744073709551615"), QStringLiteral("18446744073709551615")},
        TNumberCase{QStringLiteral("18446744073709551616"),
                    QStringLiteral("\"18446744073709551616\"")},
        TNumberCase{QStringLiteral("2024-03-05"), QStringLiteral("\"2024-03-05\"")},
        TNumberCase{QStringLiteral("12:00:00"), QStringLiteral("\"12:00:00\"")},
        TNumberCase{QStringLiteral(" 12"), QStringLiteral("\" 12\"")},
        TNumberCase{QStringLiteral("1.5"), QStringLiteral("\"1.5\"")},
        TNumberCase{QStringLiteral("0x1F"), QStringLiteral("\"0x1F\"")},
        TNumberCase{QStringLiteral("-"), QStringLiteral("\"-\"")},
        TNumberCase{QString(), QStringLiteral("\"\"")}),
    NamedBy(&TNumberCase::Value));

TEST(JSONWriterTest, QuoteEscapesWhatJSONRequires) {
    // Only the quote and the backslash are escaped here; the slash passes through as is.
    EXPECT_EQ(TJsonWriter::Quote(u"a\"b\\c/d"), QStringLiteral("\"a\\\"b\\\\c/d\""));
    EXPECT_EQ(TJsonWriter::Quote(QStringView(u"\b\f\n\r\t\x01\x1f\x7f", 8)),
              QStringLiteral("\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""));
    // Non-ASCII text, including a surrogate pair, is written unescaped.
    EXPECT_EQ(TJsonWriter::Quote(u"Zürich 東京 🙂"),
              QStringLiteral("\"Zürich 東京 🙂\""));
}

TEST(JSONWriterTest, AwkwardValuesParseAndReadBack) {
    TTable table = AwkwardTable();
    // The first title yields the key device-"name"; the empty second title yields the empty key
    // read at record[QString()].
    table.Header = {QStringLiteral("Device \"name\""), QString()};
    // The length is given explicitly because the embedded NUL would otherwise end the literal; NUL
    // must survive escaping too.
    table.Rows.append({QStringLiteral("control"), QString::fromUtf16(u"\x01\x1b\x7f\0z", 5)});
    QJsonObject root = Parse(RenderTables<TJSONReportWriter>({table}));
    QJsonObject read = root[QLatin1String("tables")].toArray()[0].toObject();
    EXPECT_EQ(read[QLatin1String("id")].toString(), table.Id);
    EXPECT_EQ(read[QLatin1String("caption")].toString(), table.Caption);
    QJsonArray records = read[QLatin1String("records")].toArray();
    ASSERT_EQ(records.size(), table.Rows.size());
    for (qsizetype i = 0; i < table.Rows.size(); ++i) {
        QJsonObject record = records[i].toObject();
        QString expected = table.Rows[i][1];
        QString number = TJsonWriter::IntegerText(expected);
        QJsonValue value = record[QString()];
        // Integer-looking values such as "0042" come back as numbers and are compared in their
        // canonical form ("42"); all other values must read back as the identical string.
        EXPECT_EQ(number.isEmpty() ? value.toString() : QString::number(value.toInteger()),
                  number.isEmpty() ? expected : number);
        EXPECT_EQ(record[QLatin1String("device-\"name\"")].toString(), table.Rows[i][0]);
    }
}

TEST(JSONWriterTest, LargestUnsignedValueStaysBare) {
    // WriteQWord takes a number directly rather than text; the largest uint64_t must stay an exact
    // bare integer.
    QByteArray out = Render<TJSONReportWriter>([](TReportWriter& writer) {
        writer.BeginTable({}, {});
        writer.WriteHeader({QStringLiteral("recv")});
        writer.BeginRow();
        writer.WriteQWord(std::numeric_limits<uint64_t>::max());
        writer.EndRow();
        writer.EndTable();
    });
    EXPECT_TRUE(out.contains("\"recv\": 18446744073709551615\n")) << out.constData();
}

TEST(JSONWriterTest, WrongCallOrderRaises) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The low-level writer is driven directly to check its state checks.
    TJsonWriter writer(buffer);
    // Closing with nothing open, and writing a named value at top level, both throw.
    EXPECT_THROW(writer.CloseContainer(), EVelquarError);
    EXPECT_THROW(writer.WriteValue(QStringLiteral("a"), QStringLiteral("1")), EVelquarError);
    // After an unnamed array is opened, a named array or a named value inside it throws, so names
    // are accepted only where an object is open.
    writer.BeginArray({});
    EXPECT_THROW(writer.BeginArray(QStringLiteral("x")), EVelquarError);
    EXPECT_THROW(writer.WriteValue(QStringLiteral("a"), QStringLiteral("1")), EVelquarError);
    // A row with more values than header titles also throws through the report writer.
    EXPECT_THROW(
        RenderTables<TJSONReportWriter>({{{}, {}, {QStringLiteral("a")}, {{"1", "2"}}, {}}}),
        EVelquarError);
}

} // namespace
