/*
 * Tests CreateReportWriterForFile's choice of writer by the end of the file name, ignoring case,
 * by comparing the dynamic type of the writer it returns. Names ending in ".htm" get the HTML
 * writer, while ".html", ".txt" and a name without an extension get the text writer. The ".csv",
 * ".xml" and ".json" endings get their own writers.
 */
#include "Reporting.CSV.h"
#include "Reporting.HTML.h"
#include "Reporting.JSON.h"
#include "Reporting.TXT.h"
#include "Reporting.Writers.h"
#include "Reporting.XML.h"
#include "TestNames.h"

#include <QBuffer>
#include <gtest/gtest.h>

#include <typeinfo>

namespace {

struct TPickCase {
    const char* FileName;
    // A pointer is stored because std::type_info cannot be copied.
    const std::type_info* Writer;
};

void PrintTo(const TPickCase& c, std::ostream* os) {
    *os << c.FileName;
}

class WriterForFileTest : public testing::TestWithParam<TPickCase> {};

TEST_P(WriterForFileTest, PicksByTheEndOfTheName) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    std::unique_ptr<TReportWriter> writer =
        CreateReportWriterForFile(QString::fromUtf8(GetParam().FileName), buffer);
    // typeid on a reference to a polymorphic object yields its dynamic type, not the declared
    // TReportWriter.
    const TReportWriter& created = *writer;
    EXPECT_EQ(typeid(created), *GetParam().Writer);
}

INSTANTIATE_TEST_SUITE_P(Names, WriterForFileTest,
                         testing::Values(TPickCase{"/tmp/a.htm", &typeid(THTMLReportWriter)},
                                         TPickCase{"A.HTM", &typeid(THTMLReportWriter)},
                                         TPickCase{"a.html", &typeid(TTextReportWriter)},
                                         TPickCase{"a.Csv", &typeid(TCSVReportWriter)},
                                         TPickCase{"a.xml", &typeid(TXMLReportWriter)},
                                         TPickCase{"a.JSON", &typeid(TJSONReportWriter)},
                                         TPickCase{"a.txt", &typeid(TTextReportWriter)},
                                         TPickCase{"noextension", &typeid(TTextReportWriter)}),
                         NamedBy(&TPickCase::FileName));

} // namespace
