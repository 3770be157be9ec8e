/*
 * Tests the CSV report writer. Its output is the encoding's mark, then for each table a caption
 * line, a quoted header line, rows, a summary and an empty line. The fixture sets the global
 * CSVEncoding to 1, which selects UTF-8 as EncodingFollowsTheSetting shows, and sets it back to 0
 * afterwards. ParseCSV reads output back so that awkward values can be checked for a lossless
 * round trip.
 */
#include "Reporting.CSV.h"
#include "ReportingTestUtil.h"
#include "TestNames.h"

#include <gtest/gtest.h>

namespace {

const QByteArray kUtf8Mark("\xEF\xBB\xBF");

// Sets CSVEncoding for one test and restores it.
class CSVWriterTest : public testing::Test {
protected:
    void SetUp() override { CSVEncoding = 1; }
    // CSVEncoding is global, so it is reset to keep later tests on the default.
    void TearDown() override { CSVEncoding = 0; }
};

// Splits CSV text into lines of cells by the usual rules: a quoted cell may hold the
// separator, line breaks and doubled quotes.
QList<QStringList> ParseCSV(const QString& text) {
    // Starts with one empty line so the first cells have a line to join. A text ending in "\n"
    // therefore ends with an empty list, for example "a\n" gives [[a], []].
    QList<QStringList> lines{{}};
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text[i];
        // Inside quotes a doubled quote is one literal quote, and the second one is skipped.
        if (quoted && c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
            cell += c;
            ++i;
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && c == u',') {
            // std::exchange hands over the cell and leaves it empty for the next one.
            lines.last().append(std::exchange(cell, {}));
        } else if (!quoted && c == u'\n') {
            lines.last().append(std::exchange(cell, {}));
            lines.append(QStringList());
        } else {
            // Anything else, including a CR outside quotes, is kept as cell text.
            cell += c;
        }
    }
    return lines;
}

TEST_F(CSVWriterTest, WritesATableAfterTheMark) {
    QByteArray out = RenderTables<TCSVReportWriter>(
        {{QStringLiteral("usage"),
          QStringLiteral("05.03.2024"),
          {QStringLiteral("user"), QStringLiteral("date"), QStringLiteral("recv")},
          {{QStringLiteral("jan"), QStringLiteral("2024-03-05"), QStringLiteral("1536")}},
          {QStringLiteral("Total"), QString(), QStringLiteral("1536")}}});
    // The caption is written as is and header names are quoted. Plain values stay unquoted, an
    // empty summary cell is empty, and an empty line ends the table.
    EXPECT_EQ(out, kUtf8Mark + "05.03.2024\n"
                               "\"user\",\"date\",\"recv\"\n"
                               "jan,2024-03-05,1536\n"
                               "Total,,1536\n"
                               "\n");
}

TEST_F(CSVWriterTest, EmptyCaptionGivesAnEmptyLineAfterTheMark) {
    QByteArray out = RenderTables<TCSVReportWriter>({{{}, {}, {QStringLiteral("a")}, {}, {}}});
    EXPECT_EQ(out, kUtf8Mark + "\n\"a\"\n\n");
}

// ISO-8859-1 has no mark, so the first table's empty caption line is dropped. The second table's
// is kept, which gives the "\n" before "\"b\"".
TEST_F(CSVWriterTest, CodePageWithoutMarkSkipsOnlyTheFirstEmptyCaption) {
    TEncoding latin1("ISO-8859-1");
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        TCSVReportWriter writer(buffer, latin1);
        WriteTable(writer, {{}, {}, {QStringLiteral("a")}, {{QStringLiteral("é")}}, {}});
        WriteTable(writer, {{}, {}, {QStringLiteral("b")}, {}, {}});
    }
    EXPECT_EQ(buffer.data(), "\"a\"\n\xE9\n\n\n\"b\"\n\n");
}

TEST_F(CSVWriterTest, UTF16CarriesItsMarkAndTwoByteLineFeeds) {
    CSVEncoding = 2;
    QByteArray out =
        RenderTables<TCSVReportWriter>({{{}, QStringLiteral("c"), {QStringLiteral("a")}, {}, {}}});
    // In UTF-16LE each ASCII character is followed by a zero byte: 7 characters make 14 bytes.
    EXPECT_EQ(out, QByteArray("\xFF\xFE") + QByteArray("c\0\n\0\"\0a\0\"\0\n\0\n\0", 14));
}

