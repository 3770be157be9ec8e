#pragma once

#include "Reporting.Base.h"

#include <memory>
#include <vector>

// Aligned plain-text tables: a caption line, right-aligned columns, a rule of "=" under
// the header. A table is kept in memory and written at EndTable, when its widths are known.
class TTextReportWriter : public TReportWriter {
public:
    explicit TTextReportWriter(QIODevice& stream);

    void BeginTable(const QString& id, const QString& caption) override;
    void EndTable() override;
    void BeginRow() override;
    void EndRow() override {}
    void BeginSummary() override;
    void EndSummary() override {}
    void WriteHeader(const QStringList& names) override;
    void WriteValue(const QString& value) override;
    bool HumanReadable() const override { return true; }

private:
    std::vector<int> ColumnWidths() const;
    QString LayoutLine(const QStringList& cells, const std::vector<int>& widths) const;

    std::unique_ptr<TBOMStreamWriter> fWriter;
    // The header first, then the rows and the summary, as written.
    std::vector<QStringList> fLines;
    uint32_t fColumnCount = 0;
};
