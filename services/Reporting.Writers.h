#pragma once

#include "Reporting.Base.h"

#include <memory>

// The writer for a file picked by the end of its name, ignoring case: ".htm" HTML, ".csv"
// CSV, ".xml" XML, ".json" JSON, anything else (".html" included) plain text.
std::unique_ptr<TReportWriter> CreateReportWriterForFile(const QString& fileName,
                                                         QIODevice& stream);
