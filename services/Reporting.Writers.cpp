/*
 * Picks the report writer from the end of the file name, ignoring case, and builds it on the given
 * stream. Plain text is the fallback for any other ending.
 */
#include "Reporting.Writers.h"

#include "Reporting.CSV.h"
#include "Reporting.HTML.h"
#include "Reporting.JSON.h"
#include "Reporting.TXT.h"
#include "Reporting.XML.h"

std::unique_ptr<TReportWriter> CreateReportWriterForFile(const QString& fileName,
                                                         QIODevice& stream) {
    auto endsWith = [&](const char* suffix) {
        return fileName.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
    };
    // None of the tested suffixes ends with another, so the order of the checks does not change
    // the choice.
    if (endsWith(".htm"))
        return std::make_unique<THTMLReportWriter>(stream);
    if (endsWith(".csv"))
        return std::make_unique<TCSVReportWriter>(stream);
    if (endsWith(".xml"))
        return std::make_unique<TXMLReportWriter>(stream);
    if (endsWith(".json"))
        return std::make_unique<TJSONReportWriter>(stream);
    return std::make_unique<TTextReportWriter>(stream);
}
