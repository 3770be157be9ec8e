/*
 * Pins the HTML writer's exact output. A fixed head holds the page title and a style sheet, a
 * fixed foot closes the page, and one table element per table sits between them. Each table has an
 * optional id and caption, th header cells, td data rows and a summary row marked with the "sum"
 * class. The fixture sets the page title global before each test and clears it after, so kHead's
 * title matches. Further tests cover escaping, a per-thread title, back-to-back tables, and how a
 * failed write is reported.
 */
#include "Reporting.HTML.h"
#include "ReportingTestUtil.h"

#include <QThread>
#include <gtest/gtest.h>

namespace {

// Exact page prefix, with the title that SetUp assigns; a change to the writer's style sheet must
// be copied here, or every whole-output comparison fails.
const QByteArray kHead = "<!DOCTYPE html>\n"
                         "<html>\n"
                         " <head>\n"
                         "  <meta charset=\"UTF-8\">\n"
                         "  <title>Velquar</title>\n"
                         "  <style>th { background-color: gold; }\n"
                         "td { background-color: lightyellow; padding: 10px; }\n"
                         ".sum {font-weight: bold; }\n"
                         "table { border-spacing: 2px; }</style>\n"
                         " </head>\n"
                         " <body>\n";
const QByteArray kFoot = " </body>\n"
                         "</html>\n";

class HTMLWriterTest : public testing::Test {
protected:
    // The title is per thread (see EachThreadHasItsOwnTitle), so this sets it for the test's own
    // thread only.
    void SetUp() override { HTMLPageTitle = QStringLiteral("Velquar"); }
    void TearDown() override { HTMLPageTitle.clear(); }
};

TEST_F(HTMLWriterTest, PageWithoutTables) {
    // A writer given no tables still emits the head and foot, with nothing between them.
    EXPECT_EQ(Render<THTMLReportWriter>([](TReportWriter&) {}), kHead + kFoot);
}

TEST_F(HTMLWriterTest, TableWithCaptionRowsAndSummary) {
    QByteArray out =
        RenderTables<THTMLReportWriter>({{QStringLiteral("usage"),
                                          QStringLiteral("March"),
                                          {QStringLiteral("Date"), QStringLiteral("Received")},
                                          {{QStringLiteral("05.03.24"), QStringLiteral("1.5 MB")}},
                                          {QStringLiteral("Total"), QStringLiteral("1.5 MB")}}});
    EXPECT_EQ(out, kHead +
                       "  <table id=\"usage\">\n"
                       "   <caption>March</caption>\n"
                       "   <tr>\n"
                       "    <th>Date</th>\n"
                       "    <th>Received</th>\n"
                       "   </tr>\n"
                       "   <tr>\n"
                       "    <td>05.03.24</td>\n"
                       "    <td>1.5 MB</td>\n"
                       "   </tr>\n"
                       "   <tr class=\"sum\">\n"
                       "    <td>Total</td>\n"
                       "    <td>1.5 MB</td>\n"
                       "   </tr>\n"
                       "  </table>\n" +
                       kFoot);
}

TEST_F(HTMLWriterTest, EmptyIdAndCaptionWriteNeither) {
    // All five fields are empty: the id attribute and caption element are left out, but the empty
    // header still writes an empty tr pair.
    QByteArray out = RenderTables<THTMLReportWriter>({{{}, {}, {}, {}, {}}});
    EXPECT_EQ(out, kHead +
                       "  <table>\n"
                       "   <tr>\n"
                       "   </tr>\n"
                       "  </table>\n" +
                       kFoot);
}

TEST_F(HTMLWriterTest, EscapesTitleIdCaptionHeaderAndCells) {
    // The title goes through the same escaping as table text, apostrophes included, which become
    // &apos;.
    HTMLPageTitle = QStringLiteral("<script>alert('x')</script>");
    QByteArray out = RenderTables<THTMLReportWriter>({{QStringLiteral("a\"b"),
                                                       QStringLiteral("A & B"),
                                                       {QStringLiteral("<th>")},
                                                       {{QStringLiteral("\"quoted\" <b>")}},
                                                       {}}});
    EXPECT_TRUE(out.contains("<title>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;</title>"));
    EXPECT_TRUE(out.contains("<table id=\"a&quot;b\">"));
    EXPECT_TRUE(out.contains("<caption>A &amp; B</caption>"));
    EXPECT_TRUE(out.contains("<th>&lt;th&gt;</th>"));
    EXPECT_TRUE(out.contains("<td>&quot;quoted&quot; &lt;b&gt;</td>"));
    // No raw script tag may appear anywhere, so the title is escaped and not passed through.
    EXPECT_FALSE(out.contains("<script>"));
}

TEST_F(HTMLWriterTest, EachThreadHasItsOwnTitle) {
    QByteArray otherPage;
    // The lambda sets and reads the title on a new thread; wait() joins it before otherPage is
    // read, so capturing by reference is sound.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        HTMLPageTitle = QStringLiteral("Connections");
        otherPage = Render<THTMLReportWriter>([](TReportWriter&) {});
    }));
    thread->start();
    thread->wait();
    EXPECT_TRUE(otherPage.contains("<title>Connections</title>"));
    // The other thread's assignment leaves this thread's value untouched.
    EXPECT_EQ(HTMLPageTitle, QStringLiteral("Velquar"));
    EXPECT_TRUE(
        Render<THTMLReportWriter>([](TReportWriter&) {}).contains("<title>Velquar</title>"));
}

TEST_F(HTMLWriterTest, SecondTableStandsBesideTheFirst) {
    QByteArray out = RenderTables<THTMLReportWriter>(
        {{QStringLiteral("a"), {}, {}, {}, {}}, {QStringLiteral("b"), {}, {}, {}, {}}});
    // The next table opens on the line right after the previous one closes, at the same indent,
    // with no wrapping element.
    EXPECT_TRUE(out.contains("  </table>\n  <table id=\"b\">\n"));
}

TEST_F(HTMLWriterTest, FinishReportsAWriteErrorThatDestructionCannot) {
    // The device takes exactly the head's bytes and refuses the rest, so the foot cannot be
    // written.
    TLimitedDevice device(kHead.size());
    auto writer = std::make_unique<THTMLReportWriter>(device);
    // Finish surfaces the refused write as EStreamWriteError, while the destructor afterwards must
    // not throw; the device ends up holding only the head.
    EXPECT_THROW(writer->Finish(), EStreamWriteError);
    EXPECT_NO_THROW(writer.reset());
    EXPECT_EQ(device.Data(), kHead);
}

} // namespace
