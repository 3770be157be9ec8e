#pragma once

#include "Reporting.Base.h"

#include <atomic>
#include <memory>

// Encoding of every CSV writer created afterwards: 0 the locale's code page, 1 UTF-8,
// 2 UTF-16 LE.
extern std::atomic<uint8_t> CSVEncoding;

// Comma-separated values: a caption line, a quoted header line, one line per row and the
// summary, and an empty line after each table.
class TCSVReportWriter : public TReportWriter {
public:
    explicit TCSVReportWriter(QIODevice& stream);
    TCSVReportWriter(QIODevice& stream, const TEncoding& encoding);

    void BeginTable(const QString& id, const QString& caption) override;
    void EndTable() override;
    void BeginRow() override;
    void EndRow() override;
    void BeginSummary() override;
    void EndSummary() override;
    void WriteHeader(const QStringList& names) override;
    void WriteValue(const QString& value) override;
    bool HumanReadable() const override { return false; }

    // The encoding chosen by CSVEncoding.
    static const TEncoding& SelectedEncoding();
    // The separator between cells.
    static QChar Separator() { return QLatin1Char(','); }

private:
    std::unique_ptr<TBOMStreamWriter> fWriter;
    uint32_t fColumnCount = 0;
    uint32_t fValueCount = 0;
};