struct TFieldCase {
    QString Value;
    QString Written;
};

void PrintTo(const TFieldCase& c, std::ostream* os) {
    *os << Label(c.Value);
}

class CSVFieldTest : public CSVWriterTest, public testing::WithParamInterface<TFieldCase> {};

TEST_P(CSVFieldTest, QuotesWhatWouldSplitTheCell) {
    QByteArray out = RenderTables<TCSVReportWriter>(
        {{{}, QStringLiteral("t"), {QStringLiteral("v")}, {{GetParam().Value}}, {}}});
    EXPECT_EQ(QString::fromUtf8(out.mid(kUtf8Mark.size())),
              QStringLiteral("t\n\"v\"\n") + GetParam().Written + QStringLiteral("\n\n"));
}

// A value is quoted when it contains a space, quote, comma, LF or CR, and its quotes are doubled.
// Digits, dates, non-ASCII text and the empty value stay bare.
INSTANTIATE_TEST_SUITE_P(
    Values, CSVFieldTest,
    testing::Values(TFieldCase{QStringLiteral("1536"), QStringLiteral("1536")},
                    TFieldCase{QStringLiteral("2024-03-05"), QStringLiteral("2024-03-05")},
                    TFieldCase{QStringLiteral("two words"), QStringLiteral("\"two words\"")},
                    TFieldCase{QStringLiteral("say\"hi\""), QStringLiteral("\"say\"\"hi\"\"\"")},
                    TFieldCase{QStringLiteral("a,b"), QStringLiteral("\"a,b\"")},
                    TFieldCase{QStringLiteral("a\nb"), QStringLiteral("\"a\nb\"")},
                    TFieldCase{QStringLiteral("a\rb"), QStringLiteral("\"a\rb\"")},
                    TFieldCase{QStringLiteral("Zürich"), QStringLiteral("Zürich")},
                    TFieldCase{QString(), QString()}),
    NamedBy(&TFieldCase::Value));

TEST_F(CSVWriterTest, HeaderNamesAreAlwaysQuoted) {
    QByteArray out = RenderTables<TCSVReportWriter>(
        {{{},
          QStringLiteral("t"),
          {QStringLiteral("a"), QStringLiteral("b c"), QStringLiteral("d\"e")},
          {},
          {}}});
    EXPECT_EQ(out, kUtf8Mark + "t\n\"a\",\"b c\",\"d\"\"e\"\n\n");
}

TEST_F(CSVWriterTest, AwkwardValuesReadBackUnchanged) {
    TTable table = AwkwardTable();
    // mid(3) drops the three bytes of the UTF-8 mark before parsing.
    QString text = QString::fromUtf8(RenderTables<TCSVReportWriter>({table}).mid(3));
    QList<QStringList> lines = ParseCSV(text);
    // Beyond the rows there are the caption, header and summary, the empty line after the table,
    // and the empty list ParseCSV makes after the last line feed: 5 in all.
    ASSERT_EQ(lines.size(), table.Rows.size() + 5); // caption, header, rows, summary, "", end
    EXPECT_EQ(lines[0], QStringList{table.Caption});
    EXPECT_EQ(lines[1], table.Header);
    for (qsizetype i = 0; i < table.Rows.size(); ++i)
        EXPECT_EQ(lines[i + 2], table.Rows[i]);
    EXPECT_EQ(lines[table.Rows.size() + 2], table.Summary);
}

TEST_F(CSVWriterTest, SurplusValueRaises) {
    // A row with more values than header columns must throw.
    EXPECT_THROW(
        RenderTables<TCSVReportWriter>(
            {{{}, {}, {QStringLiteral("a")}, {{QStringLiteral("1"), QStringLiteral("2")}}, {}}}),
        EVelquarError);
}

TEST_F(CSVWriterTest, EncodingFollowsTheSetting) {
    CSVEncoding = 2;
    // Addresses are compared, so each setting must return the one shared instance of its encoding.
    EXPECT_EQ(&TCSVReportWriter::SelectedEncoding(), &TEncoding::UTF16LE());
    CSVEncoding = 1;
    EXPECT_EQ(&TCSVReportWriter::SelectedEncoding(), &TEncoding::UTF8());
    CSVEncoding = 0;
    EXPECT_EQ(&TCSVReportWriter::SelectedEncoding(), &TEncoding::Default());
}

} // namespace
