/*
 * Tests for the text writer. Output starts with a fixed mark; then each table writes its caption
 * line, the header titles, a rule of '=' as wide as each column, and the rows and summary, all
 * right-aligned. Widths are counted in characters, not bytes. Control characters are written as
 * blanks, and a row with more values than titles throws.
 */
#include "Reporting.TXT.h"
#include "ReportingTestUtil.h"

#include <gtest/gtest.h>

namespace {

const QByteArray kUtf8Mark("\xEF\xBB\xBF");

// Checks that the mark leads the output, strips it, and decodes the rest as UTF-8 so the tests
// compare text.
QString RenderText(const QList<TTable>& tables) {
    QByteArray out = RenderTables<TTextReportWriter>(tables);
    EXPECT_TRUE(out.startsWith(kUtf8Mark));
    return QString::fromUtf8(out.mid(kUtf8Mark.size()));
}

TEST(TextWriterTest, RightAlignsColumnsUnderARule) {
    QString out = RenderText({{QStringLiteral("usage"),
                               QStringLiteral("March"),
                               {QStringLiteral("Date"), QStringLiteral("Received")},
                               {{QStringLiteral("2024-03-05"), QStringLiteral("1.5 MB")}},
                               {QStringLiteral("Total"), QStringLiteral("1.5 MB")}}});
    // Column widths come from the widest entry: "Date" is padded to the 10 characters of the date
    // value, and "1.5 MB" to the 8 of "Received".
    EXPECT_EQ(out, QStringLiteral("March\n"
                                  "      Date Received\n"
                                  "========== ========\n"
                                  "2024-03-05   1.5 MB\n"
                                  "     Total   1.5 MB\n"));
}

TEST(TextWriterTest, EmptyCaptionIsAnEmptyLineAfterTheMark) {
    // An empty caption still writes its line, so the text starts with a newline.
    EXPECT_EQ(RenderText({{{}, {}, {QStringLiteral("A")}, {}, {}}}), QStringLiteral("\nA\n=\n"));
}

TEST(TextWriterTest, CountsCharactersNotBytes) {
    QString out = RenderText({{{},
                               QStringLiteral("c"),
                               {QStringLiteral("Name"), QStringLiteral("N")},
                               {{QStringLiteral("Zürich"), QStringLiteral("1")},
                                {QStringLiteral("東京🙂"), QStringLiteral("2")},
                                {QStringLiteral("Zurich"), QStringLiteral("3")}},
                               {}}});
    // Widths count code points: "東京🙂" is 3 characters, though 4 UTF-16 units and more bytes, so it
    // gets 6 - 3 = 3 leading spaces.
    EXPECT_EQ(out, QStringLiteral("c\n"
                                  "  Name N\n"
                                  "====== =\n"
                                  "Zürich 1\n"
                                  "   東京🙂 2\n"
                                  "Zurich 3\n"));
}

TEST(TextWriterTest, SecondTableFollowsWithoutAnEmptyLine) {
    QString out = RenderText({{{}, QStringLiteral("one"), {QStringLiteral("A")}, {{"1"}}, {}},
                              {{}, QStringLiteral("two"), {QStringLiteral("B")}, {}, {}}});
    // Tables follow each other directly; a table with no rows ends right after its rule.
    EXPECT_EQ(out, QStringLiteral("one\nA\n=\n1\ntwo\nB\n=\n"));
}

TEST(TextWriterTest, ControlCharactersBecomeBlanks) {
    QString out = RenderText({{{},
                               QStringLiteral("a\nb"),
                               {QStringLiteral("x\ty")},
                               {{QStringLiteral("p\r\nq\x1b[2J")}},
                               {}}});
    // Every control character becomes one blank, so "\r\n" gives two. The column is 8 wide from "p
    // q [2J", so "x y" gets 5 spaces.
    EXPECT_EQ(out, QStringLiteral("a b\n"
                                  "     x y\n"
                                  "========\n"
                                  "p  q [2J\n"));
}

TEST(TextWriterTest, ShortRowKeepsTheColumnsOfLaterRows) {
    QString out = RenderText({{{},
                               QStringLiteral("c"),
                               {QStringLiteral("A"), QStringLiteral("B")},
                               {{QStringLiteral("1")}, {QStringLiteral("2"), QStringLiteral("3")}},
                               {}}});
    // The missing value in the short row is padded to the column's width, leaving trailing blanks,
    // "1" plus a separator and one blank.
    EXPECT_EQ(out, QStringLiteral("c\nA B\n= =\n1  \n2 3\n"));
}

TEST(TextWriterTest, SurplusValueRaises) {
    EXPECT_THROW(RenderText({{{}, {}, {QStringLiteral("A")}, {{"1", "2"}}, {}}}), EVelquarError);
}

} // namespace
